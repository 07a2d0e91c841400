/*
 * Tests a disk-backed hash index: its byte hash, the bucket count picked at creation, rebuilds as
 * rows grow, chain order, removal, limits and filters, same-code string keys, every key type,
 * purge, drop, rollback and damaged structures. The small helpers wrap hashInsert, hashRemove and
 * hashFind for a 4-byte integer or a string field at fixed record offsets. Most tests create a
 * header with createHashIndex and fill it with records from makeIntRecord or makeStringRecord.
 * They then check the whole structure with checkHash, which fills a HashShape with the bucket
 * count, the first page, the used buckets and the item ids. Several tests reopen the database or
 * roll back to show what persists.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "varnel/error.h"
#include "execution/evaluator.h"

#include "execution/index_support.h"
#include "execution/records_support.h"
#include "varnel/class.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::checkHash;
using test::equalSearch;
using test::hashFind;
using test::HashShape;
using test::IndexDb;
using test::intField;
using test::makeIntRecord;
using test::makeStringRecord;
using test::stringField;

// Returns a reference into the engine's memory, not a copy; tests that compare a header before and
// after an insert copy it into a local dbHashTable first, or both sides would show the same state.
const dbHashTable& headerOf(dbDatabase& db, oid_t id) {
  return *reinterpret_cast<const dbHashTable*>(engineOf(db).objectAddress(id));
}

// The default SIZE_MAX limit returns every match; the ids come back in the order the chain walk
// meets them.
std::vector<oid_t> findInt(IndexDb& db, oid_t index, int32_t v, size_t limit = SIZE_MAX) {
  dbIndexSearch s = equalSearch(intField(), &v);
  return hashFind(engineOf(*db), index, s, limit);
}

std::vector<oid_t> findText(IndexDb& db, oid_t index, const char* text) {
  dbIndexSearch s = equalSearch(stringField(), text);
  return hashFind(engineOf(*db), index, s);
}

// rows is the row count the insert's growth rule compares with the bucket count; passing 0, as
// UpdatesNeverGrow does, keeps the rule from ever rebuilding.
void insertInt(IndexDb& db, oid_t index, oid_t rec, uint32_t rows) {
  hashInsert(engineOf(*db), index, rec, dbField::tpInteger4, 4, test::kScalarOffset, rows);
}
void removeInt(IndexDb& db, oid_t index, oid_t rec) {
  hashRemove(engineOf(*db), index, rec, dbField::tpInteger4, 4, test::kScalarOffset);
}
// String keys are 8 bytes at kStringOffset, and rows is 0, so these inserts never rebuild the
// table.
void insertText(IndexDb& db, oid_t index, oid_t rec) {
  hashInsert(engineOf(*db), index, rec, dbField::tpString, 8, test::kStringOffset, 0);
}
void removeText(IndexDb& db, oid_t index, oid_t rec) {
  hashRemove(engineOf(*db), index, rec, dbField::tpString, 8, test::kStringOffset);
}

TEST(HashFunction, MultipliesBy31OverUnsignedBytes) {
  EXPECT_EQ(hashKeyBytes("", 0), 0u);
  // 65 * 31 + 97 = 2112, and "BB" gives 66 * 31 + 66 = 2112 too, so the next line shows a real
  // collision.
  EXPECT_EQ(hashKeyBytes("Aa", 2), 65u * 31 + 97);
  EXPECT_EQ(hashKeyBytes("Aa", 2), hashKeyBytes("BB", 2));
  // The first byte counts as 255, not -1, so bytes are taken unsigned.
  EXPECT_EQ(hashKeyBytes("\xFF\x01", 2), 255u * 31 + 1);
  // Wraps in 32 bits.
  const std::string longKey(40, '\xFF');
  // The reference value is computed in 64 bits and masked after each step, so it matches only if
  // the hash wraps modulo 2^32.
  uint64_t h = 0;
  for (int i = 0; i < 40; i++) h = (h * 31 + 255) & 0xFFFFFFFFu;
  EXPECT_EQ(hashKeyBytes(longKey.data(), longKey.size()), static_cast<uint32_t>(h));
}

TEST(HashIndexCreate, BucketCountFollowsExpectedRows) {
  IndexDb db;
  const struct {
    uint32_t rows, buckets;
  } cases[] = {{0, 16383}, {16382, 16383}, {16383, 65535}, {65534, 65535}, {65535, 131071}, {524287, 2097151}};
  for (const auto& c : cases) {
    oid_t index = createHashIndex(engineOf(*db), c.rows);
    HashShape shape;
    ASSERT_TRUE(checkHash(*db, index, intField(), {}, &shape)) << c.rows;
    EXPECT_EQ(shape.bucketCount, c.buckets) << c.rows;
    EXPECT_EQ(shape.usedBuckets, 0u);
    // One zeroed page-aligned area, pages 4096 bytes apart in id order.
    const uint32_t first = engineOf(*db).indexEntry(shape.firstPage) & ~dbInternalObjectMarker;
    EXPECT_EQ(first % dbPageSize, 0u);
    // 1024 buckets fill one 4096-byte page, so 16383 buckets take (16383 + 1) / 1024 = 16 pages
    // and 65535 take 64.
    for (uint32_t p = 0; p < (c.buckets + 1) / 1024; p++) {
      // The id table entry is the page's offset tagged with tagPage; consecutive page ids must map
      // to consecutive 4096-byte offsets.
      EXPECT_EQ(engineOf(*db).indexEntry(shape.firstPage + p), (first + p * dbPageSize) | tagPage);
      const char* page = engineOf(*db).objectAddress(shape.firstPage + p);
      ASSERT_TRUE(std::all_of(page, page + dbPageSize, [](char b) { return b == 0; }));
    }
  }
}

// 2N + 1, skipping sizes that are multiples of the hash's multiplier 31.
uint32_t grownSize(uint32_t n) {
  // Example: 16383 gives 32767, a multiple of 31, so the loop goes on to 65535.
  do n = n * 2 + 1;
  while (n % 31 == 0);
  return n;
}

// Before every insert the expected decision is computed from the header, so
// the rebuild must happen exactly at the first insert past the threshold.
TEST(HashIndexGrowth, RebuildsAtThresholdAndKeepsEveryRecord) {
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  std::mt19937 rng(7);
  std::vector<oid_t> recs;
  std::vector<int32_t> keys;
  uint32_t growths = 0;
  const uint32_t oldPages = 16;
  // Runs until one rebuild has happened and at least 19000 records are in; the 40000 bound stops a
  // table that never grows.
  while (growths == 0 || recs.size() < 19000) {
    ASSERT_LT(recs.size(), 40000u) << "index never grew";
    const int32_t key = static_cast<int32_t>(rng());
    const oid_t rec = makeIntRecord(*db, key);
    const dbHashTable before = headerOf(*db, index);
    const uint32_t rows = static_cast<uint32_t>(recs.size() + 1);
    // Growth needs more rows than buckets, plus either more than two thirds of the buckets in use
    // or more than twice as many rows as buckets. With 16383 buckets, in-use buckets pass 10922 at
    // about N ln 3, roughly 1.1 N random keys, which is the range checked below.
    const bool expectGrowth = rows > before.bucketCount && (before.bucketCount < before.usedBuckets * 3 / 2 ||
                                                            rows / 2 > before.bucketCount);
    insertInt(db, index, rec, rows);
    recs.push_back(rec);
    keys.push_back(key);
    const dbHashTable after = headerOf(*db, index);
    if (expectGrowth) {
      ASSERT_EQ(after.bucketCount, grownSize(before.bucketCount)) << "at row " << rows;
      ASSERT_GT(rows, 16383u);
      growths++;
      // The old pages are freed; only the new item may have reused one id.
      uint32_t stillUsed = 0;
      // The table being replaced held 16 pages, the count for 16383 buckets.
      for (uint32_t p = 0; p < oldPages; p++) stillUsed += !test::idIsFree(*db, before.firstPage + p);
      EXPECT_LE(stillUsed, 1u);
      // The threshold is about 1.1 N rows with well-spread keys.
      EXPECT_GT(rows, 16383u * 105 / 100);
      EXPECT_LT(rows, 16383u * 125 / 100);
    } else {
      ASSERT_EQ(after.bucketCount, before.bucketCount) << "at row " << rows;
    }
  }
  EXPECT_EQ(growths, 1u);
  HashShape shape;
  ASSERT_TRUE(checkHash(*db, index, intField(), recs, &shape));
  // 65535 buckets take 64 pages, which the next lines check for contiguous offsets.
  EXPECT_EQ(shape.bucketCount, 65535u) << "32767 is a multiple of 31";
  const uint32_t first = engineOf(*db).indexEntry(shape.firstPage) & ~dbInternalObjectMarker;
  EXPECT_EQ(first % dbPageSize, 0u);
  for (uint32_t p = 0; p < 64; p++) EXPECT_EQ(engineOf(*db).indexEntry(shape.firstPage + p), (first + p * dbPageSize) | tagPage);
  for (size_t i = 0; i < recs.size(); i += 7) {
    std::vector<oid_t> found = findInt(db, index, keys[i]);
    ASSERT_NE(std::find(found.begin(), found.end(), recs[i]), found.end()) << i;
  }
  // After a reopen, the rebuilt table must still pass the full check and find the sampled keys.
  db.reopen();
  ASSERT_TRUE(checkHash(*db, index, intField(), recs));
  for (size_t i = 0; i < recs.size(); i += 13) {
    std::vector<oid_t> found = findInt(db, index, keys[i]);
    ASSERT_NE(std::find(found.begin(), found.end(), recs[i]), found.end()) << i;
  }
}

TEST(HashIndexGrowth, UpdatesNeverGrow) {
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  std::vector<oid_t> recs;
  for (int32_t i = 0; i < 20000; i++) {
    recs.push_back(makeIntRecord(*db, i * 7919));
    // rows is 0 here, so even 20000 keys leave the table at its floor size.
    insertInt(db, index, recs.back(), 0);
  }
  HashShape shape;
  ASSERT_TRUE(checkHash(*db, index, intField(), recs, &shape));
  EXPECT_EQ(shape.bucketCount, 16383u);
  // Shows that the in-use condition alone would call for growth, so the row count is what holds it
  // back.
  EXPECT_GT(shape.usedBuckets * 3 / 2, shape.bucketCount);
}

}  // namespace
namespace test {
// Bucket b sits in page firstPage + b / dbBucketsPerPage at slot b % dbBucketsPerPage; the slot
// holds the chain's first item id, or 0 when the bucket is empty.
oid_t bucketOf(const dbDatabase& db, const dbHashTable& h, uint32_t b) {
  return reinterpret_cast<const oid_t*>(engineOf(db).objectAddress(h.firstPage + b / dbBucketsPerPage))[b % dbBucketsPerPage];
}
}  // namespace test
namespace {

// The key patterns of the demo's hashed fields. Small integers all get hash
// codes that are multiples of 31, and several of them share one code.
struct KeyPattern {
  const char* what;
  // When false, the key text is parsed with stoi into an int32 record and search value.
  bool text;
  uint32_t rows;
  // The function gets the row number and the shared generator, so each pattern's keys repeat for a
  // fixed seed.
  std::function<std::string(uint32_t row, std::mt19937& rng)> key;  // text, or the int as text
};

std::string demoName(std::mt19937& rng) {
  static const char* const colours[] = {"Red", "Blue", "Green", "Black", "White", "Grey",
                                        "Pink", "Brown", "Olive", "Navy", "Teal", "Gold"};
  static const char* const materials[] = {"wool", "silk", "cotton", "linen", "felt", "satin", "denim", "tweed"};
  // At most 12 * 8 * 24 * 32 = 73728 distinct names exist, so the 140000 rows of the names pattern
  // repeat many keys.
  std::string name = colours[rng() % 12];
  name += std::string("_") + materials[rng() % 8] + "_garment" + std::to_string(rng() % 24) + "_place" +
          std::to_string(rng() % 32);
  return name;
}

// Each pattern runs past every growth its row count reaches; after each
// growth and at the end, searches through the chain walk examine few items
// besides the matches, and every record is found.
TEST(HashIndexGrowth, DemoKeyPatternsKeepShortChainsAcrossEveryGrowth) {
  // Stamps go back whole days of 86400 seconds from this fixed value, giving at most 1000 distinct
  // keys.
  const int32_t midnight = 1765843200;
  const KeyPattern patterns[] = {
      {"sequential ids", false, 270000, [](uint32_t row, std::mt19937&) { return std::to_string(row + 1); }},
      {"prices", false, 140000, [](uint32_t, std::mt19937& rng) { return std::to_string(100 + rng() % 100); }},
      {"wide prices", false, 140000, [](uint32_t, std::mt19937& rng) { return std::to_string(1 + rng() % 1000000); }},
      {"stamps", false, 140000,
       [=](uint32_t, std::mt19937& rng) { return std::to_string(midnight - static_cast<int32_t>(rng() % 1000) * 86400); }},
      {"names", true, 140000, [](uint32_t, std::mt19937& rng) { return demoName(rng); }},
  };
  for (const KeyPattern& pattern : patterns) {
    SCOPED_TRACE(pattern.what);
    IndexDb db;
    const oid_t index = createHashIndex(engineOf(*db), 0);
    std::mt19937 rng(11);
    std::vector<oid_t> recs;
    std::vector<std::string> keys;
    // Every distinct key once: the search finds exactly its records, and its
    // bucket holds few codes besides its own (keys with equal codes are the
    // hash function's affair; the bucket count decides the rest).
    auto searchAll = [&](size_t step) {
      // Groups the record ids by key text, since repeated keys must all be returned by one search.
      std::map<std::string, std::vector<oid_t>> byKey;
      for (size_t i = 0; i < recs.size(); i++) byKey[keys[i]].push_back(recs[i]);
      const dbHashTable hdr = headerOf(*db, index);
      uint64_t otherCodes = 0, searches = 0;
      size_t worst = 0, k = 0;
      for (auto& [text, expected] : byKey) {
        // Checks only every step-th distinct key: every 31st after each rebuild, and all of them
        // at the end.
        if (k++ % step != 0) continue;
        int32_t v = 0;
        dbIndexSearch s;
        if (pattern.text) {
          s = equalSearch(stringField(), text.c_str());
        } else {
          v = std::stoi(text);
          s = equalSearch(intField(), &v);
        }
        std::vector<oid_t> found = hashFind(engineOf(*db), index, s);
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        if (found != expected) {
          ADD_FAILURE() << "key " << text << ": " << found.size() << " found of " << expected.size();
          return;
        }
        // Hashes the same bytes the index stored: the text without its terminator, or the 4 bytes
        // of the int.
        const uint32_t h = pattern.text ? hashKeyBytes(text.c_str(), text.size()) : hashKeyBytes(&v, sizeof v);
        std::set<uint32_t> codes;
        // Walks the raw chain of the key's bucket and counts each hash code other than the key's
        // own once.
        for (oid_t it = test::bucketOf(*db, hdr, h % hdr.bucketCount); it != 0;
             it = reinterpret_cast<const dbHashItem*>(engineOf(*db).objectAddress(it))->nextItem) {
          const uint32_t code = reinterpret_cast<const dbHashItem*>(engineOf(*db).objectAddress(it))->hashCode;
          if (code != h) codes.insert(code);
        }
        otherCodes += codes.size();
        worst = std::max(worst, codes.size());
        searches++;
      }
      // On average no more than two foreign codes per searched bucket, and never more than 12 in
      // one bucket.
      EXPECT_LE(otherCodes, 2 * searches) << recs.size() << " rows, " << hdr.bucketCount << " buckets";
      EXPECT_LE(worst, 12u) << recs.size() << " rows, " << hdr.bucketCount << " buckets";
    };
    uint32_t growths = 0;
    for (uint32_t row = 0; row < pattern.rows; row++) {
      keys.push_back(pattern.key(row, rng));
      recs.push_back(pattern.text ? makeStringRecord(*db, keys.back()) : makeIntRecord(*db, std::stoi(keys.back())));
      const uint32_t before = headerOf(*db, index).bucketCount;
      if (pattern.text) {
        hashInsert(engineOf(*db), index, recs.back(), dbField::tpString, 8, test::kStringOffset, row + 1);
      } else {
        insertInt(db, index, recs.back(), row + 1);
      }
      const uint32_t after = headerOf(*db, index).bucketCount;
      if (after != before) {
        growths++;
        // A small integer's hash is a multiple of 31, per the note above KeyPattern. If the bucket
        // count were a multiple of 31 too, h % count would be one as well, and those keys would
        // use only one bucket in 31.
        EXPECT_NE(after % 31, 0u);
        searchAll(31);
      }
      // No more than two rows per bucket, whatever the keys.
      ASSERT_LE(row + 1, 2 * uint64_t{after} + 1) << "row " << row;
    }
    EXPECT_GE(growths, 2u);
    searchAll(1);
    // Stops at the first failing pattern, so one fault does not flood the log.
    if (HasFailure()) return;
  }
}

// A table whose keys are sequential ids, grown past two rebuilds by ordinary
// inserts, is read correctly by the check tool's independent reader.
class HashGrowthOnFile : public test::RecordsFixture {};

TEST_F(HashGrowthOnFile, SequentialIdsPassTheCheckTool) {
  const int32_t rows = 70000;
  for (int32_t i = 1; i <= rows; i++) {
    test::tContract c;
    c.number = i;
    test::add(c);
  }
  db.commit();
  ASSERT_TRUE(engineOf(db).enterTransaction(false));
  const dbFieldDescriptor* number = test::tContract::dbDescriptor.findFieldByText("number");
  // After 70000 rows the bucket count is 65535.
  EXPECT_EQ(headerOf(db, number->hashTable).bucketCount, 65535u);
  // Samples every 7th id; each id is unique, so each lookup must return exactly one record.
  for (int32_t i = 1; i <= rows; i += 7) {
    ASSERT_EQ(test::hashLookup(db, test::tContract::dbDescriptor, "number", &i).size(), 1u) << i;
  }
  db.commit();
  db.close();
  int status = -1;
  // The tool runs on the closed file; its output is printed only when the exit status is not 0.
  const std::string out = test::checkDatabase(VARNEL_TOOL_PATH, path, status);
  EXPECT_EQ(status, 0) << out;
}

TEST(HashIndexChains, EqualKeysNewestFirstAndRemovalAnywhereInChain) {
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  oid_t a = makeIntRecord(*db, 42), b = makeIntRecord(*db, 42), c = makeIntRecord(*db, 42);
  oid_t other = makeIntRecord(*db, 43);
  for (oid_t r : {a, b, c, other}) insertInt(db, index, r, 1);
  // Equal keys come back newest first, so the last insert, c, leads the chain.
  EXPECT_EQ(findInt(db, index, 42), (std::vector<oid_t>{c, b, a}));
  // usedBuckets counts non-empty buckets: the three 42s share one, and 43 lands in another.
  EXPECT_EQ(headerOf(*db, index).usedBuckets, 2u);

  removeInt(db, index, b);  // middle of the chain
  EXPECT_EQ(findInt(db, index, 42), (std::vector<oid_t>{c, a}));
  ASSERT_TRUE(checkHash(*db, index, intField(), {a, c, other}));
  removeInt(db, index, c);  // head
  EXPECT_EQ(findInt(db, index, 42), (std::vector<oid_t>{a}));
  EXPECT_EQ(headerOf(*db, index).usedBuckets, 2u);
  removeInt(db, index, a);  // only item: the bucket empties
  EXPECT_TRUE(findInt(db, index, 42).empty());
  // The count drops only once the last item in the bucket is removed.
  EXPECT_EQ(headerOf(*db, index).usedBuckets, 1u);
  EXPECT_EQ(findInt(db, index, 43), (std::vector<oid_t>{other}));
  ASSERT_TRUE(checkHash(*db, index, intField(), {other}));
}

TEST(HashIndexChains, LimitStopsAfterFirstMatchAndFilterSkips) {
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  std::vector<oid_t> recs;
  for (int i = 0; i < 5; i++) {
    recs.push_back(makeIntRecord(*db, 9));
    insertInt(db, index, recs.back(), 1);
  }
  int32_t key = 9;
  dbIndexSearch s = equalSearch(intField(), &key);
  // With limit 1 the walk stops at the newest match, recs[4], after looking at one item.
  EXPECT_EQ(hashFind(engineOf(*db), index, s, 1), (std::vector<oid_t>{recs[4]}));
  EXPECT_EQ(s.itemsExamined, 1u);

  std::vector<oid_t> got;
  // The second lambda filters ids before they reach the first, and the first returns true to keep
  // walking; a full walk returns true.
  bool completed = hashSearch(engineOf(*db), index, s, [&](oid_t id) { got.push_back(id); return true; },
                              [&](oid_t id) { return id != recs[3] && id != recs[0]; });
  EXPECT_TRUE(completed);
  EXPECT_EQ(got, (std::vector<oid_t>{recs[4], recs[2], recs[1]}));
  // Filtered-out items still count as examined, and the count covers this walk alone: 5, not 1 +
  // 5.
  EXPECT_EQ(s.itemsExamined, 5u);
}

// "Aa" and "BB" have equal hash codes and lengths; "abc" and the 4-byte
// text below have equal hash codes but different lengths.
TEST(HashIndexStrings, EqualHashCodesAreTellApartByLengthAndBytes) {
  const char fourBytes[] = "\x01" "E\x08\x06";
  // Guards the premise: if these codes ever differed, the chain test below would prove nothing.
  ASSERT_EQ(hashKeyBytes("abc", 3), hashKeyBytes(fourBytes, 4));
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  // The list also holds a text that is a byte prefix of the one before it, a single high byte and
  // the empty text, so both length and bytes must be compared.
  const char* texts[] = {"Aa", "BB", "abc", fourBytes, "abcd", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3", "\xFF", ""};
  std::vector<oid_t> recs;
  for (const char* t : texts) {
    recs.push_back(makeStringRecord(*db, t));
    insertText(db, index, recs.back());
  }
  ASSERT_TRUE(checkHash(*db, index, stringField(), recs));
  for (size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(findText(db, index, texts[i]), (std::vector<oid_t>{recs[i]})) << i;
  }
  dbIndexSearch s = equalSearch(stringField(), "abc");
  hashFind(engineOf(*db), index, s);
  // Equal codes pick the same bucket, so the walk meets both the "abc" item and its same-code
  // partner, and the comparison turns the partner away.
  EXPECT_EQ(s.itemsExamined, 2u) << "both same-hash items are in one chain";
  // A prefix of a stored key must not match.
  EXPECT_TRUE(findText(db, index, "ab").empty());
  EXPECT_TRUE(findText(db, index, "\xC3\xA9").empty());

  // Removing "abc" must unlink only its own item and leave the same-code partner findable.
  removeText(db, index, recs[2]);
  EXPECT_TRUE(findText(db, index, "abc").empty());
  EXPECT_EQ(findText(db, index, fourBytes), (std::vector<oid_t>{recs[3]}));
}

// Every indexable type hashes its stored bytes and matches through the
// comparator; a raw field's comparator decides equality.
TEST(HashIndexTypes, EachKeyTypeFindsExactlyItsRecords) {
  struct TypeCase {
    int type;
    uint32_t size;
    std::vector<std::vector<uint8_t>> values;
  };
  // Copies the value's object representation, which is what the index hashes and memcmp compares.
  auto bytesOf = [](auto v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  const TypeCase cases[] = {
      {dbField::tpLogical, 1, {bytesOf(uint8_t{0}), bytesOf(uint8_t{1})}},
      {dbField::tpInteger1, 1, {bytesOf(int8_t{-1}), bytesOf(int8_t{1}), bytesOf(int8_t{-128})}},
      {dbField::tpInteger2, 2, {bytesOf(int16_t{-300}), bytesOf(int16_t{300}), bytesOf(int16_t{0})}},
      {dbField::tpInteger8, 8, {bytesOf(int64_t{-1}), bytesOf(int64_t{1} << 40), bytesOf(int64_t{1})}},
      {dbField::tpFloat4, 4, {bytesOf(1.5f), bytesOf(-2.25f), bytesOf(1e30f)}},
      {dbField::tpReal8, 8, {bytesOf(1.5), bytesOf(-1e-300), bytesOf(3.0)}},
      {dbField::tpReference, 4, {bytesOf(oid_t{8194}), bytesOf(oid_t{0x80000001u}), bytesOf(oid_t{0})}},
      {dbField::tpBytes, 6, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 7}, {0xFF, 0, 0, 0, 0, 0}}},
  };
  IndexDb db;
  for (const TypeCase& c : cases) {
    const oid_t index = createHashIndex(engineOf(*db), 0);
    // memcmp as the comparator means equality is bytewise for every type, floats included.
    const dbKeyField key{c.type, c.size, test::kScalarOffset, &std::memcmp};
    std::vector<std::vector<oid_t>> recs(c.values.size());
    for (int copy = 0; copy < 2; copy++) {
      for (size_t v = 0; v < c.values.size(); v++) {
        // Each copy goes to the front of its list, so the expected order is newest first, like the
        // chain.
        recs[v].insert(recs[v].begin(), test::makeRecord(*db, c.values[v].data(), c.size, ""));
        hashInsert(engineOf(*db), index, recs[v].front(), c.type, c.size, test::kScalarOffset, 1);
      }
    }
    std::vector<oid_t> all;
    for (auto& r : recs) all.insert(all.end(), r.begin(), r.end());
    ASSERT_TRUE(checkHash(*db, index, key, all)) << "type " << c.type;
    for (size_t v = 0; v < c.values.size(); v++) {
      dbIndexSearch s = equalSearch(key, c.values[v].data());
      EXPECT_EQ(hashFind(engineOf(*db), index, s), recs[v]) << "type " << c.type << " value " << v;
    }
    // Dropping the index gives the next type a fresh one.
    hashDrop(engineOf(*db), index);
  }
}

TEST(HashIndexLifecycle, PurgeFreesItemsAndKeepsBuckets) {
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  std::vector<oid_t> recs;
  for (int32_t i = 0; i < 3000; i++) {
    // 1000 distinct keys repeated three times make chains with duplicate keys.
    recs.push_back(makeIntRecord(*db, i % 1000));
    insertInt(db, index, recs.back(), i + 1);
  }
  db.commit();  // the purge then works on shared pages and items
  db.begin();
  HashShape before;
  ASSERT_TRUE(checkHash(*db, index, intField(), recs, &before));
  hashPurge(engineOf(*db), index);
  HashShape after;
  ASSERT_TRUE(checkHash(*db, index, intField(), {}, &after));
  EXPECT_EQ(after.bucketCount, before.bucketCount);
  // A purge keeps the same bucket pages, empties them and frees only the items.
  EXPECT_EQ(after.firstPage, before.firstPage);
  EXPECT_EQ(after.usedBuckets, 0u);
  // Every item id the full index used must now be free.
  for (oid_t item : before.itemIds) ASSERT_TRUE(test::idIsFree(*db, item));
  EXPECT_TRUE(findInt(db, index, 5).empty());
  oid_t again = makeIntRecord(*db, 5);
  insertInt(db, index, again, 1);
  EXPECT_EQ(findInt(db, index, 5), (std::vector<oid_t>{again}));
  // The purged state, plus the one new item, must survive a reopen.
  db.reopen();
  ASSERT_TRUE(checkHash(*db, index, intField(), {again}));
}

// Inside one transaction every object is private, so dropping gives back
// exactly the space creating and filling took.
TEST(HashIndexLifecycle, DropReleasesAllSpaceAndIds) {
  IndexDb db;
  std::vector<oid_t> recs;
  for (int32_t i = 0; i < 500; i++) recs.push_back(makeIntRecord(*db, i));
  auto cycle = [&](HashShape* shape, oid_t* header) {
    *header = createHashIndex(engineOf(*db), 0);
    for (size_t i = 0; i < recs.size(); i++) insertInt(db, *header, recs[i], static_cast<uint32_t>(i + 1));
    ASSERT_TRUE(checkHash(*db, *header, intField(), recs, shape));
    hashDrop(engineOf(*db), *header);
  };
  HashShape warm;
  oid_t warmHeader;
  cycle(&warm, &warmHeader);  // makes the touched bitmap pages private
  // Taken after the warm cycle, so the second cycle must leave the allocation bitmap exactly as it
  // found it.
  const std::vector<uint8_t> bitmap = test::bitmapSnapshot(*db);
  const uint32_t freeIds = test::freeIdCount(*db);
  HashShape shape;
  oid_t header;
  cycle(&shape, &header);
  EXPECT_TRUE(test::bitmapSnapshot(*db) == bitmap) << "space not given back";
  EXPECT_TRUE(test::idIsFree(*db, header));
  // 500 rows keep the table at 16383 buckets, so 16 page ids were taken.
  for (uint32_t p = 0; p < 16; p++) EXPECT_TRUE(test::idIsFree(*db, shape.firstPage + p));
  for (oid_t item : shape.itemIds) EXPECT_TRUE(test::idIsFree(*db, item));
  // Pages take fresh consecutive ids; everything else reuses freed ones.
  EXPECT_EQ(test::freeIdCount(*db), freeIds + 16);
}

TEST(HashIndexLifecycle, RollbackRestoresCommittedIndexAndReopenKeepsIt) {
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  std::vector<oid_t> recs;
  for (int32_t i = 0; i < 2000; i++) {
    recs.push_back(makeIntRecord(*db, i));
    insertInt(db, index, recs.back(), i + 1);
  }
  db.commit();
  db.begin();
  for (int32_t i = 0; i < 2000; i += 2) removeInt(db, index, recs[i]);
  std::mt19937 rng(3);
  for (int32_t i = 0; i < 17000; i++) {
    // The keys are at least 0x10000000, so they never equal the committed keys 0 to 1999. The rows
    // passed climb to 19000, past the 16383 needed for growth.
    insertInt(db, index, makeIntRecord(*db, static_cast<int32_t>((rng() & 0x3FFFFFFF) | 0x10000000)), 2001 + i);
  }
  ASSERT_NE(headerOf(*db, index).bucketCount, 16383u) << "the rolled back work should include a rebuild";
  // Rolling back must undo the removals, the 17000 inserts and the rebuild, so every committed
  // record, even ones, is back.
  db.rollback();
  db.begin();
  ASSERT_TRUE(checkHash(*db, index, intField(), recs));
  EXPECT_EQ(headerOf(*db, index).bucketCount, 16383u);
  EXPECT_EQ(findInt(db, index, 4), (std::vector<oid_t>{recs[4]}));
  // -4 was never inserted, so nothing may match it.
  EXPECT_TRUE(findInt(db, index, -4).empty());
  db.reopen();
  ASSERT_TRUE(checkHash(*db, index, intField(), recs));
}

// ---- damaged indices --------------------------------------------------------

class DamageRecorder : public varnelDatabase {
 public:
  using varnelDatabase::varnelDatabase;
  void reportError(int kind, const char* message, int argument) override {
    // Only damage reports are kept; every other kind goes to the base class.
    if (kind != ErrDatabaseDamaged) return varnelDatabase::reportError(kind, message, argument);
    // A null message is stored as an empty string, which then fails the message check in
    // operateOnDamage.
    reports.emplace_back(message != nullptr ? message : "");
  }
  std::vector<std::string> reports;
};

struct Damage {
  const char* what;
  // apply receives the header id and the first item of key 7's bucket.
  bool inHeader;  // every operation meets it, not only a walk of the chain
  std::function<void(dbDatabase& db, oid_t header, oid_t item)> apply;
};

dbHashTable& writableHeaderOf(dbDatabase& db, oid_t id) {
  return *reinterpret_cast<dbHashTable*>(engineOf(db).writableObject(id));
}
// Gives write access to an item so a test can corrupt its links or record id.
dbHashItem& writableItemOf(dbDatabase& db, oid_t id) { return *reinterpret_cast<dbHashItem*>(engineOf(db).writableObject(id)); }

// Runs in a child: search, insert and remove on the damaged index report
// "database is damaged" and return; the old code died of a signal here.
void operateOnDamage(const Damage& d) {
  test::TempDir dir;
  DamageRecorder db(dbAllAccess, 0, 0, 65536, 1);
  // Exit code 2 marks a setup failure, apart from 1 for a wrong outcome.
  if (!db.open("hashdamage", dir.path("damage.mem").c_str()) || !engineOf(db).enterTransaction(true)) std::_Exit(2);
  const oid_t index = createHashIndex(engineOf(db), 0);
  std::vector<oid_t> recs;
  for (int32_t k = 0; k < 50; k++) {
    recs.push_back(makeIntRecord(db, k));
    hashInsert(engineOf(db), index, recs.back(), dbField::tpInteger4, 4, test::kScalarOffset, k + 1);
  }
  int32_t seven = 7;
  const dbHashTable& h = headerOf(db, index);
  // The bucket is chosen the way the index hashes a 4-byte int, so item is the head of the chain
  // that holds record 7.
  const uint32_t bucket = hashKeyBytes(&seven, 4) % h.bucketCount;
  const oid_t item = reinterpret_cast<const oid_t*>(engineOf(db).objectAddress(h.firstPage + bucket / dbBucketsPerPage))[bucket % dbBucketsPerPage];
  d.apply(db, index, item);

  bool ok = true;
  dbIndexSearch s = equalSearch(intField(), &seven);
  // The search must throw dbEvaluationError of kind ErrDatabaseDamaged with this exact message;
  // returning normally counts as a failure.
  try {
    hashFind(engineOf(db), index, s);
    std::fprintf(stderr, "the search ended normally\n");
    ok = false;
  } catch (const dbEvaluationError& e) {
    if (e.kind != ErrDatabaseDamaged || std::string(e.message) != "database is damaged") {
      std::fprintf(stderr, "the search failed with kind %d\n", e.kind);
      ok = false;
    }
  }
  // Insert and remove must not throw; they report through reportError and return.
  hashInsert(engineOf(db), index, makeIntRecord(db, 7), dbField::tpInteger4, 4, test::kScalarOffset, 51);
  const size_t afterInsert = db.reports.size();
  hashRemove(engineOf(db), index, recs[3], dbField::tpInteger4, 4, test::kScalarOffset);
  // Only header damage is sure to be met by both calls, so exactly one report each is required
  // there; chain damage may lie off their path.
  if (d.inHeader && (afterInsert != 1 || db.reports.size() != 2)) {
    std::fprintf(stderr, "insert and remove reported %zu and %zu times\n", afterInsert, db.reports.size() - afterInsert);
    ok = false;
  }
  // Every report, whatever the damage, must carry the same message.
  for (const std::string& r : db.reports) ok &= r == "database is damaged";
  db.rollback();
  db.close();
  // _Exit skips destructors and exit handlers, so the status alone carries the verdict to
  // EXPECT_EXIT.
  std::_Exit(ok ? 0 : 1);
}

TEST(HashIndexDamageDeathTest, DamagedStructuresAreReportedNotFollowed) {
  const Damage damages[] = {
      {"bucket count 0", true, [](dbDatabase& db, oid_t h, oid_t) { writableHeaderOf(db, h).bucketCount = 0; }},
      {"bucket count not 2^k - 1", true,
       [](dbDatabase& db, oid_t h, oid_t) { writableHeaderOf(db, h).bucketCount = 20000; }},
      {"first page beyond the ids", true,
       [](dbDatabase& db, oid_t h, oid_t) { writableHeaderOf(db, h).firstPage = 0xFFFFFF; }},
      {"first page 0", true, [](dbDatabase& db, oid_t h, oid_t) { writableHeaderOf(db, h).firstPage = 0; }},
      {"first page is not a page", true,
       [](dbDatabase& db, oid_t h, oid_t item) { writableHeaderOf(db, h).firstPage = item; }},
      {"bucket holds an id beyond the ids", false,
       [](dbDatabase& db, oid_t h, oid_t item) {
         const dbHashTable& t = headerOf(db, h);
         // Replaces every bucket slot that holds the chain head, wherever it sits among the pages.
         for (uint32_t p = 0; p < (t.bucketCount + 1) / dbBucketsPerPage; p++) {
           auto* pg = reinterpret_cast<oid_t*>(engineOf(db).writableObject(t.firstPage + p));
           for (uint32_t b = 0; b < dbBucketsPerPage; b++) {
             if (pg[b] == item) pg[b] = 0xFFFFFF;
           }
         }
       }},
      {"item links to itself", false, [](dbDatabase& db, oid_t, oid_t item) { writableItemOf(db, item).nextItem = item; }},
      {"item links to the header", false, [](dbDatabase& db, oid_t h, oid_t item) { writableItemOf(db, item).nextItem = h; }},
      {"item names an id beyond the ids", false,
       [](dbDatabase& db, oid_t, oid_t item) { writableItemOf(db, item).recordId = 0xFFFFFF; }},
      {"item names a free id", false, [](dbDatabase& db, oid_t, oid_t item) {
         // Frees the record the item points to, so the item names an id that is no longer in use.
         engineOf(db).dropRecord(reinterpret_cast<const dbHashItem*>(engineOf(db).objectAddress(item))->recordId);
       }},
  };
  // With the threadsafe style, each death-test child re-runs the test binary and does not share
  // the forked parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Damage& d : damages) {
    // Each child must exit normally with status 0; its stderr is not matched.
    EXPECT_EXIT(operateOnDamage(d), ::testing::ExitedWithCode(0), "") << d.what;
  }
}

// A record whose key leads to no item of it (index and record disagree, as
// in a damaged file) is reported as damage; the process goes on and the
// index keeps what it held.
TEST(HashIndexDamage, RemovingAnUnindexedRecordIsReportedAsDamage) {
  IndexDb db;
  const oid_t index = createHashIndex(engineOf(*db), 0);
  const oid_t indexed = makeIntRecord(*db, 1);
  insertInt(db, index, indexed, 1);
  // Same key as the indexed record, so removal walks the same chain and finds no item for this id.
  const oid_t stray = makeIntRecord(*db, 1);
  testing::internal::CaptureStderr();
  removeInt(db, index, stray);
  // The default error handler writes the damage report to stderr, and the process keeps running.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("database is damaged"), std::string::npos);
  // The failed removal must leave the indexed record in place.
  EXPECT_EQ(findInt(db, index, 1), (std::vector<oid_t>{indexed}));
}

}  // namespace
}  // namespace varnel
