// Parallel scans split the walk of the row list between threads; whatever
// the shape of the list (ids far apart, holes left by removals, ids reused
// out of order, odd and tiny row counts) the answer must be the one the
// plain split defines: row number r belongs to worker r mod n, without
// ORDER BY the workers' matches follow each other in worker order, and with
// ORDER BY the single-threaded order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "execution/cursor_access.h"
#include "execution/fast_condition.h"
#include "execution/select.h"
#include "execution/select_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"

namespace varnel::test {
namespace {

const char* const names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};

eRow rowFor(int i) {
  eRow r;
  r.num = (i * 37) % 101;
  r.grp = i % 4;
  r.big = (int64_t{i % 3} << 40) - i;
  r.val = i * 0.25;  // unique: an ORDER BY on it has one answer
  r.name = names[(i * 5) % 7];
  r.key = i % 10;
  return r;
}

// The row list as stored, followed link by link.
std::vector<oid_t> rowList(dbDatabase& db) {
  std::vector<oid_t> ids;
  const dbTableDefinition* def = tableDefinitionOf(engineOf(db), tableIn(db, &eRow::dbDescriptor));
  for (oid_t id = def->firstRow; id != 0; id = nextRowOf(engineOf(db), id)) ids.push_back(id);
  return ids;
}

// What n workers of the plain split return without ORDER BY.
std::vector<oid_t> splitOrder(const std::vector<oid_t>& rows, const std::vector<oid_t>& single, unsigned n) {
  std::map<oid_t, size_t> number;
  for (size_t i = 0; i < rows.size(); i++) number[rows[i]] = i;
  std::vector<oid_t> out;
  for (unsigned w = 0; w < n; w++) {
    for (oid_t id : single) {
      if (number.at(id) % n == w) out.push_back(id);
    }
  }
  return out;
}

void removeRow(dbDatabase& db, oid_t id) { removeRecord(engineOf(db), tableIn(db, &eRow::dbDescriptor), id); }

// Each shape is made the same way in every database, so ids agree.
using Shape = std::function<void(dbDatabase&)>;

struct ShapeCase {
  const char* name;
  Shape make;
};

void insertRows(dbDatabase& db, int from, int to) {
  for (int i = from; i < to; i++) insertInto(db, rowFor(i));
}

const ShapeCase shapes[] = {
    {"exactly 1000 rows", [](dbDatabase& db) { insertRows(db, 0, 1000); }},
    {"an odd count", [](dbDatabase& db) { insertRows(db, 0, 1001); }},
    {"rows after removals, ids reused at the end",
     [](dbDatabase& db) {
       insertRows(db, 0, 3000);
       db.commit();
       std::vector<oid_t> rows = rowList(db);
       engineOf(db).enterTransaction(true);
       removeRow(db, rows.front());
       removeRow(db, rows.back());
       for (size_t i = 1; i + 1 < rows.size(); i++) {
         if (i % 3 == 0 || (i >= 1200 && i < 1500)) removeRow(db, rows[i]);
       }
       db.commit();
       insertRows(db, 3000, 3400);  // the freed ids come back, at the end of the list
     }},
    {"rows far apart in id space",
     [](dbDatabase& db) {
       for (int i = 0; i < 1300; i++) {
         insertInto(db, rowFor(i));
         const int gap = i == 650 ? 5000 : (i * 7) % 41;
         for (int g = 0; g < gap; g++) insertInto(db, eNode{});
       }
     }},
};

const char* const unordered[] = {
    "grp <> 1 and name <> 'echo'",  // the specialised evaluator
    "name like '%a%' or big < 0",   // the general one
    "num + 1 = 18",                 // few matches, no index
    "val >= 0",                     // every row
};

// A unique ORDER BY has one answer: the single thread's.
const char* const ordered[] = {
    "grp <> 1 order by val desc",
    "order by name, val",
    "big > 0 order by grp desc, val",
    "name like '%o%' order by big, val desc",
};

TEST(ParallelScanShapes, SameAnswerAsTheSplitDefines) {
  for (const ShapeCase& shape : shapes) {
    OpenDatabase single(1);
    shape.make(*single);
    const std::vector<oid_t> rows = rowList(*single);
    ASSERT_GE(rows.size(), 1000u) << shape.name;
    for (unsigned threads : {2u, 3u, 4u}) {
      OpenDatabase parallel(threads);
      shape.make(*parallel);
      ASSERT_EQ(rowList(*parallel), rows) << shape.name;
      for (const char* text : unordered) {
        dbQuery one(text), many(text);
        auto expected = splitOrder(rows, selectIds<eRow>(*single, one), threads);
        varnelCursor<eRow> cursor(dbCursorForReading, parallel.get());
        cursor.select(many);
        EXPECT_EQ(cursor.getPlan(), "parallel scan over " + std::to_string(threads) + " threads");
        EXPECT_EQ(selectIds<eRow>(*parallel, many), expected) << shape.name << ": " << text << ", " << threads;
      }
      for (const char* text : ordered) {
        EXPECT_EQ(selectIds<eRow>(*parallel, text), selectIds<eRow>(*single, text))
            << shape.name << ": " << text << ", " << threads;
      }
      // Ties: the same rows, in key order.
      auto tied = selectIds<eRow>(*parallel, "val < 600 order by grp");
      auto tiedOne = selectIds<eRow>(*single, "val < 600 order by grp");
      auto sortedCopy = tied;
      std::sort(sortedCopy.begin(), sortedCopy.end());
      std::sort(tiedOne.begin(), tiedOne.end());
      EXPECT_EQ(sortedCopy, tiedOne) << shape.name << ", " << threads;
      varnelCursor<eRow> cursor(dbCursorForReading, parallel.get());
      dbQuery q("val < 600 order by grp");
      int32_t last = -1;
      for (bool more = cursor.select(q) != 0; more; more = cursor.next() != nullptr) {
        EXPECT_LE(last, cursor->grp) << shape.name << ", " << threads;
        last = cursor->grp;
      }
      EXPECT_TRUE(parallel->errors.empty()) << shape.name;
    }
  }
}

// Tables too small for the select to split, handed to the split directly:
// no rows, one row, two and three (fewer rows than workers).
TEST(ParallelScanShapes, TinyTablesSplitDirectly) {
  for (int count : {0, 1, 2, 3, 5}) {
    OpenDatabase db(1);
    insertRows(*db, 0, count);
    const std::vector<oid_t> rows = rowList(*db);
    ASSERT_EQ(rows.size(), static_cast<size_t>(count));
    for (unsigned threads : {1u, 2u, 3u, 4u}) {
      for (const char* text : {"val >= 0", "grp <> 1", "order by val desc"}) {
        dbQuery q(text);
        dbTableDescriptor* table = tableIn(*db, &eRow::dbDescriptor);
        ASSERT_TRUE(dbCompiler::forThread(*db).ensureCompiled(table, q));
        varnelCursor<eRow> cursor(table, dbCursorForReading, db.get());
        ASSERT_TRUE(engineOf(*db).enterTransaction(false));
        parallelScan(engineOf(*db), cursor, q.condition, q.sortKeys, threads);
        std::vector<oid_t> got;
        for (auto* seg = dbCursorAccess::selection(cursor).head; seg != nullptr; seg = seg->next) {
          got.insert(got.end(), seg->ids, seg->ids + seg->used);
        }
        EXPECT_EQ(got.size(), cursor.rowCount());
        dbQuery serial(text);
        auto one = selectIds<eRow>(*db, serial);
        auto expected = q.sortKeys != nullptr ? one : splitOrder(rows, one, threads);
        EXPECT_EQ(got, expected) << count << " rows, " << text << ", " << threads;
      }
    }
  }
}

// The walkers meet wherever they got to; the meeting is trusted only when
// it closes the list. A stored row count that disagrees with the list (as
// an uncommitted change can leave it) must still give the split of the
// list as linked, never rows twice or missed.
TEST(ParallelScanShapes, RowCountThatDisagreesWithTheList) {
  OpenDatabase db(1);
  insertRows(*db, 0, 3000);
  const std::vector<oid_t> rows = rowList(*db);
  dbTableDescriptor* table = tableIn(*db, &eRow::dbDescriptor);
  for (int64_t stored : {int64_t{1}, int64_t{1000}, int64_t{2999}, int64_t{3001}, int64_t{5000}}) {
    ASSERT_TRUE(engineOf(*db).enterTransaction(true));
    const uint32_t size = reinterpret_cast<const dbRecordHeader*>(engineOf(*db).recordAddress(table->tableId))->size;
    auto* def = reinterpret_cast<dbTableDefinition*>(engineOf(*db).writableRecord(table->tableId, size));
    def->nRows = static_cast<uint32_t>(stored);
    for (unsigned threads : {2u, 3u}) {
      for (const char* text : {"val >= 0", "num + 1 = 18", "grp <> 1 order by val desc"}) {
        dbQuery q(text);
        ASSERT_TRUE(dbCompiler::forThread(*db).ensureCompiled(table, q));
        varnelCursor<eRow> cursor(table, dbCursorForReading, db.get());
        parallelScan(engineOf(*db), cursor, q.condition, q.sortKeys, threads);
        std::vector<oid_t> got;
        for (auto* seg = dbCursorAccess::selection(cursor).head; seg != nullptr; seg = seg->next) {
          got.insert(got.end(), seg->ids, seg->ids + seg->used);
        }
        // The single-threaded answer walks the list as linked.
        std::vector<oid_t> one;
        dbRowTester matches(engineOf(*db), q.condition, tableDefinitionOf(engineOf(*db), table), &cursor);
        for (oid_t id : rows) {
          if (matches(id)) one.push_back(id);
        }
        if (q.sortKeys != nullptr) {
          std::sort(one.begin(), one.end(), [&](oid_t a, oid_t b) {
            return compareRecords(engineOf(*db).recordAddress(a), engineOf(*db).recordAddress(b), q.sortKeys) < 0;
          });
        }
        auto expected = q.sortKeys != nullptr ? one : splitOrder(rows, one, threads);
        EXPECT_EQ(got, expected) << "stored count " << stored << ", " << text << ", " << threads;
      }
    }
    def->nRows = static_cast<uint32_t>(rows.size());
  }
  EXPECT_TRUE(db->errors.empty());
}

}  // namespace
}  // namespace varnel::test
