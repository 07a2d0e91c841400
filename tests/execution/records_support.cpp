/*
 * Holds the shared pieces of the record tests: one process-wide database object that the test
 * classes are registered in, a fixture that opens a fresh file on it for every test, and read-only
 * probes that look straight at stored bytes. Each probe first calls enterTransaction(false) on the
 * engine, then reads the table definition record, record headers or field slots through
 * recordAddress. This lets tests check row lists, reference arrays and indices without going
 * through cursors. rowsOf is built on rowListConsistent, which walks the row list from firstRow
 * along the next links.
 */
#include "execution/records_support.h"

#include <cstring>

#include <unistd.h>

#include "index/index.h"
#include "storage/table_definition.h"
#include "varnel/short_names.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {

// A function-local static is built on its first call, so the REGISTER_IN lines below can take its
// address during static initialization whatever order the translation units initialize in.
RecordingDatabase& recordsDatabase() {
  static RecordingDatabase database;
  return database;
}

}  // namespace varnel::test

using varnel::test::tBuyer;
using varnel::test::tContract;
using varnel::test::tHolder;
using varnel::test::tLine;
using varnel::test::tNode;
using varnel::test::tOrder;
using varnel::test::tPart;
using varnel::test::tProduct;
using varnel::test::tTwig;
// Each class is registered only in recordsDatabase(), so its tables exist only in files opened on
// that object.
REGISTER_IN(tBuyer, &varnel::test::recordsDatabase());
REGISTER_IN(tProduct, &varnel::test::recordsDatabase());
REGISTER_IN(tContract, &varnel::test::recordsDatabase());
REGISTER_IN(tNode, &varnel::test::recordsDatabase());
REGISTER_IN(tHolder, &varnel::test::recordsDatabase());
REGISTER_IN(tPart, &varnel::test::recordsDatabase());
REGISTER_IN(tOrder, &varnel::test::recordsDatabase());
REGISTER_IN(tLine, &varnel::test::recordsDatabase());
REGISTER_IN(tTwig, &varnel::test::recordsDatabase());

namespace varnel::test {

void RecordsFixture::SetUp() {
  // Named objects are system-wide: a name per process keeps parallel test
  // processes apart.
  name = "records" + std::to_string(getpid());
  // dir belongs to the fixture instance, so each test gets its own file.
  path = dir.path("records.mem");
  // ASSERT_TRUE inside SetUp stops the test before its body runs if the open fails.
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
}

void RecordsFixture::TearDown() {
  // The guard covers a failed open in SetUp or reopen. The rollback throws away uncommitted
  // changes before close.
  if (db.isOpen()) {
    db.rollback();
    db.close();
  }
}

// Commit first so the test's uncommitted changes reach the file; the checks after reopen then read
// what was really stored.
void RecordsFixture::reopen() {
  db.commit();
  db.close();
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
}

namespace {

// The table's tableId is the id of its definition record, which holds firstRow, lastRow and nRows.
const dbTableDefinition* definitionOf(dbDatabase& db, const dbTableDescriptor& table) {
  return reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(table.tableId));
}

const dbRecordHeader* headerOf(dbDatabase& db, oid_t id) {
  return reinterpret_cast<const dbRecordHeader*>(engineOf(db).recordAddress(id));
}

dbFieldDescriptor* fieldOf(const dbTableDescriptor& table, const char* field) {
  dbFieldDescriptor* fd = table.findFieldByText(field);
  EXPECT_NE(fd, nullptr) << field;
  return fd;
}

}  // namespace

::testing::AssertionResult rowListConsistent(dbDatabase& db, const dbTableDescriptor& table, std::vector<oid_t>* rows) {
  engineOf(db).enterTransaction(false);
  const dbTableDefinition* def = definitionOf(db, table);
  std::vector<oid_t> seen;
  oid_t prev = 0;
  // A zero next link ends the walk, so an empty table gives no iterations and prev stays 0.
  for (oid_t id = def->firstRow; id != 0; id = headerOf(db, id)->next) {
    if (!isLiveRecordEntry(engineOf(db).indexEntry(id))) return ::testing::AssertionFailure() << "row " << id << " is not live";
    // The first row must have prev 0, and every later row must point back at the row visited just
    // before it.
    if (headerOf(db, id)->prev != prev) {
      return ::testing::AssertionFailure() << "row " << id << " has previous " << headerOf(db, id)->prev << ", expected "
                                           << prev;
    }
    seen.push_back(id);
    prev = id;
    // This stops a looped list. With nRows 3, a cycle fails when the fifth row is pushed instead
    // of spinning forever.
    if (seen.size() > def->nRows + 1) return ::testing::AssertionFailure() << "row list longer than nRows";
  }
  // After the loop prev is the last row visited, or 0 for an empty list, and it must match
  // lastRow.
  if (def->lastRow != prev) return ::testing::AssertionFailure() << "lastRow " << def->lastRow << ", walk ends at " << prev;
  if (seen.size() != def->nRows) {
    return ::testing::AssertionFailure() << "nRows " << def->nRows << ", walk found " << seen.size();
  }
  // rows is written only on success, so callers never get a partial walk.
  if (rows != nullptr) *rows = seen;
  return ::testing::AssertionSuccess();
}

std::vector<oid_t> rowsOf(dbDatabase& db, const dbTableDescriptor& table) {
  std::vector<oid_t> rows;
  // On failure the vector stays empty and the failure is recorded against the calling test.
  EXPECT_TRUE(rowListConsistent(db, table, &rows));
  return rows;
}

uint32_t rowCountOf(dbDatabase& db, const dbTableDescriptor& table) {
  engineOf(db).enterTransaction(false);
  return definitionOf(db, table)->nRows;
}

// The field slot holds a dbVarying: size is the element count and offs is relative to the record
// start. For size 3, 3 * sizeof(oid_t) bytes are copied from rec + offs. memcpy avoids unaligned
// reads.
std::vector<oid_t> storedArray(dbDatabase& db, oid_t id, const dbTableDescriptor& table, const char* field) {
  engineOf(db).enterTransaction(false);
  dbFieldDescriptor* fd = fieldOf(table, field);
  const char* rec = engineOf(db).recordAddress(id);
  dbVarying v;
  std::memcpy(&v, rec + fd->recordOffset, sizeof v);
  std::vector<oid_t> ids(v.size);
  if (v.size != 0) std::memcpy(ids.data(), rec + v.offs, v.size * sizeof(oid_t));
  return ids;
}

// Reads the raw oid stored in the field slot; 0 means a null reference.
oid_t storedReference(dbDatabase& db, oid_t id, const dbTableDescriptor& table, const char* field) {
  engineOf(db).enterTransaction(false);
  dbFieldDescriptor* fd = fieldOf(table, field);
  oid_t ref;
  std::memcpy(&ref, engineOf(db).recordAddress(id) + fd->recordOffset, sizeof ref);
  return ref;
}

// Visits the field's T-tree in ascending key order. The callback returns true to keep walking.
std::vector<oid_t> treeOrder(dbDatabase& db, const dbTableDescriptor& table, const char* field) {
  engineOf(db).enterTransaction(false);
  dbFieldDescriptor* fd = fieldOf(table, field);
  std::vector<oid_t> ids;
  treeWalkForward(engineOf(db), fd->tTree, [&](oid_t id) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

// key must point to a value laid out like the field: characters for a string field, an int32_t for
// money. Type, size, comparator and offset all come from the field descriptor, and only an
// inclusive low key is set.
std::vector<oid_t> hashLookup(dbDatabase& db, const dbTableDescriptor& table, const char* field, const void* key) {
  engineOf(db).enterTransaction(false);
  dbFieldDescriptor* fd = fieldOf(table, field);
  dbIndexSearch search;
  search.lowKey = key;
  search.lowKeyInclusive = true;
  search.keyType = fd->type;
  search.keySize = fd->recordSize;
  search.comparator = fd->rawCompare;
  search.fieldOffset = fd->recordOffset;
  std::vector<oid_t> ids;
  hashSearch(engineOf(db), fd->hashTable, search, [&](oid_t id) {
    ids.push_back(id);
    return true;
  }, {});
  return ids;
}

}  // namespace varnel::test
