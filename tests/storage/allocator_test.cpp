// Space and id allocation inside one exclusive transaction: sizes and
// alignment, runs that cross bitmap pages, growth of the file and of the
// object index, and a randomized run checked against a model.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "storage/scratch_file_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::bitmapMatchesObjects;
using test::quantaInUse;
using test::quantumInUse;
using test::roundUpTo;
using test::ScratchFile;
using test::totalQuantaInUse;

constexpr uint64_t pageCoverage = dbBitmapPageCoverage;  // 512 KB per bitmap page

// A fresh database (index capacity 9216, 1 MB file, one bitmap page) with
// the exclusive lock held.
class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { openDatabase(0, 0); }
  // The guard covers a failed ASSERT in openDatabase; rolling back first keeps a test's
  // uncommitted work out of the file.
  void TearDown() override {
    if (db != nullptr && db->isOpen()) {
      db->rollback();
      db->close();
    }
  }
  // Zero sizes select the defaults. Every test then runs inside the exclusive transaction entered
  // here.
  void openDatabase(uint32_t growthQuantum, uint32_t fileSize) {
    db = std::make_unique<varnelDatabase>(dbAllAccess, fileSize, growthQuantum, 0, 1);
    ASSERT_TRUE(db->open(file.name(), file.path().c_str()));
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  }
  void reopen() {
    db->close();
    // Default sizes are passed because the file already exists, and the new instance reads back
    // only what was committed.
    db = std::make_unique<varnelDatabase>(dbAllAccess, 0, 0, 0, 1);
    ASSERT_TRUE(db->open(file.name(), file.path().c_str()));
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  }
  void commitAndContinue() {
    // The transaction is entered again right away, so later steps and TearDown still find one
    // open.
    db->commit();
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  }
  void rollbackAndContinue() {
    db->rollback();
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  }
  // Makes the first bitmap page private, so that later allocations change
  // the bitmap by exactly their own quanta.
  void makeFirstBitmapPagePrivate() {
    offs_t p = engineOf(*db).allocateSpace(16);
    engineOf(*db).releaseSpace(p, 16);
  }
  // Start of the free quanta that run up to the end of the first bitmap page.
  uint64_t freeTailOfFirstPage() {
    uint64_t pos = pageCoverage;
    while (pos > 0 && !quantumInUse(*db, pos - dbAllocationQuantum)) pos -= dbAllocationQuantum;
    return pos;
  }
  oid_t newRecord(uint32_t size, uint8_t fill) {
    oid_t oid = engineOf(*db).allocateRecord(size);
    // size includes the header, so only the bytes after it are filled.
    std::memset(engineOf(*db).recordAddress(oid) + sizeof(dbRecordHeader), fill, size - sizeof(dbRecordHeader));
    return oid;
  }
  bool recordHolds(oid_t oid, uint32_t size, uint8_t fill) {
    if (!isLiveRecordEntry(engineOf(*db).indexEntry(oid))) return false;
    const char* p = engineOf(*db).recordAddress(oid);
    if (reinterpret_cast<const dbRecordHeader*>(p)->size != size) return false;
    for (uint32_t i = sizeof(dbRecordHeader); i < size; i++) {
      if (static_cast<uint8_t>(p[i]) != fill) return false;
    }
    return true;
  }
  // Of the header's two roots, committedRoot names the committed one, and the other is the root
  // that the current transaction changes.
  const dbIndexRoot& workingRoot() { return engineOf(*db).getHeader()->roots[1 - engineOf(*db).getHeader()->committedRoot]; }

  ScratchFile file;
  std::unique_ptr<varnelDatabase> db;
};

TEST_F(AllocatorTest, SpaceIsTakenInWholeQuantaAndPageSizesArePageAligned) {
  struct Case {
    uint32_t size, quanta;
    bool pageAligned;
  };
  // Sizes round up to 16-byte quanta: 17 takes 2, 4100 takes 257 and 12304 takes 769. 4095 rounds
  // to 4096, a whole page, so it is page-aligned just as 4096 is.
  const Case cases[] = {
      {1, 1, false},     {16, 1, false},      {17, 2, false},     {4096, 256, true},
      {4100, 257, false}, {8192, 512, true}, {12304, 769, false}, {4095, 256, true},
  };
  makeFirstBitmapPagePrivate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    uint64_t before = totalQuantaInUse(*db);
    offs_t pos = engineOf(*db).allocateSpace(c.size);
    EXPECT_EQ(pos % dbAllocationQuantum, 0u);
    EXPECT_EQ(totalQuantaInUse(*db) - before, c.quanta);
    // Every quantum of the returned range is marked, not merely the same count somewhere else.
    EXPECT_EQ(quantaInUse(*db, pos, uint64_t{c.quanta} * 16), c.quanta);
    if (c.pageAligned) {
      EXPECT_EQ(pos % dbPageSize, 0u);
    }
  }
}

TEST_F(AllocatorTest, ConsecutiveSmallAllocationsAreAdjacent) {
  offs_t a = engineOf(*db).allocateSpace(40);
  offs_t b = engineOf(*db).allocateSpace(40);
  offs_t c = engineOf(*db).allocateSpace(1);
  offs_t d = engineOf(*db).allocateSpace(300);
  // 40 rounds to 48 and 1 to 16, so each area starts where the last one ended. 300 (304 rounded)
  // is not page-sized, so it is not moved to a page.
  EXPECT_EQ(b, a + 48);
  EXPECT_EQ(c, b + 48);
  EXPECT_EQ(d, c + 16);
}

TEST_F(AllocatorTest, PageSizedObjectsStayAlignedAmongSmallOnes) {
  std::vector<std::pair<offs_t, uint32_t>> areas;
  const uint32_t sizes[] = {100, 8192, 30, 4096, 5000, 12288, 16, 4096};
  for (uint32_t size : sizes) {
    offs_t pos = engineOf(*db).allocateSpace(size);
    if (size % dbPageSize == 0) {
      EXPECT_EQ(pos % dbPageSize, 0u) << size;
    }
    // Earlier areas are kept at their rounded size, so a new area may not even reach into an
    // earlier one's padding.
    for (auto [p, s] : areas) EXPECT_TRUE(pos + size <= p || p + s <= pos) << size << " overlaps " << s;
    areas.emplace_back(pos, static_cast<uint32_t>(roundUpTo(size, 16)));
  }
}

TEST_F(AllocatorTest, ReleasedIdsComeBackHighestFirst) {
  oid_t a = engineOf(*db).allocateIds(3);
  const oid_t head = workingRoot().freeHandle;
  engineOf(*db).releaseIds(a, 3);
  // Ids are pushed one by one in ascending order, so the last one, a+2, becomes the head. Each
  // entry holds the marker ORed with the head before it.
  EXPECT_EQ(workingRoot().freeHandle, a + 2);
  EXPECT_EQ(engineOf(*db).indexEntry(a), dbFreeHandleMarker | head);
  EXPECT_EQ(engineOf(*db).indexEntry(a + 1), dbFreeHandleMarker | a);
  EXPECT_EQ(engineOf(*db).indexEntry(a + 2), dbFreeHandleMarker | (a + 1));
  // Single ids pop in reverse order, and after three pops the head is back to its old value.
  EXPECT_EQ(engineOf(*db).allocateIds(1), a + 2);
  EXPECT_EQ(engineOf(*db).allocateIds(1), a + 1);
  EXPECT_EQ(engineOf(*db).allocateIds(1), a);
  EXPECT_EQ(workingRoot().freeHandle, head);
}

TEST_F(AllocatorTest, MultipleIdsNeverComeFromTheFreeChain) {
  oid_t a = engineOf(*db).allocateIds(4);
  engineOf(*db).releaseIds(a, 4);
  uint32_t used = engineOf(*db).getUsedHandles();
  // Even with 4 ids on the chain, a request for 2 ids and then for 3 takes fresh ids from the end,
  // used to used+4.
  EXPECT_EQ(engineOf(*db).allocateIds(2), used);
  EXPECT_EQ(engineOf(*db).allocateIds(3), used + 2);
  EXPECT_EQ(engineOf(*db).getUsedHandles(), used + 5);
  EXPECT_EQ(workingRoot().freeHandle, a + 3) << "the free chain is left alone";
  EXPECT_EQ(workingRoot().handlesUsed, used + 5);
}
// A row of 64-byte objects (half a bitmap byte each) with holes punched in
// it; the cursor goes back to the first hole, and a request must land in the
// first hole it fits, past holes too short and whole words of full bytes.
TEST_F(AllocatorTest, SmallRequestTakesTheFirstHoleItFitsPastFullBytes) {
  struct Case {
    const char* what;
    std::vector<uint32_t> holes;  // objects released, in order
    uint32_t size;
    int expected;  // object whose place the request takes; -1: after the row
  };
  // Each object is 4 quanta. For example 150 rounds to 160 bytes, which is 10 quanta: hole 0 gives
  // only 4, while holes 5 to 7 give 12. 200 needs 13 quanta, more than any run of 3 holes, so it
  // goes after the row.
  const Case cases[] = {
      {"hole right at the cursor", {0}, 64, 0},
      {"too short at the cursor, fits one byte on", {0, 2}, 64, 0},
      {"half-byte hole, then a byte and a half", {0, 5, 6, 7}, 150, 5},
      {"run across a byte boundary", {0, 17, 18}, 128, 17},
      {"run across a word boundary", {0, 15, 16}, 128, 15},
      {"run broken by a half-used byte", {0, 15, 17, 18}, 128, 17},
      {"run broken by a full byte starts over", {0, 15, 18, 40, 41}, 128, 40},
      {"first fit after many full words", {1, 3, 801, 802}, 100, 801},
      {"low half of a byte after full words", {0, 600}, 64, 0},
      {"hole at a word's first byte", {3, 160}, 64, 3},
      {"only the end of the row is long enough", {0, 9, 99, 100, 700, 702}, 200, -1},
      {"hole in the last byte before a word", {1, 47, 48, 49}, 150, 47},
  };
  makeFirstBitmapPagePrivate();
  // Fill what precedes the row, so that nothing before it can be taken.
  const offs_t tail = static_cast<offs_t>(freeTailOfFirstPage());
  // Allocates 16-byte pieces until one lands at tail. Every free quantum before tail is then
  // taken, and releasing the piece at tail leaves the row's area free.
  for (offs_t p; (p = engineOf(*db).allocateSpace(16)) < tail;) {
  }
  engineOf(*db).releaseSpace(tail, 16);
  constexpr uint32_t objects = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<offs_t> row;
    for (uint32_t i = 0; i < objects; i++) row.push_back(engineOf(*db).allocateSpace(64));
    ASSERT_EQ(row.front(), tail);
    // 1000 objects of 64 bytes must lie back to back from tail.
    ASSERT_EQ(row.back(), tail + 64 * (objects - 1));
    for (uint32_t h : c.holes) engineOf(*db).releaseSpace(row[h], 64);
    // -1 stands for the first position after the row, tail plus 64000.
    const offs_t expected = c.expected < 0 ? tail + 64 * objects : row[static_cast<size_t>(c.expected)];
    offs_t got = engineOf(*db).allocateSpace(c.size);
    EXPECT_EQ(got, expected) << "object " << (got - tail) / 64;
    // Back to an empty row for the next case.
    engineOf(*db).releaseSpace(got, c.size);
    for (uint32_t i = 0; i < objects; i++) {
      if (std::find(c.holes.begin(), c.holes.end(), i) == c.holes.end()) engineOf(*db).releaseSpace(row[i], 64);
    }
    // The extra 256 bytes cover a request placed after the row (up to 208 bytes), so every case
    // starts from the same empty area.
    ASSERT_EQ(quantaInUse(*db, tail, 64 * objects + 256), 0u);
  }
}

// The first bitmap page is filled up to 4 KB before its end; a growth places
// an object across the page boundary; the second page is filled; freeing the
// object leaves the only run long enough straddling both pages.
TEST_F(AllocatorTest, RunAcrossBitmapPagesIsFoundAndMarkedInBoth) {
  makeFirstBitmapPagePrivate();
  const uint64_t tail = freeTailOfFirstPage();
  // Everything from the tail up to one page before the page's end is taken, which leaves exactly
  // 4096 free bytes there.
  const uint32_t fillSize = static_cast<uint32_t>(pageCoverage - dbPageSize - tail);
  ASSERT_EQ(engineOf(*db).allocateSpace(fillSize), tail);

  // Growth with a run at the end of the described area.
  ASSERT_EQ(engineOf(*db).indexEntry(3), dbFreeHandleMarker);
  // 20000 bytes (1250 quanta) do not fit the 4096 free bytes, so the file grows and the object
  // starts at that run and crosses into the second page's area.
  offs_t g = engineOf(*db).allocateSpace(20000);
  EXPECT_EQ(g, pageCoverage - dbPageSize);
  // g + 20000 is 540192, which rounds up to 540672. The new bitmap page sits there and marks
  // itself: 256 quanta.
  const uint64_t secondPage = roundUpTo(g + 20000, dbPageSize);
  EXPECT_EQ(engineOf(*db).indexEntry(3), secondPage | tagPage);
  EXPECT_EQ(quantaInUse(*db, g, 20000), 1250u);
  EXPECT_EQ(quantaInUse(*db, secondPage, dbPageSize), 256u);

  // Fill the rest of the second page's area.
  const uint32_t restSize = static_cast<uint32_t>(2 * pageCoverage - secondPage - dbPageSize);
  ASSERT_EQ(engineOf(*db).allocateSpace(restSize), secondPage + dbPageSize);

  engineOf(*db).releaseSpace(g, 20000);
  EXPECT_EQ(quantaInUse(*db, g, 20000), 0u);
  EXPECT_FALSE(quantumInUse(*db, pageCoverage - 16));
  EXPECT_FALSE(quantumInUse(*db, pageCoverage));

  // The only free run is g to secondPage: 4096 bytes in the first page plus 16384 in the second,
  // 20480 in all. 20400 fits only across the boundary.
  const uint32_t size = 20400;  // longer than any run inside one page
  offs_t x = engineOf(*db).allocateSpace(size);
  EXPECT_EQ(x, g);
  EXPECT_LT(x, pageCoverage);
  EXPECT_GT(x + size, pageCoverage);
  EXPECT_EQ(quantaInUse(*db, x, pageCoverage - x), (pageCoverage - x) / 16) << "first page's bits";
  EXPECT_EQ(quantaInUse(*db, pageCoverage, x + size - pageCoverage), (x + size - pageCoverage) / 16)
      << "second page's bits";
  EXPECT_FALSE(quantumInUse(*db, x + size));
  EXPECT_EQ(engineOf(*db).indexEntry(4), dbFreeHandleMarker) << "no growth was needed";
}

struct GrowthCase {
  // The size of the record, the growth quantum given to the database, and how many bitmap pages
  // are expected right after the object.
  uint32_t size, growthQuantum, newPages;
};

class AllocatorGrowthTest : public AllocatorTest, public ::testing::WithParamInterface<GrowthCase> {
 protected:
  void SetUp() override { openDatabase(GetParam().growthQuantum, 0); }
};

TEST_P(AllocatorGrowthTest, LargeObjectIsPlacedByGrowthAndFollowedByNewBitmapPages) {
  const GrowthCase& c = GetParam();
  const bool pageMode = c.size % dbPageSize == 0;
  makeFirstBitmapPagePrivate();
  // Page-multiple sizes can only start on a page boundary, so the usable run begins at the tail
  // rounded up to a page.
  const uint64_t runStart = roundUpTo(freeTailOfFirstPage(), pageMode ? dbPageSize : dbAllocationQuantum);
  ASSERT_LT(pageCoverage - runStart, c.size) << "the free tail must be too short";

  oid_t oid = newRecord(c.size, 0x5A);
  const offs_t pos = engineOf(*db).indexEntry(oid);
  EXPECT_EQ(pos, runStart) << "the object starts with the free run at the end of the described area";
  if (pageMode) {
    EXPECT_EQ(pos % dbPageSize, 0u);
  }
  // The new bitmap pages follow the object page by page and are recorded in ids 3, 4 and so on.
  // The id after the last one must still be free.
  const uint64_t pages = roundUpTo(pos + uint64_t{c.size}, dbPageSize);
  for (uint32_t j = 0; j < c.newPages; j++) EXPECT_EQ(engineOf(*db).indexEntry(3 + j), (pages + dbPageSize * j) | tagPage) << j;
  EXPECT_EQ(engineOf(*db).indexEntry(3 + c.newPages), dbFreeHandleMarker);
  EXPECT_GE(engineOf(*db).getHeader()->size, pages + c.newPages * dbPageSize);
  EXPECT_EQ(test::fileLength(file.path()), engineOf(*db).getHeader()->size);
  EXPECT_TRUE(bitmapMatchesObjects(*db, false));

  // The object and the bitmap must match again after commit and after the file is read back.
  commitAndContinue();
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
  reopen();
  EXPECT_TRUE(recordHolds(oid, c.size, 0x5A));
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocatorGrowthTest,
                         ::testing::Values(GrowthCase{600000, 0, 2}, GrowthCase{1048576, 0, 3},
                                           GrowthCase{600000, 4194304, 9}, GrowthCase{1048676, 0, 3}));

class LargeFileAllocatorTest : public AllocatorTest {
 protected:
  void SetUp() override { openDatabase(0, 8388608); }
};

TEST_F(LargeFileAllocatorTest, FileGrowthAtLeastDoubles) {
  ASSERT_EQ(engineOf(*db).getHeader()->size, 8388608u);
  struct Case {
    uint64_t request, expect;
  };
  // Growth takes at least twice the old size and never shrinks: 8388609 gives 16 MB, 16 MB and 100
  // leave it unchanged, and 40000000 is beyond 32 MB, so it is taken exactly.
  const Case cases[] = {{8388609, 16777216}, {16777216, 16777216}, {100, 16777216}, {40000000, 40000000}};
  for (const Case& c : cases) {
    engineOf(*db).growFile(c.request);
    EXPECT_EQ(engineOf(*db).getHeader()->size, c.expect) << c.request;
    EXPECT_EQ(test::fileLength(file.path()), c.expect) << c.request;
  }
  // The image moved with the mapping: the index and the header still work.
  oid_t oid = newRecord(64, 7);
  commitAndContinue();
  reopen();
  EXPECT_EQ(engineOf(*db).getHeader()->size, 40000000u);
  EXPECT_TRUE(recordHolds(oid, 64, 7));
}

// The mapping cannot grow in place when the addresses after it are taken:
// the next growth then moves the whole image.
void pinAddressesAfterImage(const dbDatabase& db) {
  char* end = engineOf(db).getImageBase() + engineOf(db).getHeader()->size;
  // A PROT_NONE page pinned right after the image keeps the mapping from growing in place. It is
  // never unmapped, so the pin lasts for the whole test.
  void* p = mmap(end, dbPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != MAP_FAILED && p != end) munmap(p, dbPageSize);  // kernel without FIXED_NOREPLACE
}

// A 512 KB file: exactly the area of the first bitmap page.
class MovingImageTest : public AllocatorTest {
 protected:
  void SetUp() override { openDatabase(0, 524288); }
};

TEST_F(MovingImageTest, ObjectsAllocatedWhileTheImageMovesAreIndexedInTheNewImage) {
  ASSERT_EQ(engineOf(*db).getHeader()->size, 524288u);
  // Committing makes the next write to this record a copy-on-write.
  oid_t shared = newRecord(40, 0x61);
  commitAndContinue();

  // A copy-on-write that needs growth.
  pinAddressesAfterImage(*db);
  char* before = engineOf(*db).getImageBase();
  // The new size of 600000 is larger than the whole file, so the copy needs growth, and p must
  // already point into the moved image.
  char* p = engineOf(*db).writableRecord(shared, 600000);
  EXPECT_NE(engineOf(*db).getImageBase(), before) << "the scenario must move the image";
  std::memset(p + sizeof(dbRecordHeader), 0x62, 600000 - sizeof(dbRecordHeader));
  EXPECT_TRUE(recordHolds(shared, 600000, 0x62));
  EXPECT_TRUE(bitmapMatchesObjects(*db, false));

  // A new record that needs growth.
  pinAddressesAfterImage(*db);
  before = engineOf(*db).getImageBase();
  oid_t big = newRecord(3000000, 0x63);
  EXPECT_NE(engineOf(*db).getImageBase(), before);
  EXPECT_TRUE(recordHolds(big, 3000000, 0x63));

  // Internal objects until one of them needs growth.
  uint32_t size = engineOf(*db).getHeader()->size;
  oid_t last = 0;
  // The pin is placed again before every object, so whichever call triggers growth also moves the
  // image. That call's object is then checked in the new index.
  for (int i = 0; i < 20000 && engineOf(*db).getHeader()->size == size; i++) {
    pinAddressesAfterImage(*db);
    last = engineOf(*db).newInternalObject(tagTreeNode);
  }
  ASSERT_NE(engineOf(*db).getHeader()->size, size);
  EXPECT_EQ(engineOf(*db).indexEntry(last) & dbInternalObjectMarker, tagTreeNode);
  EXPECT_TRUE(bitmapMatchesObjects(*db, false));

  commitAndContinue();
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
  reopen();
  EXPECT_TRUE(recordHolds(shared, 600000, 0x62));
  EXPECT_TRUE(recordHolds(big, 3000000, 0x63));
}

// 9216 entries, 8194 of them reserved: about a thousand records outgrow it.
constexpr uint32_t recordsToOutgrowIndex = 1500;

TEST_F(AllocatorTest, IndexGrowthThenCommitGivesBothRootsTheNewCapacity) {
  std::vector<oid_t> oids;
  for (uint32_t i = 0; i < recordsToOutgrowIndex; i++) oids.push_back(newRecord(16 + i % 64, uint8_t(i)));
  // One growth doubles the capacity: 9216 becomes 18432.
  EXPECT_EQ(workingRoot().indexCapacity, 18432u);
  EXPECT_TRUE(bitmapMatchesObjects(*db, false));
  commitAndContinue();

  const dbFileHeader* h = engineOf(*db).getHeader();
  for (int r = 0; r < 2; r++) {
    EXPECT_EQ(h->roots[r].indexCapacity, 18432u) << r;
    EXPECT_EQ(h->roots[r].spareCapacity, 18432u) << r;
    EXPECT_EQ(h->roots[r].handlesUsed, engineOf(*db).getUsedHandles()) << r;
    // After commit each root's spare table is the other root's index, so both tables have the new
    // capacity.
    EXPECT_EQ(h->roots[r].sparePos, h->roots[1 - r].indexPos) << r;
  }
  // After commit, working and committed entries agree for every used id.
  for (oid_t oid = 0; oid < engineOf(*db).getUsedHandles(); oid++) ASSERT_EQ(engineOf(*db).indexEntry(oid), engineOf(*db).committedEntry(oid)) << oid;
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));

  reopen();
  for (uint32_t i = 0; i < oids.size(); i++) ASSERT_TRUE(recordHolds(oids[i], 16 + i % 64, uint8_t(i))) << i;
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));

  // Twice in one transaction: 18432 -> 36864 -> 73728.
  for (uint32_t i = 0; i < 40000; i++) newRecord(12, 0);
  EXPECT_EQ(workingRoot().indexCapacity, 73728u);
  commitAndContinue();
  for (int r = 0; r < 2; r++) EXPECT_EQ(engineOf(*db).getHeader()->roots[r].indexCapacity, 73728u) << r;
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
  reopen();
  for (uint32_t i = 0; i < oids.size(); i++) ASSERT_TRUE(recordHolds(oids[i], 16 + i % 64, uint8_t(i))) << i;
}

// The working index moves to a larger table and the old one is freed, so
// later allocations of the same transaction may overwrite it.
TEST_F(AllocatorTest, RollbackAfterIndexGrowthRestoresTheOriginalTable) {
  oid_t kept = newRecord(100, 0x11);
  commitAndContinue();
  const uint32_t committed = engineOf(*db).getCommittedHandles();
  const offs_t originalTable = workingRoot().indexPos;

  for (uint32_t i = 0; i < recordsToOutgrowIndex; i++) newRecord(16, 0x22);
  ASSERT_NE(workingRoot().indexPos, originalTable);
  bool overwritten = false;
  for (int i = 0; i < 12; i++) {
    offs_t pos = engineOf(*db).allocateSpace(dbPageSize);
    std::memset(engineOf(*db).getImageBase() + pos, 0x33, dbPageSize);
    // Entries are 32-bit, so the old table spans 9216 × 4 = 36864 bytes. Any page starting inside
    // it counts as reuse.
    overwritten |= pos >= originalTable && pos < originalTable + 9216 * 4;
  }
  ASSERT_TRUE(overwritten) << "the scenario must reuse the freed table";

  rollbackAndContinue();
  EXPECT_EQ(workingRoot().indexPos, originalTable);
  EXPECT_EQ(workingRoot().indexCapacity, 9216u);
  EXPECT_EQ(engineOf(*db).getUsedHandles(), committed);
  // Every committed entry must read the same, even though pages of the freed table were filled
  // with 0x33 during the transaction.
  for (oid_t oid = 0; oid < committed; oid++) ASSERT_EQ(engineOf(*db).indexEntry(oid), engineOf(*db).committedEntry(oid)) << oid;
  EXPECT_TRUE(recordHolds(kept, 100, 0x11));
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));

  // The restored table serves the next growth as well.
  for (uint32_t i = 0; i < recordsToOutgrowIndex; i++) newRecord(16, 0x44);
  commitAndContinue();
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
}

// Random allocations, resizes, drops, commits and rollbacks compared with a
// model of what each object holds.
TEST_F(AllocatorTest, RandomSequencesKeepBitmapAndObjectsConsistent) {
  struct Obj {
    uint32_t size;  // records: size word; internal objects: tag size
    uint32_t tag;
    uint8_t fill;
  };
  std::map<oid_t, Obj> working, committed;
  // A fixed seed makes each run, and any failure, repeat exactly.
  std::mt19937 rng(20240611);
  auto pick = [&]() {
    auto it = working.begin();
    // working is never empty here: when it is empty, the allocation branch runs instead.
    std::advance(it, rng() % working.size());
    return it->first;
  };
  auto write = [&](oid_t oid, Obj& o, char* p) {
    o.fill = static_cast<uint8_t>(rng());
    if (o.tag == 0) {
      std::memset(p + sizeof(dbRecordHeader), o.fill, o.size - sizeof(dbRecordHeader));
    } else {
      std::memset(p, o.fill, o.size);
    }
    working[oid] = o;
  };
  // The mix is about 70% 12 to 311 bytes, 15% up to 6011 bytes, 14% one to four pages and 1%
  // 100000 to 299999 bytes.
  auto recordSize = [&]() -> uint32_t {
    uint32_t r = rng() % 100;
    if (r < 70) return 12 + rng() % 300;
    if (r < 85) return 12 + rng() % 6000;
    if (r < 99) return dbPageSize * (1 + rng() % 4);
    return 100000 + rng() % 200000;
  };
  auto verify = [&]() {
    for (const auto& [oid, o] : working) {
      uint32_t e = engineOf(*db).indexEntry(oid);
      // For a record the internal-object bits must be 0; for an internal object they must equal
      // its tag.
      ASSERT_EQ(e & dbInternalObjectMarker, o.tag) << oid;
      const char* p = o.tag == 0 ? engineOf(*db).recordAddress(oid) : engineOf(*db).objectAddress(oid);
      if (o.tag == 0) {
        ASSERT_EQ(reinterpret_cast<const dbRecordHeader*>(p)->size, o.size) << oid;
      }
      uint32_t i = o.tag == 0 ? sizeof(dbRecordHeader) : 0;
      while (i < o.size && static_cast<uint8_t>(p[i]) == o.fill) i++;
      ASSERT_EQ(i, o.size) << "object " << oid << " differs from its last write";
    }
  };

  for (int step = 0; step < 1500; step++) {
    SCOPED_TRACE(step);
    uint32_t op = rng() % 100;
    if (op < 30 || working.empty()) {
      Obj o{recordSize(), 0, 0};
      oid_t oid = engineOf(*db).allocateRecord(o.size);
      ASSERT_EQ(working.count(oid), 0u) << "id of a live object handed out";
      write(oid, o, engineOf(*db).recordAddress(oid));
    } else if (op < 33) {
      // A burst of 40 small records pushes the index past its capacity during the run.
      for (int k = 0; k < 40; k++) {
        Obj o{12 + static_cast<uint32_t>(rng() % 20), 0, 0};
        oid_t oid = engineOf(*db).allocateRecord(o.size);
        ASSERT_EQ(working.count(oid), 0u);
        write(oid, o, engineOf(*db).recordAddress(oid));
      }
    } else if (op < 45) {
      uint32_t tag = 2 + rng() % 4;
      Obj o{internalObjectSize(tag), tag, 0};
      oid_t oid = engineOf(*db).newInternalObject(tag);
      ASSERT_EQ(working.count(oid), 0u);
      write(oid, o, engineOf(*db).objectAddress(oid));
    } else if (op < 60) {
      oid_t oid = pick();
      if (working[oid].tag == 0) {
        engineOf(*db).dropRecord(oid);
      } else {
        engineOf(*db).dropObject(oid);
      }
      working.erase(oid);
    } else if (op < 78) {
      oid_t oid = pick();
      Obj o = working[oid];
      if (o.tag == 0) {
        // Half the time the size changes, so writableRecord also has to move or resize the record.
        if (rng() % 2) o.size = recordSize();
        write(oid, o, engineOf(*db).writableRecord(oid, o.size));
      } else {
        write(oid, o, engineOf(*db).writableObject(oid));
      }
    } else if (op < 86) {
      ASSERT_TRUE(bitmapMatchesObjects(*db, false));
    } else if (op < 90) {
      ASSERT_NO_FATAL_FAILURE(verify());
    } else if (op < 95) {
      commitAndContinue();
      // The model mirrors the engine: commit copies working into committed, and rollback copies it
      // back.
      committed = working;
      ASSERT_TRUE(bitmapMatchesObjects(*db, true));
    } else {
      rollbackAndContinue();
      working = committed;
      ASSERT_NO_FATAL_FAILURE(verify());
      ASSERT_TRUE(bitmapMatchesObjects(*db, true));
    }
  }
  commitAndContinue();
  committed = working;
  // The final commit and reopen check that the grown index and every object are read back from the
  // file.
  EXPECT_GT(workingRoot().indexCapacity, 9216u) << "the run should have outgrown the first index";
  reopen();
  ASSERT_NO_FATAL_FAILURE(verify());
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
}

}  // namespace
}  // namespace varnel
