// Cursors and their selections.
#include "varnel/cursor.h"

#include <cstring>
#include <new>
#include <string>

#include "schema/schema_loader.h"
#include "schema/fetch_plan.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/cursor_access.h"
#include "execution/records.h"
#include "platform/assert.h"

namespace varnel {

namespace {
// How far ahead of the current row next() asks for index entries and
// records.
constexpr uint32_t entriesAhead = 16;
// An index entry is asked for 16 rows ahead and its record 8 rows ahead, so each record prefetch
// comes about 8 steps after the prefetch of its entry, which by then may be in cache.
constexpr uint32_t recordsAhead = 8;
}  // namespace

// ---- dbSelection -------------------------------------------------------------

dbSelection::~dbSelection() {
  // clear keeps one segment in spare instead of deleting it, so the spare must be freed here as
  // well.
  clear();
  delete spare;
}

// Hands out the one cached spare segment before allocating a new one. It sets used and next; prev
// is left for the caller, which links the segment.
dbSelection::segment* dbSelection::newSegment() {
  segment* seg = spare;
  if (seg != nullptr) {
    spare = nullptr;
  } else {
    seg = new segment;
  }
  seg->used = 0;
  seg->next = nullptr;
  return seg;
}

// Appends at the tail. A new segment is started when the list is empty or the tail holds
// segmentCapacity ids. rowCount counts ids across all segments.
void dbSelection::add(oid_t id) {
  if (tail == nullptr) {
    segment* seg = newSegment();
    seg->prev = nullptr;
    head = tail = seg;
  } else if (tail->used == segmentCapacity) {
    segment* seg = newSegment();
    seg->prev = tail;
    tail->next = seg;
    tail = seg;
  }
  tail->ids[tail->used++] = id;
  rowCount += 1;
}

// Keeps at most one segment as spare, so the next select can refill it without allocating, and
// deletes the rest. current and offset are cleared too, so a walk over the old selection has
// nowhere to go.
void dbSelection::clear() {
  for (segment* seg = head; seg != nullptr;) {
    segment* next = seg->next;
    if (spare == nullptr) {
      spare = seg;
    } else {
      delete seg;
    }
    seg = next;
  }
  head = tail = current = nullptr;
  rowCount = offset = 0;
}

// Swaps each segment's links and reverses its ids in place, then swaps head and tail. Example with
// used 3, ids [a,b,c]: i=0, j=3 swaps a and c; then i=1, j=2 stops, because i+1 < j fails, leaving
// [c,b,a].
void dbSelection::reverse() {
  for (segment* seg = head; seg != nullptr;) {
    segment* next = seg->next;
    seg->next = seg->prev;
    seg->prev = next;
    for (uint32_t i = 0, j = seg->used; i + 1 < j; i++, j--) {
      oid_t t = seg->ids[i];
      seg->ids[i] = seg->ids[j - 1];
      seg->ids[j - 1] = t;
    }
    seg = next;
  }
  segment* t = head;
  head = tail;
  tail = t;
}

// Unlinks from the doubly linked list and moves head or tail when the segment sits at an end. The
// segment is deleted, not kept as spare, and current is cleared if it pointed here.
void dbSelection::removeSegment(segment* seg) {
  if (seg->prev != nullptr) {
    seg->prev->next = seg->next;
  } else {
    head = seg->next;
  }
  if (seg->next != nullptr) {
    seg->next->prev = seg->prev;
  } else {
    tail = seg->prev;
  }
  if (current == seg) current = nullptr;
  delete seg;
}

// ---- dbAnyCursor -------------------------------------------------------------

namespace {

// Maps the anyDatabase marker to null, so a class usable by several databases leaves the cursor
// unbound until a database is known.
dbDatabase* usableDatabase(dbDatabase* db) { return db == dbTableDescriptor::anyDatabase ? nullptr : db; }

}  // namespace

// An explicit database wins. Otherwise the table's owner is used, unless that owner is the
// anyDatabase marker; then db stays null and reset() binds it later.
dbAnyCursor::dbAnyCursor(dbTableDescriptor* cursorTable, dbCursorType cursorType, void* buffer, dbDatabase* database)
    : db(database != nullptr ? database : usableDatabase(cursorTable->ownerDatabase)),
      table(cursorTable),
      type(cursorType),
      initialType(cursorType),
      recordBuffer(buffer) {}

// visitedBits is owned by the cursor and is sized by prepareVisitedSet.
dbAnyCursor::~dbAnyCursor() {
  unlinkFromTransaction();
  selection.clear();
  delete[] visitedBits;
}

// Binds db lazily when it is still null and clears all selection state, so every select begins
// from an empty cursor.
void dbAnyCursor::reset() {
  if (db == nullptr) {
    db = usableDatabase(table->ownerDatabase);
    // Reported, not thrown: the select that resets finds no database.
    if (db == nullptr || table->tableId == 0)
      reportFailedCheck(db, "cursor associated with online database table", __FILE__, __LINE__);
  } else if (table->ownerDatabase != db) {
    // A class usable by several databases: work on this database's copy.
    if (dbTableDescriptor* clone = findCloneOf(engineOf(*db), table); clone != nullptr) table = clone;
  }
  unlinkFromTransaction();
  selection.clear();
  skipDuplicates = false;
  wholeTable = false;
  currId = 0;
  writeInProgress = false;
}

// Only cursors of the changed record's database are in the list that calls
// this (each thread keeps one per database).
void dbAnyCursor::recordChanged(oid_t id) {
  // Refetches only when this cursor shows the changed record. writeInProgress skips it during this
  // cursor's own update or remove, whose source is the buffer itself.
  if (currId == id && recordBuffer != nullptr && !writeInProgress) fetch();
}

void dbAnyCursor::relocate(char* oldBase, uint32_t oldSize, ptrdiff_t shift) {
  // When the file image moves, fields of the fetched object that point into the old image are
  // shifted. This is needed only while a record is current and a buffer exists.
  if (currId != 0 && recordBuffer != nullptr) table->relocateObject(recordBuffer, oldBase, oldSize, shift);
}

// Adds this cursor to the thread's per-database cursor list, which is what recordChanged and
// relocate are called from.
void dbAnyCursor::linkToThread() {
  dbDatabaseThreadContext* ctx = engineOf(*db).threadContext();
  dbCheck(ctx != nullptr, "ctx != NULL");
  ctx->cursorList.add(this);
}

// Builds no selection. It copies the first row, last row and row count from the table's definition
// record, and wholeTable makes first, next and prev walk the table's own row list. Update cursors
// enter a write transaction.
void selectAll(dbDatabase& db, dbAnyCursor& cursor) {
  if (!db.isOpen()) {
    reportFailedCheck(&db, "opened", __FILE__, __LINE__);
    return;
  }
  dbEngine& engine = engineOf(db);
  if (!engine.enterTransaction(cursor.getType() == dbCursorForUpdate)) return;
  engine.survivesDamage([&] {
    const auto* def = reinterpret_cast<const dbTableDefinition*>(engine.recordAddress(cursor.getTable()->tableId));
    dbCursorAccess::tableFirstId(cursor) = def->firstRow;
    dbCursorAccess::tableLastId(cursor) = def->lastRow;
    dbCursorAccess::selection(cursor).rowCount = def->nRows;
    dbCursorAccess::wholeTable(cursor) = true;
    cursor.linkToThread();
  });
}

// Makes a one-row selection. reset() comes first so earlier rows are dropped, and with autoFetch
// the record is loaded into the buffer.
void dbAnyCursor::positionAt(oid_t id) {
  if (id == 0) {
    reportFailedCheck(db, "ref.oid != 0", __FILE__, __LINE__);
    return;
  }
  reset();
  if (db == nullptr || !engineOf(*db).enterTransaction(type == dbCursorForUpdate)) return;
  engineOf(*db).survivesDamage([&] {
    linkToThread();
    currId = id;
    addToSelection(id);
  });
  if (autoFetch) fetch();
}

// Returns false when the select should stop: either the selection was already full or this add
// filled it. With maxRows 3 the third add makes rowCount 3 and answers false. An id already
// visited returns true and is not added.
bool dbAnyCursor::addToSelection(oid_t id) {
  if (selection.rowCount >= maxRows) return false;
  if (skipDuplicates) {
    if (isVisited(id)) return true;
    markVisited(id);
  }
  selection.add(id);
  return selection.rowCount < maxRows;
}

// Sets up a bitmap of one bit per used handle, rounded up to whole words: 100 handles give
// (100+31)/32 = 4 words. The sum is done in 64 bits so a handle count near 2^32 cannot wrap. With
// maxRows below 2 no row can repeat, so no bitmap is made. A big enough array is reused, but its
// words are always zeroed.
void dbAnyCursor::prepareVisitedSet() {
  if (skipDuplicates || maxRows < 2) return;
  skipDuplicates = true;
  uint32_t words = static_cast<uint32_t>((uint64_t{engineOf(*db).getUsedHandles()} + 31) / 32);
  if (visitedWords < words) {
    delete[] visitedBits;
    visitedBits = new uint32_t[words];
    visitedWords = words;
  }
  std::memset(visitedBits, 0, static_cast<size_t>(words) * sizeof(uint32_t));
}

// The record header sits at the start of the record's image, and its prev and next fields link the
// table's row list.
const dbRecordHeader* dbAnyCursor::row(oid_t id) const {
  return reinterpret_cast<const dbRecordHeader*>(engineOf(*db).recordAddress(id));
}

// The neighbour of the current row in the table's row list, 0 at an end or
// when the list is damaged (reported; the transaction then ended).
oid_t dbAnyCursor::neighbour(bool following) {
  // rowSteps counts steps taken in one direction, and rowStepAt remembers where the last step
  // landed. A call from any other place, or in the other direction, restarts the count.
  oid_t id = 0;
  dbEngine& engine = engineOf(*db);
  if (engine.refuseWhenFailed()) return 0;
  engine.survivesDamage([&] {
    // More steps than ids in one direction from one place: the list goes
    // round a cycle. Turning back or being moved elsewhere starts a new walk.
    if (currId != rowStepAt || following != rowStepForward) {
      rowSteps = 0;
      rowStepForward = following;
    }
    // A cyclic list would never reach 0. More steps than there are handles proves a cycle, and the
    // damage is then reported instead of looping forever.
    if (++rowSteps > engine.getUsedHandles()) engine.reportDamage("a row list goes round a cycle");
    const dbRecordHeader* hdr = row(currId);
    id = following ? hdr->next : hdr->prev;
    rowStepAt = id;
  });
  return id;
}

// For a selection, the first row's neighbours in the head segment are prefetched: k runs 1..7,
// stopping earlier if the segment holds fewer ids. An empty selection answers whether a row is
// current, for example one set by positionAt.
bool dbAnyCursor::first() {
  if (wholeTable) {
    rowSteps = 0;
    currId = tableFirstId;
    return currId != 0;
  }
  selection.current = selection.head;
  selection.offset = 0;
  if (selection.head == nullptr) return currId != 0;
  currId = selection.head->ids[0];
  for (uint32_t k = 1; k < recordsAhead && k < selection.head->used; k++) {
    engineOf(*db).prefetchRecord(selection.head->ids[k]);
  }
  prefetchAhead();
  return true;
}

// Walking backward gets no prefetch. The offset is the tail's last filled slot.
bool dbAnyCursor::last() {
  if (wholeTable) {
    rowSteps = 0;
    currId = tableLastId;
    return currId != 0;
  }
  selection.current = selection.tail;
  if (selection.tail == nullptr) return currId != 0;
  selection.offset = selection.tail->used - 1;
  currId = selection.tail->ids[selection.offset];
  return true;
}

// On a whole table, next follows the record's next link and stops at 0. On a selection it moves to
// the next segment after its last slot.
bool dbAnyCursor::next() {
  if (wholeTable) {
    if (currId == 0) return false;
    oid_t id = neighbour(true);
    if (id == 0) return false;
    currId = id;
    return true;
  }
  dbSelection::segment* seg = selection.current;
  if (seg == nullptr) return false;
  if (selection.offset + 1 == seg->used) {
    if (seg->next == nullptr) return false;
    selection.current = seg = seg->next;
    selection.offset = 0;
  } else {
    selection.offset += 1;
  }
  currId = seg->ids[selection.offset];
  prefetchAhead();
  return true;
}

// A selection's records lie anywhere in the file and are read in selection
// order, each two dependent misses (its index entry, then the record): ask
// for the entry of the id `entriesAhead` on and for the record of the id
// `recordsAhead` on, whose entry was asked for earlier.
void dbAnyCursor::prefetchAhead() const {
  // idAhead looks at most one segment beyond the current one and gives 0 past it. Example: with
  // offset at used-3 and k 16, it takes ids[13] of the next segment, if that segment holds that
  // many.
  const dbSelection::segment* seg = selection.current;
  const dbEngine& engine = engineOf(*db);
  auto idAhead = [&](uint32_t k) -> oid_t {
    uint32_t at = selection.offset + k;
    if (at < seg->used) return seg->ids[at];
    at -= seg->used;
    return seg->next != nullptr && at < seg->next->used ? seg->next->ids[at] : 0;
  };
  engine.prefetchIndexEntry(idAhead(entriesAhead));
  engine.prefetchRecord(idAhead(recordsAhead));
}

// Entering the previous segment sets offset to used, so the shared decrement below lands on its
// last slot.
bool dbAnyCursor::prev() {
  if (wholeTable) {
    if (currId == 0) return false;
    oid_t id = neighbour(false);
    if (id == 0) return false;
    currId = id;
    return true;
  }
  dbSelection::segment* seg = selection.current;
  if (seg == nullptr) return false;
  if (selection.offset == 0) {
    if (seg->prev == nullptr) return false;
    selection.current = seg = seg->prev;
    selection.offset = seg->used;
  }
  selection.offset -= 1;
  currId = seg->ids[selection.offset];
  return true;
}

// Damage in the row met here is reported and answers false.
bool dbAnyCursor::isLast() const {
  // The record is first checked to be live, because the current id may name a record already
  // removed. That record's next link being 0 marks the table's last row.
  if (wholeTable) {
    bool last = false;
    dbEngine& engine = engineOf(*db);
    engine.survivesDamage([&] { last = currId != 0 && isLiveRecordEntry(engine.indexEntry(currId)) && row(currId)->next == 0; });
    return last;
  }
  const dbSelection::segment* seg = selection.current;
  // On a selection, last means the final slot of a segment with no successor.
  return seg != nullptr && selection.offset + 1 == seg->used && seg->next == nullptr;
}

bool dbAnyCursor::isFirst() const {
  if (wholeTable) {
    bool first = false;
    dbEngine& engine = engineOf(*db);
    engine.survivesDamage([&] { first = currId != 0 && isLiveRecordEntry(engine.indexEntry(currId)) && row(currId)->prev == 0; });
    return first;
  }
  const dbSelection::segment* seg = selection.current;
  return seg != nullptr && selection.offset == 0 && seg->prev == nullptr;
}

// The image and the fixed size let the fetch plan check the record's string and array offsets
// before any pointer into the image is handed to the object.
void dbAnyCursor::fetch() {
  // Damage met on the way here abandons the transaction, which resets the
  // cursor: there is nothing left to fetch.
  if (currId == 0) return;
  dbEngine& engine = engineOf(*db);
  if (engine.refuseWhenFailed()) return;
  engine.survivesDamage([&] {
    const char* image = engine.recordAddress(currId);
    // The object's strings and arrays will point into the image.
    const dbFetchPlan& plan = fetchPlanOf(*table);
    if (!plan.fits(image, table->fixedSize)) {
      engine.reportDamage("record " + std::to_string(currId) + " of table " + table->name +
                          " has strings or arrays outside its bytes");
    }
    plan.fetch(recordBuffer, image);
  });
}

// writeInProgress is set around the write so that the recordChanged callback for this very record
// does not reload the buffer being written from.
void dbAnyCursor::update() {
  if (db != nullptr && engineOf(*db).refuseWhenFailed()) return;
  if (type != dbCursorForUpdate || currId == 0) {
    reportFailedCheck(db, "type == dbCursorForUpdate && currId != 0", __FILE__, __LINE__);
    return;
  }
  writeInProgress = true;
  dbEngine& engine = engineOf(*db);
  engine.survivesDamage([&] { updateRecord(engine, currId, table, recordBuffer); });
  writeInProgress = false;
}

// The id is saved because removeCurrent moves currId to a neighbour before the record is removed.
// When survivesDamage reports failure, the method returns at once.
void dbAnyCursor::remove() {
  if (db != nullptr && engineOf(*db).refuseWhenFailed()) return;
  oid_t removedId = currId;
  if (type != dbCursorForUpdate || removedId == 0) {
    reportFailedCheck(db, "type == dbCursorForUpdate && removedId != 0", __FILE__, __LINE__);
    return;
  }
  writeInProgress = true;
  if (!engineOf(*db).survivesDamage([&] { removeCurrent(removedId); })) return;
  writeInProgress = false;
  // The cursor now points at the neighbour, which is loaded into the buffer.
  if (currId != 0) fetch();
}

// The cursor is moved off the record before removeRecord runs, so it never shows a removed id.
void dbAnyCursor::removeCurrent(oid_t removedId) {
  if (wholeTable) {
    const dbRecordHeader* hdr = row(removedId);
    if (hdr->next != 0) {
      // Not the last row: step to the following row. If the removed row was first, the following
      // row becomes first.
      currId = hdr->next;
      if (removedId == tableFirstId) tableFirstId = currId;
    } else if (removedId == tableFirstId) {
      currId = tableFirstId = tableLastId = 0;
    } else {
      currId = tableLastId = hdr->prev;
    }
  } else if (selection.current == nullptr) {
    currId = 0;
  } else {
    dbSelection::segment* seg = selection.current;
    // The segment becomes empty: it is dropped, and the cursor moves to the following segment's
    // first id, or the preceding segment's last id, or 0.
    if (--seg->used == 0) {
      dbSelection::segment* following = seg->next;
      dbSelection::segment* preceding = seg->prev;
      selection.removeSegment(seg);
      if (following != nullptr) {
        selection.current = following;
        selection.offset = 0;
        currId = following->ids[0];
      } else {
        selection.current = preceding;
        if (preceding != nullptr) {
          selection.offset = preceding->used - 1;
          currId = preceding->ids[selection.offset];
        } else {
          currId = 0;
        }
      }
    } else {
      // Closes the gap over the removed slot. Example: used 4, offset 1 gives used 3, and 3-1 = 2
      // ids move down from slots 2..3. When the removed id was the last in the segment, offset
      // steps back one.
      if (selection.offset < seg->used) {
        std::memmove(&seg->ids[selection.offset], &seg->ids[selection.offset + 1],
                     (seg->used - selection.offset) * sizeof(oid_t));
      } else {
        selection.offset -= 1;
      }
      currId = seg->ids[selection.offset];
    }
  }
  removeRecord(engineOf(*db), table, removedId);
}

// When the removal fails partway, the cursor is reset, so it never keeps ids of a half-done
// removal.
void dbAnyCursor::removeSelected() {
  if (db != nullptr && engineOf(*db).refuseWhenFailed()) return;
  if (type != dbCursorForUpdate || db == nullptr) {
    reportFailedCheck(db, "type == dbCursorForUpdate", __FILE__, __LINE__);
    return;
  }
  if (!engineOf(*db).survivesDamage([&] { removeAllSelected(); })) reset();
}

// A whole-table cursor clears the table in one call. A selection removes its ids one by one, and a
// lone positioned row removes just that record.
void dbAnyCursor::removeAllSelected() {
  if (wholeTable) {
    dbCheck(db != nullptr, "db != NULL");
    clearTable(engineOf(*db), table);
    reset();
  } else if (selection.head != nullptr) {
    dbEngine& engine = engineOf(*db);
    for (dbSelection::segment* seg = selection.head; seg != nullptr; seg = seg->next) {
      for (uint32_t i = 0; i < seg->used; i++) {
        // A cascade may already have taken a later record of the selection.
        if (isLiveRecordEntry(engine.indexEntry(seg->ids[i])) && !removeRecord(engine, table, seg->ids[i])) {
          // removeRecord answered false and the transaction was rolled back, so this returns
          // before any more records are touched.
          return;  // rolled back: the transaction, and this cursor with it, were reset
        }
      }
    }
    reset();
  } else if (currId != 0) {
    removeRecord(engineOf(*db), table, currId);
    currId = 0;
  }
}

// ---- varnelAnyCursor -----------------------------------------------------------

bool varnelAnyCursor::seek(uint32_t pos) {
  // A whole table has no random access. The cursor steps with next() or prev() until position
  // equals pos, and answers false when it runs off an end.
  if (wholeTable) {
    while (position < pos) {
      if (!next()) return false;
    }
    while (position > pos) {
      if (!prev()) return false;
    }
    return true;
  }
  // Whole segments are skipped until n falls inside one. Example: segments holding 100 and 100 ids
  // with pos 150 give n = 50 in the second segment.
  uint32_t n = pos;
  dbSelection::segment* seg = selection.head;
  if (seg == nullptr) return false;
  while (seg->used <= n) {
    n -= seg->used;
    seg = seg->next;
    if (seg == nullptr) return false;
  }
  selection.current = seg;
  selection.offset = n;
  currId = seg->ids[n];
  position = pos;
  return true;
}

}  // namespace varnel
