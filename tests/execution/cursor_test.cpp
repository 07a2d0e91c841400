// Cursors: selections and their segments, navigation in both modes,
// removal through a cursor, refresh and reset.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/cursor_access.h"
#include "execution/records_support.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"
#include "varnel/query.h"

namespace varnel::test {
namespace {

using Ids = std::vector<oid_t>;

class Cursors : public RecordsFixture {
 protected:
  // Buyers named n0, n1, ... with money = their number.
  Ids makeBuyers(int count, int from = 0) {
    // Ids come back in insertion order, so `ids[i]` is the buyer named "n<i>" with money i, and
    // later tests check names and money against positions.
    Ids ids;
    std::vector<std::string> names;
    for (int i = from; i < from + count; i++) {
      std::string name = "n" + std::to_string(i);
      tBuyer b;
      b.name = name.c_str();
      b.money = i;
      ids.push_back(add(b));
    }
    return ids;
  }

  // What a select by query leaves: the given ids in selection mode.
  static void selectIds(dbAnyCursor& cursor, const Ids& ids) {
    // Resets first so an earlier selection is dropped before the new one is built. The duplicate
    // test relies on this: after a reset, no visited set is prepared, so repeated ids are kept.
    // The transaction is opened for update only when the cursor itself is an update cursor.
    cursor.reset();
    ASSERT_TRUE(engineOf(*cursor.getDatabase()).enterTransaction(cursor.getType() == dbCursorForUpdate));
    cursor.linkToThread();
    // Ids go in one by one through addToSelection, the same path a query's producer uses, so
    // segment filling and row counting behave as they would after a real select.
    for (oid_t id : ids) cursor.addToSelection(id);
  }

  // Walks the cursor from its first record to the end.
  static Ids forward(dbAnyCursor& cursor) {
    Ids ids;
    // On an empty cursor `first()` fails and the result is empty. The do/while records the first
    // record before the first `next()`.
    if (!cursor.first()) return ids;
    do ids.push_back(cursor.getOid());
    while (cursor.next());
    return ids;
  }
  // Mirrors `forward` from the last record through `prev()`, so on a sound cursor the result is
  // `forward` reversed.
  static Ids backward(dbAnyCursor& cursor) {
    Ids ids;
    if (!cursor.last()) return ids;
    do ids.push_back(cursor.getOid());
    while (cursor.prev());
    return ids;
  }
  // Counts segments by following the `next` links from `head`; an empty selection gives 0.
  static uint32_t segments(const dbSelection& s) {
    uint32_t n = 0;
    for (auto* seg = s.head; seg != nullptr; seg = seg->next) n++;
    return n;
  }
};

// Takes its argument by value, so the caller's vector stays in its original order.
Ids reversed(Ids ids) {
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// ---- selections ----------------------------------------------------------------

TEST_F(Cursors, TheSegmentBoundaryIsCrossedBothWays) {
  // 2100 ids fill segments of 1024: two full ones and a tail of 2100 - 2048 = 52, hence three
  // segments.
  Ids ids = makeBuyers(2100);
  varnelCursor<tBuyer> cursor;
  selectIds(cursor, ids);
  EXPECT_EQ(cursor.rowCount(), 2100u);
  EXPECT_EQ(segments(dbCursorAccess::selection(cursor)), 3u);
  EXPECT_EQ(dbCursorAccess::selection(cursor).head->used, 1024u);
  EXPECT_EQ(dbCursorAccess::selection(cursor).tail->used, 2100u - 2048u);
  EXPECT_EQ(forward(cursor), ids);
  EXPECT_EQ(backward(cursor), reversed(ids));

  // From the last id of the first segment to the first of the second.
  ASSERT_TRUE(cursor.seek(1023));
  EXPECT_STREQ(cursor->name, "n1023");
  const tBuyer* b = cursor.next();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "n1024");
  // After crossing, the cursor stands in the second segment at offset 0, and its position is 1024
  // * 1 + 0 = 1024.
  EXPECT_EQ(dbCursorAccess::selection(cursor).current, dbCursorAccess::selection(cursor).head->next);
  EXPECT_EQ(dbCursorAccess::selection(cursor).offset, 0u);
  EXPECT_EQ(cursor.getPosition(), 1024u);
  b = cursor.prev();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "n1023");
  EXPECT_EQ(cursor.getPosition(), 1023u);

  ASSERT_TRUE(cursor.first());
  EXPECT_TRUE(cursor.isFirst());
  EXPECT_FALSE(cursor.isLast());
  ASSERT_TRUE(cursor.last());
  EXPECT_TRUE(cursor.isLast());
  EXPECT_EQ(cursor.getPosition(), 2099u);
  // At the last of 2100 rows (position 2099), `next()` has nowhere to go and returns null.
  EXPECT_EQ(cursor.next(), nullptr);
  EXPECT_EQ(cursor.getOid(), ids.back()) << "a failed move leaves the cursor where it was";
}

TEST_F(Cursors, SeekIntoTheThirdSegmentAndGoOn) {
  Ids ids = makeBuyers(2100);
  varnelCursor<tBuyer> cursor;
  selectIds(cursor, ids);
  // Position 2050 lies in the third segment, at offset 2050 - 2048 = 2.
  const tBuyer* b = cursor.seek(2050);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "n2050");
  EXPECT_EQ(cursor.getPosition(), 2050u);
  b = cursor.next();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "n2051");
  EXPECT_EQ(cursor.getPosition(), 2051u);
  // Valid positions are 0..2099, so 2100 is one past the end. The failed seek leaves the cursor on
  // n2051.
  EXPECT_EQ(cursor.seek(2100), nullptr);
  EXPECT_STREQ(cursor->name, "n2051");

  // Whole-table mode walks there from the current position.
  EXPECT_EQ(cursor.select(), 2100u);
  b = cursor.seek(1500);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "n1500");
  b = cursor.seek(20);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "n20");
  EXPECT_EQ(cursor.getPosition(), 20u);
  EXPECT_EQ(cursor.seek(5000), nullptr);
}

TEST_F(Cursors, LimitsDuplicatesAndEmptySelections) {
  Ids ids = makeBuyers(4);
  varnelCursor<tBuyer> cursor;
  // With nothing selected, the untyped `first()` reports false and the typed one returns null.
  selectIds(cursor, {});
  EXPECT_FALSE(cursor.dbAnyCursor::first()) << "empty selection, no current record";
  EXPECT_EQ(cursor.first(), nullptr);

  // With a one-row limit, `prepareVisitedSet` does not turn on duplicate skipping. The first add
  // stores ids[0] but returns false because it filled the only slot; the second is rejected
  // outright.
  cursor.setMaxRows(1);
  selectIds(cursor, {});
  cursor.prepareVisitedSet();
  EXPECT_FALSE(dbCursorAccess::skipDuplicates(cursor)) << "no visited set below two rows";
  EXPECT_FALSE(cursor.addToSelection(ids[0])) << "the call filling the last slot stops the producer";
  EXPECT_FALSE(cursor.addToSelection(ids[1]));
  EXPECT_EQ(forward(cursor), (Ids{ids[0]}));

  // At the default limit, duplicate skipping is on. Every add returns true, but only first
  // occurrences are kept, in arrival order: ids 2, 0, 3.
  cursor.setMaxRows(dbAnyCursor::defaultMaxRows);
  selectIds(cursor, {});
  cursor.prepareVisitedSet();
  EXPECT_TRUE(dbCursorAccess::skipDuplicates(cursor));
  for (oid_t id : {ids[2], ids[0], ids[2], ids[0], ids[3]}) EXPECT_TRUE(cursor.addToSelection(id));
  EXPECT_EQ(forward(cursor), (Ids{ids[2], ids[0], ids[3]}));
  EXPECT_TRUE(cursor.isVisited(ids[0]));
  EXPECT_FALSE(cursor.isVisited(ids[1]));
  // A new select forgets the visited set.
  selectIds(cursor, {ids[2], ids[2]});
  EXPECT_EQ(forward(cursor), (Ids{ids[2], ids[2]}));
}

// Works on a bare dbSelection. 2500 ids give segments of 1024, 1024 and 452; the reversal must
// reorder the ids inside each segment and the chain of segments.
TEST_F(Cursors, ReverseTurnsAMultiSegmentSelectionAround) {
  Ids ids;
  for (oid_t i = 1; i <= 2500; i++) ids.push_back(i);
  dbSelection s;
  for (oid_t id : ids) s.add(id);
  s.reverse();
  Ids out;
  // Reading head to tail through `next` must give the reversed order.
  for (auto* seg = s.head; seg != nullptr; seg = seg->next) out.insert(out.end(), seg->ids, seg->ids + seg->used);
  EXPECT_EQ(out, reversed(ids));
  Ids back;
  // Reading tail to head through `prev`, each segment from its end, must give the original order.
  // This checks that the `prev` links were rebuilt by `reverse` too.
  for (auto* seg = s.tail; seg != nullptr; seg = seg->prev) {
    // `i-- > 0` runs from used - 1 down to 0 without wrapping the unsigned counter.
    for (uint32_t i = seg->used; i-- > 0;) back.push_back(seg->ids[i]);
  }
  EXPECT_EQ(back, ids);
  s.clear();
  EXPECT_EQ(s.head, nullptr);
  EXPECT_EQ(s.rowCount, 0u);
}

// ---- removal through the cursor ---------------------------------------------------

struct SelectionRemoval {
  // `expectedNext` and `removeAt` are positions in the selection before the removal, used to index
  // `ids`. A value of -1 means the selection is left empty.
  const char* label;
  uint32_t count;       // ids selected
  uint32_t removeAt;    // position removed
  int64_t expectedNext;  // position (before removal) of the new current id, -1: none
  uint32_t segmentsAfter;
};

// Parameterised form of the Cursors fixture; each case is one SelectionRemoval row.
class SelectionRemove : public Cursors, public ::testing::WithParamInterface<SelectionRemoval> {};

TEST_P(SelectionRemove, MovesToTheRightSuccessor) {
  const SelectionRemoval& c = GetParam();
  Ids ids = makeBuyers(static_cast<int>(c.count));
  // The buyers are committed before selectIds opens the update transaction the removal runs in.
  db.commit();
  varnelCursor<tBuyer> cursor(dbCursorForUpdate);
  selectIds(cursor, ids);
  ASSERT_NE(cursor.seek(c.removeAt), nullptr);
  cursor.remove();
  if (c.expectedNext < 0) {
    // When nothing is left, `getOid()` reads 0.
    EXPECT_EQ(cursor.getOid(), 0u);
  } else {
    EXPECT_EQ(cursor.getOid(), ids[c.expectedNext]);
    // The name check shows the record buffer was fetched for the new current id, not left holding
    // the removed record.
    EXPECT_EQ(std::string(cursor->name), "n" + std::to_string(c.expectedNext)) << "fetched after removal";
  }
  EXPECT_EQ(segments(dbCursorAccess::selection(cursor)), c.segmentsAfter);
  // `rowCount()` keeps the number first selected. Only the segments and the table change.
  EXPECT_EQ(cursor.rowCount(), c.count) << "removal does not count down";
  Ids rest = ids;
  rest.erase(rest.begin() + c.removeAt);
  EXPECT_EQ(forward(cursor), rest);
  EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), rest);
  // The removed id's index entry must no longer describe a live record.
  EXPECT_FALSE(isLiveRecordEntry(engineOf(db).indexEntry(ids[c.removeAt])));
}

// The 1030 ids sit in segments of 1024 and 6. Removing position 1023 moves back to 1022 and keeps
// 2 segments. The 1025 ids sit in segments of 1024 and 1; removing position 1024 empties the last
// segment, leaving 1, and moves back to 1023.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionRemove,
    ::testing::Values(SelectionRemoval{"onlyRecord", 1, 0, -1, 0},
                      SelectionRemoval{"middleOfSegment", 5, 2, 3, 1},
                      SelectionRemoval{"lastOfSeveral", 5, 4, 3, 1},
                      // the last id of a full segment moves back even though a successor exists
                      SelectionRemoval{"lastOfFullSegment", 1030, 1023, 1022, 2},
                      SelectionRemoval{"onlyIdOfLastSegment", 1025, 1024, 1023, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// Unlike the lastOfFullSegment case, here the removed id is the only one left in its segment. The
// segment is dropped, and the cursor goes forward into the next one rather than back.
TEST_F(Cursors, RemovingTheOnlyIdOfASegmentMovesToTheNextSegment) {
  Ids ids = makeBuyers(1030);
  db.commit();
  varnelCursor<tBuyer> cursor(dbCursorForUpdate);
  selectIds(cursor, ids);
  // Empty the first segment down to one id, then remove that one.
  ASSERT_NE(cursor.seek(0), nullptr);
  // Each removal at the front moves the cursor to its successor in the same segment. After 1023
  // removals the head keeps only ids[1023].
  for (int i = 0; i < 1023; i++) cursor.remove();
  EXPECT_EQ(dbCursorAccess::selection(cursor).head->used, 1u);
  EXPECT_EQ(cursor.getOid(), ids[1023]);
  cursor.remove();
  EXPECT_EQ(segments(dbCursorAccess::selection(cursor)), 1u);
  EXPECT_EQ(cursor.getOid(), ids[1024]);
  // The dropped segment leaves the second one as head, and the cursor stands at its start.
  EXPECT_EQ(dbCursorAccess::selection(cursor).head, dbCursorAccess::selection(cursor).current);
  EXPECT_EQ(dbCursorAccess::selection(cursor).offset, 0u);
  EXPECT_STREQ(cursor->name, "n1024");
  // Of the 1030 buyers, only ids 1024..1029 remain in the table.
  EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), Ids(ids.begin() + 1024, ids.end()));
}

// In whole-table mode there is no selection to shrink. Removal keeps the table's first and last
// ids in step, as the three steps below trace.
TEST_F(Cursors, RemoveInWholeTableModeFollowsTheRowList) {
  Ids ids = makeBuyers(3);
  db.commit();
  varnelCursor<tBuyer> cursor(dbCursorForUpdate);
  ASSERT_EQ(cursor.select(), 3u);

  // The first row: its successor becomes current and the new first row.
  cursor.remove();
  EXPECT_EQ(cursor.getOid(), ids[1]);
  EXPECT_EQ(dbCursorAccess::tableFirstId(cursor), ids[1]);
  EXPECT_STREQ(cursor->name, "n1");
  // The last row: back to the previous one, which is now the last.
  ASSERT_NE(cursor.last(), nullptr);
  cursor.remove();
  EXPECT_EQ(cursor.getOid(), ids[1]);
  EXPECT_EQ(dbCursorAccess::tableLastId(cursor), ids[1]);
  EXPECT_TRUE(cursor.isLast());
  EXPECT_TRUE(cursor.isFirst());
  // The only row: nothing is left.
  cursor.remove();
  EXPECT_EQ(cursor.getOid(), 0u);
  EXPECT_EQ(dbCursorAccess::tableFirstId(cursor), 0u);
  EXPECT_EQ(dbCursorAccess::tableLastId(cursor), 0u);
  EXPECT_EQ(cursor.first(), nullptr);
  EXPECT_TRUE(rowsOf(db, tBuyer::dbDescriptor).empty());
}

// Three cases for removeSelected: a two-id selection, the single record left by `positionAt`, and
// the whole table after `select()`.
TEST_F(Cursors, RemoveSelectedInBothModes) {
  Ids ids = makeBuyers(6);
  db.commit();
  varnelCursor<tBuyer> cursor(dbCursorForUpdate);
  selectIds(cursor, {ids[1], ids[4]});
  cursor.removeSelected();
  // After removeSelected the selection is empty, so `rowCount()` is 0 here, unlike the single
  // `remove()` above.
  EXPECT_EQ(cursor.rowCount(), 0u);
  EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), (Ids{ids[0], ids[2], ids[3], ids[5]}));

  // `positionAt` leaves a one-record selection (see PositionAtOnlyLiveRecords), so this removes
  // ids[3] alone.
  cursor.positionAt(ids[3]);
  cursor.removeSelected();
  EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), (Ids{ids[0], ids[2], ids[5]}));

  ASSERT_EQ(cursor.select(), 3u);
  cursor.removeSelected();
  EXPECT_EQ(cursor.getOid(), 0u);
  EXPECT_EQ(rowCountOf(db, tBuyer::dbDescriptor), 0u);
  // After the commit, a new select finds no rows.
  db.commit();
  EXPECT_EQ(cursor.select(), 0u);
  EXPECT_EQ(cursor.first(), nullptr);
}

// ---- whole-table mode, positioning, refresh, reset ----------------------------------

TEST_F(Cursors, WholeTableModeCopiesNoIds) {
  // `select()` reads the table's first and last ids instead of copying the 5 ids into segments,
  // hence the null head.
  Ids ids = makeBuyers(5);
  db.commit();
  varnelCursor<tBuyer> cursor;
  EXPECT_EQ(cursor.select(), 5u);
  EXPECT_TRUE(dbCursorAccess::wholeTable(cursor));
  EXPECT_EQ(dbCursorAccess::selection(cursor).head, nullptr);
  EXPECT_EQ(cursor.getOid(), ids[0]);
  EXPECT_STREQ(cursor->name, "n0");
  EXPECT_EQ(forward(cursor), ids);
  EXPECT_EQ(backward(cursor), reversed(ids));
  const tBuyer* last = cursor.last();
  ASSERT_NE(last, nullptr);
  // The last buyer is n4, whose money is 4, at position 4.
  EXPECT_EQ(last->money, 4);
  EXPECT_EQ(cursor.getPosition(), 4u);
}

// Walking a sound row list back and forth, or from a place a caller set,
// many more times than there are rows is no cycle.
TEST_F(Cursors, LongWalksOverASoundRowListAreNotDamage) {
  // The bound is the engine's count of used handles. Each loop runs one more time than that count.
  Ids ids = makeBuyers(4);
  db.commit();
  varnelCursor<tBuyer> cursor;
  ASSERT_EQ(cursor.select(), 4u);
  const uint32_t used = engineOf(db).getUsedHandles();
  for (uint32_t i = 0; i <= used; i++) {
    ASSERT_NE(cursor.next(), nullptr) << i;
    ASSERT_NE(cursor.prev(), nullptr) << i;
  }
  for (uint32_t i = 0; i <= used; i++) {
    // The current id is written straight through the accessor, as a caller placing the cursor
    // would. Every `next()` from ids[1] must land on ids[2].
    dbCursorAccess::currId(cursor) = ids[1];
    ASSERT_NE(cursor.next(), nullptr) << i;
    ASSERT_EQ(cursor.getOid(), ids[2]);
  }
  // `db.kinds` collects the reported error kinds; none may be ErrDatabaseDamaged.
  EXPECT_EQ(std::count(db.kinds.begin(), db.kinds.end(), static_cast<int>(ErrDatabaseDamaged)), 0);
}

// ids[1] is freed directly through the engine, without a cursor.
TEST_F(Cursors, PositionAtOnlyLiveRecords) {
  Ids ids = makeBuyers(3);
  removeRecord(engineOf(db), &tBuyer::dbDescriptor, ids[1]);
  varnelCursor<tBuyer> cursor;
  cursor.positionAt(ids[2]);
  EXPECT_EQ(cursor.getOid(), ids[2]);
  EXPECT_STREQ(cursor->name, "n2");
  // `positionAt` leaves a selection of exactly the record placed on.
  EXPECT_EQ(cursor.rowCount(), 1u);
  cursor.positionAt(ids[1]);  // freed: ignored
  EXPECT_EQ(cursor.getOid(), ids[2]);
  // The hash table object of the money field is an object id but not a buyer record, so
  // `positionAt` ignores it as it does the freed id.
  cursor.positionAt(tBuyer::dbDescriptor.findFieldByText("money")->hashTable);  // an index object
  EXPECT_EQ(cursor.getOid(), ids[2]);
}

// Three update cursors: two on ids[0] and one on ids[1]. The update goes through the first.
TEST_F(Cursors, ASecondCursorSeesAnUpdateAtOnce) {
  Ids ids = makeBuyers(2);
  db.commit();
  varnelCursor<tBuyer> writer(dbCursorForUpdate);
  varnelCursor<tBuyer> reader(dbCursorForUpdate);
  varnelCursor<tBuyer> elsewhere(dbCursorForUpdate);
  writer.positionAt(ids[0]);
  reader.positionAt(ids[0]);
  elsewhere.positionAt(ids[1]);
  // Copies the record, including its name pointer, so the last check can compare pointers.
  const tBuyer before = *elsewhere;

  char newName[] = "renamed";
  writer->name = newName;
  writer->money = 77;
  writer.update();
  EXPECT_STREQ(reader->name, "renamed");
  EXPECT_EQ(reader->money, 77);
  // Comparing `char*` values checks the buffer still points at the local array, i.e. it was not
  // refetched. The same pointer comparison below shows `elsewhere`'s buffer was not refetched
  // either.
  EXPECT_EQ(writer->name, newName) << "the updating cursor is not fetched again";
  EXPECT_EQ(elsewhere->name, before.name);
}

// The loop runs once with commit and once with rollback. Both cursors are created inside it, so
// each round starts fresh.
TEST_F(Cursors, CommitAndRollbackEmptyEveryCursorOfTheThread) {
  Ids ids = makeBuyers(3);
  db.commit();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    varnelCursor<tBuyer> all;
    varnelCursor<tBuyer> some(dbCursorForUpdate);
    ASSERT_EQ(all.select(), 3u);
    selectIds(some, {ids[2], ids[0]});
    ASSERT_NE(some.first(), nullptr);
    if (commit) {
      db.commit();
    } else {
      db.rollback();
    }
    for (dbAnyCursor* c : {static_cast<dbAnyCursor*>(&all), static_cast<dbAnyCursor*>(&some)}) {
      EXPECT_EQ(c->getOid(), 0u);
      EXPECT_EQ(c->rowCount(), 0u);
      EXPECT_EQ(dbCursorAccess::selection(*c).head, nullptr);
      // Afterwards neither cursor is in whole-table or selection mode, and neither is in a
      // transaction.
      EXPECT_FALSE(dbCursorAccess::wholeTable(*c));
      EXPECT_FALSE(c->inTransaction());
    }
    EXPECT_EQ(all.first(), nullptr);
    // A cursor emptied this way can select again. The commit below closes that transaction before
    // the next round.
    EXPECT_EQ(all.select(), 3u);
    db.commit();
  }
}

// The cursor stands on n0 while large records are added, until the image base moves or 100 records
// have been added.
TEST_F(Cursors, TheCurrentRecordSurvivesTheFileGrowing) {
  Ids ids = makeBuyers(1);
  db.commit();
  varnelCursor<tBuyer> cursor;
  ASSERT_EQ(cursor.select(), 1u);
  std::string note(200000, 'x');
  char* base = engineOf(db).getImageBase();
  // Grow well past the initial file while the cursor stands on its record.
  for (int i = 0; i < 100 && engineOf(db).getImageBase() == base; i++) {
    tBuyer big;
    big.name = "big";
    big.note = note.c_str();
    add(big);
  }
  // If the mapping never moved, the check below would prove nothing, so the test is skipped.
  if (engineOf(db).getImageBase() == base) GTEST_SKIP() << "the mapping never moved";
  EXPECT_STREQ(cursor->name, "n0");
  // The name must point into the new mapping; only its lower bound is checked.
  EXPECT_GE(cursor->name, engineOf(db).getImageBase());
}

// Code outside the library can take the member's address (a data member
// it may read and write).
#define REACHABLE(Class, member) ([]<class C = Class>() { return requires { &C::member; }; }())

TEST(CursorSurface, StateIsReachedOnlyThroughAccessors) {
  // The macro's template lambda with a defaulted `C` makes the requires-expression dependent. An
  // inaccessible member then yields false instead of a compile error, and this first assertion
  // shows the macro can yield true.
  static_assert(REACHABLE(dbAnyCursor, defaultMaxRows), "the check itself sees public members");
  // A name that does not exist also yields false, so each of these holds for a private member or
  // an absent one.
  static_assert(!REACHABLE(dbAnyCursor, db) && !REACHABLE(dbAnyCursor, table) && !REACHABLE(dbAnyCursor, type) &&
                !REACHABLE(dbAnyCursor, initialType) && !REACHABLE(dbAnyCursor, selection) &&
                !REACHABLE(dbAnyCursor, wholeTable) && !REACHABLE(dbAnyCursor, tableFirstId) &&
                !REACHABLE(dbAnyCursor, tableLastId) && !REACHABLE(dbAnyCursor, currId) &&
                !REACHABLE(dbAnyCursor, recordBuffer) && !REACHABLE(dbAnyCursor, maxRows) &&
                !REACHABLE(dbAnyCursor, visitedBits) && !REACHABLE(dbAnyCursor, visitedWords) &&
                !REACHABLE(dbAnyCursor, skipDuplicates) && !REACHABLE(dbAnyCursor, autoFetch) &&
                !REACHABLE(dbAnyCursor, writeInProgress) && !REACHABLE(dbAnyCursor, parameterBase) &&
                !REACHABLE(dbAnyCursor, plan) && !REACHABLE(varnelAnyCursor, position));
}
#undef REACHABLE

// A cursor of its own that jumps along the row list, as the demo's
// seekable cursor does.
class JumpingCursor : public varnelCursor<tBuyer> {
 public:
  // The position is set only after `jumpTo` succeeds. A failed jump leaves both the current record
  // and the position as they were.
  bool jump(uint32_t pos, oid_t id) {
    if (!jumpTo(id)) return false;
    setPosition(pos);
    return true;
  }
  // These expose protected getters to the test.
  oid_t firstRow() const { return getTableFirstId(); }
  oid_t lastRow() const { return getTableLastId(); }
  bool wholeTable() const { return isWholeTable(); }
};

TEST_F(Cursors, JumpsOnlyAlongTheWholeTable) {
  Ids ids = makeBuyers(5);
  JumpingCursor cursor;
  ASSERT_EQ(cursor.select(), 5u);
  ASSERT_TRUE(cursor.wholeTable());
  EXPECT_EQ(cursor.firstRow(), ids.front());
  EXPECT_EQ(cursor.lastRow(), ids.back());
  ASSERT_TRUE(cursor.jump(3, ids[3]));
  EXPECT_EQ(cursor.getOid(), ids[3]);
  EXPECT_EQ(cursor.getPosition(), 3u);
  ASSERT_NE(cursor.next(), nullptr) << "the walk goes on from the row jumped to";
  EXPECT_EQ(cursor.getOid(), ids[4]);
  EXPECT_EQ(cursor.getPosition(), 4u);
  EXPECT_EQ(cursor->money, 4);

  dbQuery q("money >= 1");
  // "money >= 1" keeps buyers n1..n4, so 4 rows, now held in a selection.
  ASSERT_EQ(cursor.select(q), 4u);
  ASSERT_FALSE(cursor.wholeTable());
  EXPECT_FALSE(cursor.jump(3, ids[0])) << "a selection has no row list to jump along";
  // The failed jump leaves the cursor on the first selected row, n1 at position 0.
  EXPECT_EQ(cursor.getOid(), ids[1]);
  EXPECT_EQ(cursor.getPosition(), 0u);
}

}  // namespace
}  // namespace varnel::test
