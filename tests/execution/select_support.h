// Classes, a database and helpers of the evaluator and select tests. The
// classes are usable by any database (each opened database works on its own
// clone of their descriptors), so a test can open databases with different
// scan thread counts side by side.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/every_kind.h"
#include "common/test_util.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/database.h"
#include "varnel/query.h"
#include "varnel/short_names.h"
#include "execution/records.h"
#include "storage/engine_access.h"

namespace varnel::test {

// Records every reported error and returns, so evaluation errors end the
// select instead of the process.
class EvalDatabase : public varnelDatabase {
 public:
  using varnelDatabase::varnelDatabase;
  void reportError(int kind, const char* message, int argument) override;
  struct Error {
    int kind;
    std::string message;
    int argument;
  };
  std::vector<Error> errors;
};

// A date-like structure whose methods queries can call.
struct eStamp {
  int32_t seconds = 0;
  int32_t minutes() const { return seconds / 60; }
  bool even() const { return seconds % 2 == 0; }
  TYPE_DESCRIPTOR(FIELD(seconds), METHOD(minutes), METHOD(even));
};

// One field of every kind the evaluator reads.
struct eItem : EveryScalarKind {
  const char* s = "";
  dbReference<eItem> ref;
  eStamp when;
  dbArray<int32_t> ints;
  dbArray<int8_t> bytes;
  dbArray<int16_t> shorts;
  dbArray<int64_t> longs;
  dbArray<float> floats;
  dbArray<double> reals;
  dbArray<bool> flags;
  dbArray<const char*> words;
  dbArray<dbReference<eItem>> refs;
  char raw[8] = {};
  int64_t doubled() const { return i8 * 2; }
  const char* name() const { return s; }
  double half() const { return r8 / 2; }
  TYPE_DESCRIPTOR(EVERY_SCALAR_KIND(0), FIELD(s), FIELD(ref),
                  FIELD(when), FIELD(ints), FIELD(bytes), FIELD(shorts), FIELD(longs), FIELD(floats), FIELD(reals),
                  FIELD(flags), FIELD(words), FIELD(refs), RAWFIELD(raw), METHOD(doubled), METHOD(name),
                  METHOD(half));
};

// Rows for ordering and scans; `num` has a T-tree, `key` a hash index.
struct eRow {
  int32_t num = 0;
  int32_t grp = 0;
  int64_t big = 0;
  double val = 0;
  const char* name = "";
  int32_t key = 0;
  TYPE_DESCRIPTOR(KEY(num, IndexTree), FIELD(grp), FIELD(big), FIELD(val), FIELD(name), KEY(key, IndexHash));
};

// A graph for START FROM ... FOLLOW BY.
struct eNode {
  int32_t n = 0;
  dbReference<eNode> next;
  dbArray<dbReference<eNode>> links;
  TYPE_DESCRIPTOR(FIELD(n), FIELD(next), FIELD(links));
};

// A database opened on a fresh file; closed at destruction.
class OpenDatabase {
 public:
  explicit OpenDatabase(uint32_t scanThreads = 1);
  ~OpenDatabase();
  EvalDatabase& operator*() { return *db; }
  EvalDatabase* operator->() { return db.get(); }
  EvalDatabase* get() { return db.get(); }

 private:
  TempDir dir;
  std::unique_ptr<EvalDatabase> db;
};

// This database's copy of T's descriptor.
dbTableDescriptor* tableIn(dbDatabase& db, dbTableDescriptor* described);

template <class T>
oid_t insertInto(dbDatabase& db, const T& object) {
  return insertRecord(engineOf(db), tableIn(db, &T::dbDescriptor), &object);
}

// Runs the query and returns the selected ids in cursor order.
template <class T>
std::vector<oid_t> selectIds(dbDatabase& db, dbQuery& query, uint32_t maxRows = dbAnyCursor::defaultMaxRows) {
  varnelCursor<T> cursor(dbCursorForReading, &db);
  cursor.setMaxRows(maxRows);
  std::vector<oid_t> ids;
  if (cursor.select(query) == 0) return ids;
  do {
    ids.push_back(cursor.getOid());
  } while (cursor.next() != nullptr);
  return ids;
}

template <class T>
std::vector<oid_t> selectIds(dbDatabase& db, const char* text, uint32_t maxRows = dbAnyCursor::defaultMaxRows) {
  dbQuery q(text);
  return selectIds<T>(db, q, maxRows);
}

}  // namespace varnel::test
