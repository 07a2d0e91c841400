// Test records with one scalar and one string field, an open database in a
// running transaction, and checkers that walk the stored index objects.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "index/index_keys.h"
#include "varnel/class.h"
#include "storage/engine.h"
#include "index/index.h"
#include "storage/engine_access.h"

namespace varnel::test {

// Record: 12-byte header, scalar (up to 8 bytes) at 16, string (size, offs)
// at 24, text after the fixed part.
constexpr uint32_t kScalarOffset = 16;
constexpr uint32_t kStringOffset = 24;
constexpr uint32_t kFixedSize = 32;

oid_t makeRecord(dbDatabase& db, const void* scalar, size_t scalarSize, const std::string& text);
inline oid_t makeIntRecord(dbDatabase& db, int32_t v, const std::string& text = "") {
  return makeRecord(db, &v, sizeof v, text);
}
inline oid_t makeStringRecord(dbDatabase& db, const std::string& text) { return makeRecord(db, nullptr, 0, text); }
int32_t intOf(const dbDatabase& db, oid_t id);
std::string textOf(const dbDatabase& db, oid_t id);

inline dbKeyField intField() { return {dbField::tpInteger4, 4, kScalarOffset, nullptr}; }
inline dbKeyField stringField() { return {dbField::tpString, 8, kStringOffset, nullptr}; }

// A database in a temporary directory, opened with the running thread in an
// exclusive transaction.
class IndexDb {
 public:
  IndexDb();
  ~IndexDb();
  dbDatabase& operator*() { return *db; }
  dbDatabase* operator->() { return db.get(); }
  dbDatabase* get() { return db.get(); }
  void begin() { ASSERT_TRUE(engineOf(*db).enterTransaction(true)); }
  void commit() { db->commit(); }
  void rollback() { db->rollback(); }
  // Commits, closes and opens the file again, then begins a transaction.
  void reopen();

 private:
  void open();
  TempDir dir;
  std::string path;
  std::unique_ptr<varnelDatabase> db;
};

// Everything the database marks in use, bitmap page by bitmap page.
std::vector<uint8_t> bitmapSnapshot(const dbDatabase& db);
uint32_t freeIdCount(const dbDatabase& db);
bool idIsFree(const dbDatabase& db, oid_t id);

// Walks the stored tree: ordering, balance factors, item counts, tags and
// exactly the expected ids (in any order among equal keys).
struct TreeShape {
  uint32_t nodes = 0;
  uint32_t height = 0;
  std::vector<oid_t> nodeIds;
  std::vector<oid_t> parents;  // of nodeIds, 0 for the root
};
::testing::AssertionResult checkTree(const dbDatabase& db, oid_t rootId, const dbKeyField& key,
                                     const std::vector<oid_t>& expected, TreeShape* shape = nullptr);

// Walks the stored hash index: bucket count, pages, used-bucket count,
// item placement and hash codes, and exactly the expected records.
struct HashShape {
  uint32_t bucketCount = 0;
  uint32_t usedBuckets = 0;
  oid_t firstPage = 0;
  std::vector<oid_t> itemIds;
};
::testing::AssertionResult checkHash(const dbDatabase& db, oid_t headerId, const dbKeyField& key,
                                     std::vector<oid_t> expected, HashShape* shape = nullptr);

// Search requests and their results as id lists.
dbIndexSearch equalSearch(const dbKeyField& key, const void* value);
std::vector<oid_t> hashFind(dbEngine& db, oid_t headerId, dbIndexSearch& s, size_t limit = SIZE_MAX);
std::vector<oid_t> treeFind(dbEngine& db, oid_t rootId, dbIndexSearch& s, size_t limit = SIZE_MAX);
std::vector<oid_t> walk(dbDatabase* db, oid_t rootId, bool forward);

}  // namespace varnel::test
