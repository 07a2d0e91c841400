// Commit and rollback in one process: what reaches the file, what is undone,
// when old copies are freed, and what a failing flush leaves behind.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/scratch_file_support.h"
#include "storage/lock_monitor.h"
#include "storage/table_definition.h"
#include "platform/fault_hooks.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::bitmapMatchesObjects;
using test::IoRecordingDatabase;
using test::quantaInUse;
using test::ScratchFile;

// Each test gets a fresh database on a scratch file and already holds an exclusive transaction.
// The engine calls are made directly, so the helpers that commit, roll back or reopen always enter
// a new transaction afterwards, leaving the test inside one.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // The hook is cleared first so that the rollback and close below run without an injected
    // failure left over from a test that stopped early.
    testing::setFaultHook(nullptr);
    // If the open failed, the database stays closed and there is nothing to undo; otherwise any
    // transaction the test left open is rolled back before closing.
    if (db != nullptr && db->isOpen()) {
      db->rollback();
      db->close();
    }
  }
  void open() {
    // The object is built anew on each open, so its recorded errors, kinds and arguments start
    // empty again after a reopen.
    db = std::make_unique<IoRecordingDatabase>(dbAllAccess, 0, 0, 0, 1);
    ASSERT_TRUE(db->open(file.name(), file.path().c_str()));
    // The engine's record calls need a write transaction; true asks for the exclusive mode that
    // the first test contrasts with false.
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  }
  // Closing and opening again leaves only what reached the file, so checks made after this see
  // durable state and an allocator that starts afresh.
  void reopen() {
    db->close();
    open();
  }
  // A commit ends the transaction and gives up its locks, as holdsNoLock checks elsewhere, so a
  // new one is entered to keep the fixture's rule.
  void commitAndContinue() {
    db->commit();
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  }
  void rollbackAndContinue() {
    db->rollback();
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  }
  // The size includes the record header, and only the bytes after the header are filled, so size
  // must be at least the header's size.
  oid_t newRecord(uint32_t size, uint8_t fill) {
    oid_t oid = engineOf(*db).allocateRecord(size);
    std::memset(engineOf(*db).recordAddress(oid) + sizeof(dbRecordHeader), fill, size - sizeof(dbRecordHeader));
    return oid;
  }
  // This is false for an id past the used handles, for a freed or internal-object entry, for a
  // different stored size, or for any payload byte that differs from fill.
  bool recordHolds(oid_t oid, uint32_t size, uint8_t fill) {
    if (oid >= engineOf(*db).getUsedHandles() || !isLiveRecordEntry(engineOf(*db).indexEntry(oid))) return false;
    const char* p = engineOf(*db).recordAddress(oid);
    if (reinterpret_cast<const dbRecordHeader*>(p)->size != size) return false;
    for (uint32_t i = sizeof(dbRecordHeader); i < size; i++) {
      if (static_cast<uint8_t>(p[i]) != fill) return false;
    }
    return true;
  }
  // Both the thread's own access counts and the shared monitor's writer and reader counts must be
  // zero.
  bool holdsNoLock() {
    const dbDatabaseThreadContext* ctx = engineOf(*db).threadContext();
    const dbLockMonitor* m = engineOf(*db).getMonitor();
    return ctx->writeAccess == 0 && ctx->sharedAccess == 0 && m->nWriters == 0 && m->nReadLocks == 0;
  }
  // Between transactions both roots describe the same state.
  void expectRootsAgree() {
    const dbFileHeader* h = engineOf(*db).getHeader();
    const dbIndexRoot& c = h->roots[h->committedRoot];
    const dbIndexRoot& w = h->roots[1 - h->committedRoot];
    EXPECT_EQ(c.handlesUsed, w.handlesUsed);
    EXPECT_EQ(c.freeHandle, w.freeHandle);
    EXPECT_EQ(c.indexCapacity, w.indexCapacity);
    // The two index tables swap roles: each root's spare table is the other root's live table,
    // with matching capacities.
    EXPECT_EQ(c.sparePos, w.indexPos);
    EXPECT_EQ(w.sparePos, c.indexPos);
    EXPECT_EQ(c.spareCapacity, w.indexCapacity);
    EXPECT_EQ(w.spareCapacity, c.indexCapacity);
    EXPECT_EQ(engineOf(*db).getUsedHandles(), c.handlesUsed);
    // ASSERT stops at the first handle whose working and committed entries differ, and prints that
    // handle.
    for (oid_t oid = 0; oid < c.handlesUsed; oid++) ASSERT_EQ(engineOf(*db).indexEntry(oid), engineOf(*db).committedEntry(oid)) << oid;
  }

  ScratchFile file;
  std::unique_ptr<IoRecordingDatabase> db;
};

// The hook is a plain function pointer with no context, so recordPoint reaches its list through
// this pointer, which must be set before the hook is installed.
std::vector<std::string>* visitedPoints = nullptr;
// Returning 0 injects no fault, so every commit step runs normally and is only logged.
int recordPoint(const char* point) {
  visitedPoints->emplace_back(point);
  return 0;
}

TEST_F(CommitTest, CommitWithoutChangesEndsTheTransactionAndWritesNothing) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
  std::vector<std::string> points;
  visitedPoints = &points;
  testing::setFaultHook(recordPoint);
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive);
    // This ends the fixture's exclusive transaction so a new one can be entered in the mode under
    // test.
    db->commit();
    ASSERT_TRUE(engineOf(*db).enterTransaction(exclusive));
    (void)engineOf(*db).recordAddress(dbMetatableId);
    std::vector<char> before = test::fileBytes(file.path());
    db->commit();
    EXPECT_TRUE(holdsNoLock());
    EXPECT_TRUE(test::fileBytes(file.path()) == before) << "the file changed";
    // The streamed message is only built when the check fails, and the list is not empty then, so
    // front() has an element.
    EXPECT_TRUE(points.empty()) << "a commit step ran: " << points.front();
  }
  testing::setFaultHook(nullptr);
}

TEST_F(CommitTest, CommittedChangesSurviveReopen) {
  oid_t updated = newRecord(64, 1);
  oid_t dropped = newRecord(64, 2);
  oid_t resized = newRecord(64, 3);
  commitAndContinue();
  const uint32_t rootBefore = engineOf(*db).getHeader()->committedRoot;

  std::vector<oid_t> created;
  // The sizes run from tiny records to just at and just over 4096 bytes, and up to a record
  // spanning many pages.
  const uint32_t sizes[] = {12, 13, 100, 4096, 4100, 70000};
  for (uint32_t i = 0; i < std::size(sizes); i++) created.push_back(newRecord(sizes[i], uint8_t(10 + i)));
  std::memset(engineOf(*db).writableRecord(updated, 64) + sizeof(dbRecordHeader), 4, 64 - sizeof(dbRecordHeader));
  // Asking for 5000 bytes where 64 were stored makes the rewrite grow the record.
  std::memset(engineOf(*db).writableRecord(resized, 5000) + sizeof(dbRecordHeader), 5, 5000 - sizeof(dbRecordHeader));
  engineOf(*db).dropRecord(dropped);
  commitAndContinue();
  EXPECT_NE(engineOf(*db).getHeader()->committedRoot, rootBefore) << "a commit flips the root";
  ASSERT_NO_FATAL_FAILURE(expectRootsAgree());

  reopen();
  for (uint32_t i = 0; i < std::size(sizes); i++) EXPECT_TRUE(recordHolds(created[i], sizes[i], uint8_t(10 + i))) << i;
  EXPECT_TRUE(recordHolds(updated, 64, 4));
  EXPECT_TRUE(recordHolds(resized, 5000, 5));
  // A dropped record's handle is left carrying the free marker once the drop is committed.
  EXPECT_TRUE(engineOf(*db).indexEntry(dropped) & dbFreeHandleMarker);
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
  ASSERT_NO_FATAL_FAILURE(expectRootsAgree());
}

TEST_F(CommitTest, RootsAlternateAndAgreeAfterEveryCommit) {
  std::vector<oid_t> live;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    const uint32_t root = engineOf(*db).getHeader()->committedRoot;
    for (int i = 0; i < 50; i++) live.push_back(newRecord(20 + round * 10 + i, uint8_t(round)));
    // Odd rounds also drop the last 20 records made, so some commits free handles as well as use
    // them.
    if (round % 2) {
      for (int i = 0; i < 20; i++) {
        engineOf(*db).dropRecord(live.back());
        live.pop_back();
      }
    }
    commitAndContinue();
    EXPECT_EQ(engineOf(*db).getHeader()->committedRoot, 1 - root);
    ASSERT_NO_FATAL_FAILURE(expectRootsAgree());
    EXPECT_TRUE(bitmapMatchesObjects(*db, true));
    const dbLockMonitor* m = engineOf(*db).getMonitor();
    // After a commit, no object index page may stay marked as changed.
    for (uint32_t w = 0; w < dbChangedPageWords; w++) ASSERT_EQ(m->changedIndexPages[w], 0u) << w;
  }
}

TEST_F(CommitTest, RollbackFreesTheSpaceAndRestoresIds) {
  oid_t kept = newRecord(80, 0x21);
  commitAndContinue();
  reopen();  // the allocator starts afresh
  // The root is copied by value because the header it comes from is rewritten by the transaction
  // and its rollback.
  const dbIndexRoot committedRoot = engineOf(*db).getHeader()->roots[engineOf(*db).getHeader()->committedRoot];
  const uint32_t used = engineOf(*db).getUsedHandles();

  oid_t a = newRecord(200, 0x22);
  // A record's index entry has no tag bits, so it is the record's file position.
  const offs_t posA = engineOf(*db).indexEntry(a);
  std::memset(engineOf(*db).writableRecord(kept, 80) + sizeof(dbRecordHeader), 0x23, 80 - sizeof(dbRecordHeader));
  oid_t b = newRecord(300, 0x24);
  engineOf(*db).dropRecord(b);
  // Both a drop and a rewrite of a committed record must be undone, along with the two new
  // records.
  engineOf(*db).dropRecord(kept);
  rollbackAndContinue();

  EXPECT_EQ(engineOf(*db).getUsedHandles(), used);
  const dbIndexRoot& w = engineOf(*db).getHeader()->roots[1 - engineOf(*db).getHeader()->committedRoot];
  EXPECT_EQ(w.handlesUsed, committedRoot.handlesUsed);
  EXPECT_EQ(w.freeHandle, committedRoot.freeHandle);
  EXPECT_TRUE(recordHolds(kept, 80, 0x21));
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
  // 200 bytes take 13 quanta of 16, which is 208 bytes, and none of them may still be marked.
  EXPECT_EQ(quantaInUse(*db, posA, 208), 0u);

  oid_t again = newRecord(200, 0x25);
  // The rollback restores the free handle list, so the next allocation gets the same id.
  EXPECT_EQ(again, a) << "the id is handed out again";
  EXPECT_EQ(engineOf(*db).indexEntry(again), posA) << "the space is reused";
}

// A rolled-back transaction may have taught the allocator that a page has
// no long free run; after the rollback that page is empty again.
TEST_F(CommitTest, RollbackForgetsWhatTheAllocatorLearntAboutFreeRuns) {
  // Fill the first bitmap page: only gaps shorter than a page remain.
  offs_t probe = engineOf(*db).allocateSpace(16);
  engineOf(*db).releaseSpace(probe, 16);
  // Scanning back from the end of the first bitmap page's coverage finds where its used quanta
  // end.
  uint64_t tail = dbBitmapPageCoverage;
  while (!test::quantumInUse(*db, tail - 16)) tail -= 16;
  // Taking exactly the rest of the coverage leaves the first page with only short gaps.
  engineOf(*db).allocateSpace(static_cast<uint32_t>(dbBitmapPageCoverage - tail));
  // Growth adds a second page, which is then filled too.
  offs_t g = engineOf(*db).allocateSpace(20000);
  ASSERT_EQ(g, dbBitmapPageCoverage);
  // Handle 3 holds the second bitmap page, as the "no growth" check below shows; removing the
  // marker gives its position.
  const offs_t secondPage = engineOf(*db).indexEntry(3) & ~dbInternalObjectMarker;
  // The request covers everything from just after that bitmap page up to twice the coverage, so
  // the second page is full once it is placed there.
  ASSERT_EQ(engineOf(*db).allocateSpace(2 * dbBitmapPageCoverage - secondPage - dbPageSize), secondPage + dbPageSize);
  // A request that neither page can serve grows the file again.
  ASSERT_GE(engineOf(*db).allocateSpace(5000), 2 * dbBitmapPageCoverage);
  rollbackAndContinue();

  // After the rollback, the first page is empty again, so 5000 bytes fit there without the file
  // growing.
  offs_t pos = engineOf(*db).allocateSpace(5000);
  EXPECT_LT(pos, dbBitmapPageCoverage) << "the first page has room again";
  EXPECT_EQ(engineOf(*db).indexEntry(3), dbFreeHandleMarker) << "no growth";
}

TEST_F(CommitTest, RollbackCutsTheLinkFromTheLastCommittedRow) {
  oid_t last = newRecord(40, 1);
  auto* meta = reinterpret_cast<dbTableDefinition*>(
      engineOf(*db).writableRecord(dbMetatableId, reinterpret_cast<const dbRecordHeader*>(engineOf(*db).recordAddress(1))->size));
  // The metatable's last row now names this record, so a later insert links from it.
  meta->lastRow = last;
  commitAndContinue();

  // An insert links its new record from the committed last row in place.
  oid_t added = newRecord(40, 2);
  // The committed record is changed in place, not copied, so the rollback has to clear this link
  // itself.
  reinterpret_cast<dbRecordHeader*>(engineOf(*db).recordAddress(last))->next = added;
  reinterpret_cast<dbRecordHeader*>(engineOf(*db).recordAddress(added))->prev = last;
  rollbackAndContinue();
  // Zero means the committed last row has no next record again.
  EXPECT_EQ(reinterpret_cast<const dbRecordHeader*>(engineOf(*db).recordAddress(last))->next, 0u);
  EXPECT_TRUE(recordHolds(last, 40, 1));
}

// Old copies of what a transaction frees or rewrites stay in place, and
// stay marked, until the commit.
TEST_F(CommitTest, ReplacedSpaceIsReleasedOnlyAtCommit) {
  enum Action { DropRecord, DropObject, RewriteRecord };
  for (Action action : {DropRecord, DropObject, RewriteRecord}) {
    SCOPED_TRACE(action);
    // A tree node is an internal object of 512 bytes, which matches the size checked below.
    oid_t oid = action == DropObject ? engineOf(*db).newInternalObject(tagTreeNode) : newRecord(96, 0x31);
    commitAndContinue();
    const uint32_t entry = engineOf(*db).indexEntry(oid);
    // Removing the marker turns an internal object's entry into its position; a record's entry is
    // unchanged.
    const offs_t pos = entry & ~dbInternalObjectMarker;
    const uint32_t size = action == DropObject ? 512 : 96;

    switch (action) {
      case DropRecord: engineOf(*db).dropRecord(oid); break;
      case DropObject: engineOf(*db).dropObject(oid); break;
      case RewriteRecord: engineOf(*db).writableRecord(oid, 96); break;
    }
    EXPECT_EQ(engineOf(*db).committedEntry(oid), entry) << "the committed index still shows the object";
    // Its quanta are still marked: 96 bytes give 6 quanta and 512 bytes give 32.
    EXPECT_EQ(quantaInUse(*db, pos, size), size / 16) << "its space is still in use";
    oid_t other = newRecord(size, 0x32);
    // While the old space is still marked, an allocation of the same size has to go elsewhere.
    EXPECT_NE(engineOf(*db).indexEntry(other), pos);
    EXPECT_TRUE(bitmapMatchesObjects(*db, false));

    commitAndContinue();
    EXPECT_EQ(quantaInUse(*db, pos, size), 0u) << "released by the commit";
    EXPECT_TRUE(bitmapMatchesObjects(*db, true));
    oid_t reuse = newRecord(size, 0x33);
    // Once the commit has released the old space, an allocation of the same size lands on it.
    EXPECT_EQ(engineOf(*db).indexEntry(reuse), pos);
    commitAndContinue();
  }
}

// Each hook fails only at its named commit step with EIO and lets every other step through.
int failFlush(const char* point) { return std::strcmp(point, "commit.flush-data") == 0 ? EIO : 0; }
int failRootFlush(const char* point) { return std::strcmp(point, "commit.flush-root") == 0 ? EIO : 0; }

TEST_F(CommitTest, FailedDataFlushKeepsTheLastCommittedState) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
  oid_t kept = newRecord(50, 0x41);
  commitAndContinue();
  // The header is copied by value so it can be compared after the failed commit.
  const dbFileHeader before = *engineOf(*db).getHeader();
  const uint32_t used = engineOf(*db).getUsedHandles();

  oid_t lost = newRecord(50, 0x42);
  std::memset(engineOf(*db).writableRecord(kept, 50) + sizeof(dbRecordHeader), 0x43, 50 - sizeof(dbRecordHeader));
  testing::setFaultHook(failFlush);
  db->commit();
  testing::setFaultHook(nullptr);

  EXPECT_EQ(db->errors, std::vector<std::string>{"Failed to flush database file"});
  EXPECT_EQ(db->kinds, std::vector<int>{ErrFileIo});
  EXPECT_EQ(db->arguments, std::vector<int>{EIO});
  // Even a failed commit gives up its locks and clears the commit flag.
  EXPECT_TRUE(holdsNoLock());
  EXPECT_EQ(engineOf(*db).getMonitor()->commitActive, 0);
  EXPECT_EQ(engineOf(*db).getHeader()->committedRoot, before.committedRoot) << "the root was not flipped";
  EXPECT_EQ(std::memcmp(&engineOf(*db).getHeader()->roots[before.committedRoot], &before.roots[before.committedRoot],
                        sizeof(dbIndexRoot)),
            0);

  // The failed commit still ended the transaction, so a new one has to be entered.
  ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  EXPECT_EQ(engineOf(*db).getUsedHandles(), used);
  EXPECT_TRUE(recordHolds(kept, 50, 0x41));
  ASSERT_NO_FATAL_FAILURE(expectRootsAgree());
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));

  // The database goes on working.
  oid_t next = newRecord(50, 0x44);
  commitAndContinue();
  reopen();
  EXPECT_TRUE(recordHolds(kept, 50, 0x41));
  EXPECT_TRUE(recordHolds(next, 50, 0x44));
  // The next record may reuse the lost record's id; otherwise that id must not show the lost
  // contents.
  EXPECT_TRUE(next == lost || !recordHolds(lost, 50, 0x42));
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
}

TEST_F(CommitTest, FailedRootFlushStillCommits) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
  const uint32_t root = engineOf(*db).getHeader()->committedRoot;
  oid_t oid = newRecord(50, 0x51);
  testing::setFaultHook(failRootFlush);
  db->commit();
  testing::setFaultHook(nullptr);
  EXPECT_EQ(db->kinds, std::vector<int>{ErrFileIo});
  // A failure to flush the root still counts as a commit: the error is recorded, but the root
  // flips and the data survive a reopen.
  EXPECT_EQ(engineOf(*db).getHeader()->committedRoot, 1 - root);
  ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  ASSERT_NO_FATAL_FAILURE(expectRootsAgree());
  reopen();
  EXPECT_TRUE(recordHolds(oid, 50, 0x51));
}

// Extents of [from, to) that the file system holds reserved but not yet
// written; -1 when it cannot tell.
int unwrittenExtents(const std::string& path, uint64_t from, uint64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  // Only the first 64 extents are returned, so at most that many are counted.
  constexpr uint32_t slots = 64;
  auto buffer = std::make_unique<char[]>(sizeof(fiemap) + slots * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.get());
  std::memset(map, 0, sizeof(fiemap));
  map->fm_start = from;
  map->fm_length = to - from;
  // The sync flag flushes the file first, so the reported extents match what is on disk.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = slots;
  const int rc = ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  // An open or ioctl failure gives -1, which the caller treats as "cannot tell".
  if (rc != 0) return -1;
  int n = 0;
  for (uint32_t i = 0; i < map->fm_mapped_extents; i++) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) n++;
  }
  return n;
}

int failWriteAhead(const char* point) { return std::strcmp(point, "file.write-ahead") == 0 ? EIO : 0; }

// The file grows by space reserved but unwritten; the commit writes zeros
// just beyond what it uses, so that the next commits' new objects do not
// make each flush record newly written blocks. Failing to, it still
// commits, and says nothing: only speed was lost.
TEST_F(CommitTest, SpaceJustBeyondUseIsWrittenAheadAndAFailureThereStillCommits) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
  // A record of 3,000,000 bytes makes the file grow by a large reserved region.
  oid_t big = newRecord(3000000, 0x71);
  testing::setFaultHook(failWriteAhead);
  // The write-ahead failure must leave the commit successful and record no error.
  EXPECT_TRUE(db->commit());
  testing::setFaultHook(nullptr);
  EXPECT_TRUE(db->kinds.empty()) << db->errors.front();
  // The end of the used space is rounded up to a page: with 4096-byte pages, an end at 5000 gives
  // 8192.
  const uint64_t from = (engineOf(*db).usedSpaceEnd() + dbPageSize - 1) / dbPageSize * dbPageSize;
  // The window checked is 256 KiB past that point, capped at the file's size.
  const uint64_t to = std::min<uint64_t>(from + (256 << 10), engineOf(*db).getHeader()->size);
  ASSERT_LT(from, to);
  const int reserved = unwrittenExtents(file.path(), from, to);
  // A file system that reports no unwritten extents cannot show the effect, so the test stops
  // here.
  if (reserved <= 0) GTEST_SKIP() << "this file system reserves no unwritten space";

  ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  oid_t small = newRecord(100, 0x72);
  EXPECT_TRUE(db->commit());
  EXPECT_TRUE(db->kinds.empty());
  // The second commit's write-ahead succeeds, so no part of the window may remain unwritten.
  EXPECT_EQ(unwrittenExtents(file.path(), from, to), 0) << "the space beyond use is still unwritten";
  reopen();
  EXPECT_TRUE(recordHolds(big, 3000000, 0x71));
  EXPECT_TRUE(recordHolds(small, 100, 0x72));
}

// A commit that moved the index to a larger table fails to flush: the roots
// must still name each other's tables for later rollbacks and recovery.
TEST_F(CommitTest, FailedFlushAfterIndexGrowthLeavesConsistentRoots) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
  oid_t kept = newRecord(50, 0x61);
  commitAndContinue();
  // 1500 new handles exceed the index's capacity, so this commit moves the index to a larger
  // table.
  for (int i = 0; i < 1500; i++) newRecord(16, 0x62);
  testing::setFaultHook(failFlush);
  db->commit();
  testing::setFaultHook(nullptr);
  ASSERT_EQ(db->kinds, std::vector<int>{ErrFileIo});

  ASSERT_TRUE(engineOf(*db).enterTransaction(true));
  // After the failed flush, the roots must still name each other's tables even though the index
  // grew.
  ASSERT_NO_FATAL_FAILURE(expectRootsAgree());
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));

  oid_t a = newRecord(50, 0x63);
  commitAndContinue();
  ASSERT_NO_FATAL_FAILURE(expectRootsAgree());
  // A rollback after a committed transaction on the grown index must leave both roots in
  // agreement.
  for (int i = 0; i < 20; i++) newRecord(3000, 0x64);
  rollbackAndContinue();
  ASSERT_NO_FATAL_FAILURE(expectRootsAgree());
  EXPECT_TRUE(recordHolds(kept, 50, 0x61));
  EXPECT_TRUE(recordHolds(a, 50, 0x63));
  EXPECT_TRUE(bitmapMatchesObjects(*db, true));
  reopen();
  EXPECT_TRUE(recordHolds(a, 50, 0x63));
}

}  // namespace
}  // namespace varnel
