// Select execution: whole-table mode, the reference shortcut, ordering by
// several keys, the ordered T-tree walk, row limits, FOLLOW BY traversal and
// parallel scans.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "execution/cursor_access.h"
#include "execution/select.h"
#include "execution/select_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {
namespace {

// One name holds bytes above 0x7F, so name ordering must compare bytes unsigned; seven entries
// make names repeat every seven rows.
const char* const names[] = {"delta", "alpha", "\xE9t\xE9", "charlie", "bravo", "zulu", "echo"};

eRow makeRow(int i) {
  eRow r;
  // 37 and the prime 101 share no factor, so rows 0 to 100 get each num from 0 to 100 exactly
  // once; row 3 gets 111 % 101 = 10.
  r.num = (i * 37) % 101;
  r.grp = i % 4;
  // Row 4 gives 2^40 - 4 and row 3 gives -3, so every third row after row 0 is negative, and for
  // the row counts used here no two rows share big.
  r.big = (int64_t{i % 3} << 40) - i;
  r.val = (i % 5) * 0.5;
  r.name = names[i % 7];
  r.key = i % 10;
  return r;
}

// Keeps each inserted row beside its id so expected answers are computed in C++ without the
// engine.
class SelectTest : public ::testing::Test {
 protected:
  // Inserts n rows; rows[i] and ids[i] describe row i.
  void fill(OpenDatabase& d, int n) {
    for (int i = 0; i < n; i++) {
      rows.push_back(makeRow(i));
      // rows and ids grow together, so index i names the same row in both.
      ids.push_back(insertInto(*d, rows.back()));
    }
  }
  // Row ids whose index satisfies pred, in row order.
  template <class P>
  std::vector<oid_t> where(P pred) {
    std::vector<oid_t> out;
    for (size_t i = 0; i < rows.size(); i++) {
      // Walks in insertion order, the order an unordered scan is expected to return.
      if (pred(rows[i])) out.push_back(ids[i]);
    }
    return out;
  }
  // Linear search mapping an id back to its row by its position in ids.
  const eRow& rowOf(oid_t id) { return rows[std::find(ids.begin(), ids.end(), id) - ids.begin()]; }

  OpenDatabase db;
  std::vector<eRow> rows;
  std::vector<oid_t> ids;
};

TEST_F(SelectTest, NoConditionNoOrderIsWholeTableMode) {
  fill(db, 5);
  varnelCursor<eRow> c(dbCursorForReading, db.get());
  dbQuery q("");
  // With neither condition nor order, select still counts all five rows but builds no id list.
  EXPECT_EQ(c.select(q), 5u);
  EXPECT_TRUE(dbCursorAccess::wholeTable(c));
  EXPECT_EQ(dbCursorAccess::selection(c).head, nullptr);
  EXPECT_EQ(selectIds<eRow>(*db, ""), ids);
}

TEST_F(SelectTest, ConditionScanKeepsRowOrder) {
  fill(db, 50);
  EXPECT_EQ(selectIds<eRow>(*db, "grp = 1 and val > 0.5"),
            where([](const eRow& r) { return r.grp == 1 && r.val > 0.5; }));
  EXPECT_EQ(selectIds<eRow>(*db, "name like '%a%' or big < 0"),
            where([](const eRow& r) { return std::string(r.name).find('a') != std::string::npos || r.big < 0; }));
  // grp is i % 4, so 7 never matches.
  EXPECT_TRUE(selectIds<eRow>(*db, "grp = 7").empty());
}

TEST_F(SelectTest, SeveralKeysAndDescending) {
  fill(db, 120);
  auto byKeys = [&](auto less) {
    std::vector<oid_t> expected = ids;
    // Stable sort over ids in insertion order leaves ties in row order.
    std::stable_sort(expected.begin(), expected.end(), [&](oid_t a, oid_t b) { return less(rowOf(a), rowOf(b)); });
    return expected;
  };
  // grp, then name descending (bytes unsigned: 0xE9 sorts after 'z'), then big.
  auto expected = byKeys([](const eRow& a, const eRow& b) {
    int na = std::strcmp(a.name, b.name), nb = 0;
    // For equal grp, -na is negative exactly when a's name is greater, so larger names come first;
    // equal names give 0 and fall through to big. Example: zulu against alpha makes strcmp
    // positive and puts zulu first.
    return std::make_tuple(a.grp, -na, a.big) < std::make_tuple(b.grp, nb, b.big);
  });
  std::vector<oid_t> got = selectIds<eRow>(*db, "order by grp, name desc, big");
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    const eRow& g = rowOf(got[i]);
    const eRow& e = rowOf(expected[i]);
    // Key values are compared instead of ids, so the check holds whichever order equal keys would
    // take.
    EXPECT_EQ(std::make_tuple(g.grp, std::string(g.name), g.big), std::make_tuple(e.grp, std::string(e.name), e.big))
        << "position " << i;
  }
  // Keys that identify each row give exactly one order.
  EXPECT_EQ(selectIds<eRow>(*db, "grp >= 2 order by val desc, big desc"),
            [&] {
              auto all = byKeys([](const eRow& a, const eRow& b) {
                // Negating both keys turns ascending tuple order into descending; big differs on
                // every row, so no two rows tie.
                return std::make_tuple(-a.val, -a.big) < std::make_tuple(-b.val, -b.big);
              });
              std::vector<oid_t> out;
              for (oid_t id : all) {
                // Filtering after the sort keeps the sorted order.
                if (rowOf(id).grp >= 2) out.push_back(id);
              }
              return out;
            }());
}

TEST_F(SelectTest, OrderByTreeKeyWalksTheTree) {
  // 101 rows make num a permutation of 0 to 100, so neighbours must be strictly increasing.
  fill(db, 101);
  std::vector<oid_t> asc = selectIds<eRow>(*db, "order by num");
  ASSERT_EQ(asc.size(), 101u);
  for (size_t i = 1; i < asc.size(); i++) EXPECT_LT(rowOf(asc[i - 1]).num, rowOf(asc[i]).num);
  std::vector<oid_t> desc = selectIds<eRow>(*db, "grp = 2 order by num desc");
  EXPECT_EQ(desc.size(), where([](const eRow& r) { return r.grp == 2; }).size());
  // The grp = 2 rows keep distinct num values, so descending order is strict too.
  for (size_t i = 1; i < desc.size(); i++) EXPECT_GT(rowOf(desc[i - 1]).num, rowOf(desc[i]).num);
  // With a limit the first rows in key order are chosen, not the first scanned.
  std::vector<oid_t> three = selectIds<eRow>(*db, "order by num", 3);
  EXPECT_EQ(three, std::vector<oid_t>(asc.begin(), asc.begin() + 3));
}

TEST_F(SelectTest, MaxRowsStopsAtTheLimit) {
  fill(db, 40);
  auto matches = where([](const eRow& r) { return r.grp != 0; });
  // Without ORDER BY a limit keeps the first matches in row order.
  EXPECT_EQ(selectIds<eRow>(*db, "grp <> 0", 3), std::vector<oid_t>(matches.begin(), matches.begin() + 3));
  EXPECT_EQ(selectIds<eRow>(*db, "grp <> 0", 1), std::vector<oid_t>(matches.begin(), matches.begin() + 1));
  // A limit with ORDER BY sorts the rows it gathered.
  auto got = selectIds<eRow>(*db, "grp <> 0 order by big desc", 3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<oid_t> first3(matches.begin(), matches.begin() + 3);
  // Rows 1, 2 and 3 are the first matches; their big values 2^40 - 1, 2^41 - 2 and -3 differ, so
  // the unstable std::sort has one answer: rows 2, 1, 3.
  std::sort(first3.begin(), first3.end(), [&](oid_t a, oid_t b) { return rowOf(a).big > rowOf(b).big; });
  EXPECT_EQ(got, first3);
}

TEST_F(SelectTest, CurrentEqualsReferenceSelectsThatRecord) {
  fill(db, 10);
  dbReference<eRow> target(ids[6]);
  dbQuery q;
  // The test relies on q reading target each time it runs: the later assignments to target change
  // the answer without rebuilding q.
  q = "current =", target;
  varnelCursor<eRow> c(dbCursorForReading, db.get());
  EXPECT_EQ(c.select(q), 1u);
  EXPECT_EQ(c.getOid(), ids[6]);
  EXPECT_EQ(c->num, rows[6].num);
  dbQuery mirrored;
  // The empty first piece lets the reference stand first, checking the mirrored comparison.
  mirrored = "", target, "= current";
  EXPECT_EQ(selectIds<eRow>(*db, mirrored), std::vector<oid_t>{ids[6]});
  target = dbReference<eRow>();
  // A null reference matches no record.
  EXPECT_TRUE(selectIds<eRow>(*db, q).empty());
  target = dbReference<eRow>(0x7fffff00);
  // An id naming none of the inserted rows also yields nothing.
  EXPECT_TRUE(selectIds<eRow>(*db, q).empty());
}

TEST_F(SelectTest, ParameterChangesWithoutRecompiling) {
  fill(db, 30);
  int32_t g = 1;
  dbQuery q;
  q = "grp =", g, "order by num";
  EXPECT_EQ(selectIds<eRow>(*db, q).size(), where([](const eRow& r) { return r.grp == 1; }).size());
  // Remembered so the next select can show that the same compiled tree is reused.
  dbExprNode* compiled = q.condition;
  g = 3;
  auto got = selectIds<eRow>(*db, q);
  // Same tree, new answer: g is read at each select.
  EXPECT_EQ(q.condition, compiled);
  EXPECT_EQ(got.size(), where([](const eRow& r) { return r.grp == 3; }).size());
  for (oid_t id : got) EXPECT_EQ(rowOf(id).grp, 3);
}

TEST_F(SelectTest, ErrorsLeaveTheCursorEmpty) {
  fill(db, 20);
  // The division fails on the rows of group 0 only; nothing is kept.
  EXPECT_TRUE(selectIds<eRow>(*db, "10 / grp > 1").empty());
  // Five of the twenty rows (0, 4, 8, 12, 16) have grp 0, yet exactly one error is recorded.
  ASSERT_EQ(db->errors.size(), 1u);
  EXPECT_EQ(db->errors[0].kind, ErrArithmetic);
  EXPECT_EQ(db->errors[0].message, "Division by zero");
  // Cleared so the next count starts at zero.
  db->errors.clear();
  EXPECT_TRUE(selectIds<eRow>(*db, "nosuchfield = 1").empty());
  ASSERT_EQ(db->errors.size(), 1u);
  // A compile error goes through the same reportError as an evaluation error.
  EXPECT_EQ(db->errors[0].kind, ErrQuerySyntax);
  EXPECT_EQ(db->errors[0].message, "Field not found");
}

// ---- FOLLOW BY ---------------------------------------------------------------

class FollowTest : public ::testing::Test {
 protected:
  // Nodes 1..n linked in a ring by `next`.
  void ring(int n) {
    for (int i = 1; i <= n; i++) {
      eNode node;
      node.n = i;
      ids.push_back(insertInto(*db, node));
    }
    // A second pass because every node's id must exist before a next can point at it; (i + 1) % n
    // closes the ring, with the last node pointing to the first.
    for (int i = 0; i < n; i++) setNext(i, ids[(i + 1) % n]);
  }
  void setNext(int i, oid_t next) {
    varnelCursor<eNode> c(dbCursorForUpdate, db.get());
    // Positions an updating cursor on the record, changes the field in place and writes it back
    // with update.
    c.positionAt(dbReference<eNode>(ids[i]));
    c->next = dbReference<eNode>(next);
    c.update();
  }
  void setLinks(int i, std::initializer_list<int> targets) {
    varnelCursor<eNode> c(dbCursorForUpdate, db.get());
    c.positionAt(dbReference<eNode>(ids[i]));
    dbArray<dbReference<eNode>> links;
    // A negative target stores id 0 in the array instead of a node's id.
    for (int t : targets) links.append(dbReference<eNode>(t < 0 ? 0 : ids[t]));
    c->links = links;
    c.update();
  }
  std::vector<int> numbers(const std::vector<oid_t>& got) {
    std::vector<int> out;
    // Position in ids plus one equals the n given in ring, so results read as node numbers.
    for (oid_t id : got) out.push_back(static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()) + 1);
    return out;
  }

  OpenDatabase db;
  std::vector<oid_t> ids;
};

TEST_F(FollowTest, CycleIsVisitedOnce) {
  ring(5);
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from first follow by next")), (std::vector<int>{1, 2, 3, 4, 5}));
  // last is node 5, whose next wraps to node 1.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from last follow by next")), (std::vector<int>{5, 1, 2, 3, 4}));
  // Nodes 1 and 2 fail the condition but are still followed, so 3, 4 and 5 are reached.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "n > 2 start from first follow by next")), (std::vector<int>{3, 4, 5}));
  // ORDER BY reorders the visited nodes afterwards.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from first follow by next order by n desc")),
            (std::vector<int>{5, 4, 3, 2, 1}));
  // Without FOLLOW BY only the start is examined.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from first")), (std::vector<int>{1}));
}

TEST_F(FollowTest, SmallLimitsStayFinite) {
  ring(4);
  // Below two rows the cursor keeps no visited set of its own.
  EXPECT_TRUE(selectIds<eNode>(*db, "n > 10 start from first follow by next", 1).empty());
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "n > 2 start from first follow by next", 1)), (std::vector<int>{3}));
  // A limit of 0 with two follow fields must also end.
  EXPECT_TRUE(selectIds<eNode>(*db, "n > 10 start from first follow by next, links", 0).empty());
  // The walk stops once two rows are kept.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from first follow by next", 2)), (std::vector<int>{1, 2}));
}

TEST_F(FollowTest, DepthFirstAlongArraysAndReferences) {
  ring(6);
  // Sets every next to id 0, so only the links below and node 4's next to node 6 remain.
  for (int i = 0; i < 6; i++) setNext(i, 0);
  // Graph: 1 links to 2 and 3, 2 links to 4, id 0 and 4 again, and 3 links to 5 and back to 1.
  setLinks(0, {1, 2});
  setLinks(1, {3, -1, 3});
  // Following links alone gives 1, then 2 on top, then 4 (its repeat and id 0 skipped), then 3 and
  // 5; 1 is not revisited.
  setLinks(2, {4, 0});
  setNext(3, ids[5]);
  // Array elements in order (the first on top), each record once.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from first follow by links")), (std::vector<int>{1, 2, 4, 3, 5}));
  // The last FOLLOW BY field of the text is followed first.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from first follow by links, next")),
            (std::vector<int>{1, 2, 4, 6, 3, 5}));
  // No node has both next and links set, so either field order gives 1, 2, 4, 6, 3, 5: node 4's
  // next reaches 6 before 3 is taken.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, "start from first follow by next, links")),
            (std::vector<int>{1, 2, 4, 6, 3, 5}));

  dbArray<dbReference<eNode>> start;
  start.append(dbReference<eNode>(ids[4]));
  start.append(dbReference<eNode>());
  start.append(dbReference<eNode>(ids[3]));
  dbQuery fromArray;
  fromArray = "start from", start, "follow by next";
  // Array start: 5 first, whose next is id 0; the null entry is skipped; 4 then leads to 6.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, fromArray)), (std::vector<int>{5, 4, 6}));
  dbArray<dbReference<eNode>>* pointer = &start;
  dbQuery fromPointer;
  // The pointer is read when the query runs, so nulling it below leaves no start.
  fromPointer = "start from", pointer, "follow by next";
  EXPECT_EQ(numbers(selectIds<eNode>(*db, fromPointer)), (std::vector<int>{5, 4, 6}));
  pointer = nullptr;
  EXPECT_TRUE(selectIds<eNode>(*db, fromPointer).empty());
  dbReference<eNode> one(ids[2]);
  dbQuery fromReference;
  fromReference = "start from", one, "follow by links";
  // From 3: its links 5 and 1, then 1's link 2 and 2's link 4; 3 is already visited.
  EXPECT_EQ(numbers(selectIds<eNode>(*db, fromReference)), (std::vector<int>{3, 5, 1, 2, 4}));
}

// ---- parallel scans ------------------------------------------------------------

class ParallelScanTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ParallelScanTest, SameResultAsOneThread) {
  const unsigned threads = GetParam();
  // Two databases with identical rows, one scanned by a single thread and one by several.
  OpenDatabase single(1), parallel(threads);
  std::vector<oid_t> singleIds, parallelIds;
  const int n = 2500;
  for (int i = 0; i < n; i++) {
    eRow r = makeRow(i);
    r.val = i * 0.25;  // unique, so every ORDER BY below has one answer
    singleIds.push_back(insertInto(*single, r));
    parallelIds.push_back(insertInto(*parallel, r));
  }
  auto position = [](const std::vector<oid_t>& all, const std::vector<oid_t>& got) {
    std::vector<size_t> out;
    // Position of each id in insertion order, comparable across the two databases.
    for (oid_t id : got) out.push_back(std::find(all.begin(), all.end(), id) - all.begin());
    return out;
  };
  // Without ORDER BY the workers' results follow each other: worker 0 took
  // rows 0, n, 2n..., worker 1 rows 1, n + 1, ...
  {
    auto one = position(singleIds, selectIds<eRow>(*single, "grp <> 1 and name <> 'echo'"));
    auto many = position(parallelIds, selectIds<eRow>(*parallel, "grp <> 1 and name <> 'echo'"));
    std::vector<size_t> expected;
    for (unsigned w = 0; w < threads; w++) {
      for (size_t p : one) {
        // Regroups the single-thread positions by p % threads, worker 0's first.
        if (p % threads == w) expected.push_back(p);
      }
    }
    EXPECT_EQ(many, expected);
    // 1607 of the 2500 rows match, so the interleaving check cannot pass trivially.
    EXPECT_GT(many.size(), 1000u);
  }
  for (const char* text : {"grp <> 1 order by val desc", "order by name, val", "big > 0 order by grp desc, val",
                           "val < 100 or name = 'zulu' order by big, val desc"}) {
    auto one = position(singleIds, selectIds<eRow>(*single, text));
    auto many = position(parallelIds, selectIds<eRow>(*parallel, text));
    // val is unique, so each of these orders has one answer and the positions must match exactly.
    EXPECT_EQ(many, one) << text;
  }
  // A limit turns the parallel scan off: the first matches in row order.
  auto limited = position(parallelIds, selectIds<eRow>(*parallel, "grp = 2", 5));
  // grp is 2 on rows 2, 6, 10 and on, so the first five are rows 2 to 18.
  EXPECT_EQ(limited, (std::vector<size_t>{2, 6, 10, 14, 18}));
  // An error in any worker ends the select empty, reported once.
  EXPECT_TRUE(selectIds<eRow>(*parallel, "1000 / (key - 9) <> 7").empty());
  ASSERT_EQ(parallel->errors.size(), 1u);
  EXPECT_EQ(parallel->errors[0].message, "Division by zero");
}

// Runs the comparison with 2 and with 4 worker threads.
INSTANTIATE_TEST_SUITE_P(Threads, ParallelScanTest, ::testing::Values(2u, 4u));

// ---- sorting directly --------------------------------------------------------

TEST(SortSelectionTest, HeapSortAcrossSegmentsMatchesAReferenceOrder) {
  OpenDatabase db;
  std::vector<oid_t> ids;
  // More than two full segments, so the sort must cross segment boundaries.
  const int n = 2 * static_cast<int>(dbSelection::segmentCapacity) + 77;
  // Row i gets the values of makeRow(i * 7919 % n), so insertion order differs from the keys'
  // order.
  for (int i = 0; i < n; i++) ids.push_back(insertInto(*db, makeRow(i * 7919 % n)));
  dbQuery q("order by grp desc, big");
  varnelCursor<eRow> cursor(dbCursorForReading, db.get());
  // Selecting compiles q and fills the sortKeys used below.
  ASSERT_GT(cursor.select(q), 0u);
  ASSERT_TRUE(q.isCompiled());
  dbSelection sel;
  // A fresh selection holding every id, sorted by sortSelection directly instead of by the cursor.
  for (oid_t id : ids) sel.add(id);
  sortSelection(engineOf(*db), sel, q.sortKeys);
  std::vector<oid_t> got;
  // Segments chain through next; used counts the ids each one holds.
  for (auto* s = sel.head; s != nullptr; s = s->next) got.insert(got.end(), s->ids, s->ids + s->used);
  ASSERT_EQ(got.size(), ids.size());
  for (size_t i = 1; i < got.size(); i++) {
    // Every neighbouring pair must compare less than or equal under the sort keys.
    EXPECT_LE(compareRecords(engineOf(*db).recordAddress(got[i - 1]), engineOf(*db).recordAddress(got[i]), q.sortKeys), 0) << i;
  }
  std::vector<oid_t> sortedGot = got, sortedIds = ids;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedIds.begin(), sortedIds.end());
  // Equal sorted lists show that no id was lost or duplicated.
  EXPECT_EQ(sortedGot, sortedIds);
}

}  // namespace
}  // namespace varnel::test
