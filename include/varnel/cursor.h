// Cursors: the application's way to read, change and delete stored records,
// and the record maintenance behind them (insert, update, remove, clear,
// with the table's row list, its indices and inverse references kept in
// step).
//
//   varnelCursor<rBuyer> buyers(dbCursorForUpdate);
//   if (buyers.select() != 0) {           // whole table, in row-list order
//     do {
//       buyers->b_money += 10;
//       buyers.update();
//     } while (buyers.next());
//   }
//   dbReference<rBuyer> b = insert(newBuyer);
//   db.commit();                          // every cursor of the thread is now empty
//
// A cursor belongs to one thread. Every select enters the thread's
// transaction (shared lock for reading cursors, exclusive for update
// cursors) and links the cursor into the thread's cursor list; the end of
// the transaction resets it, so the application selects again afterwards.
#pragma once
#include <cstdint>
#include <string>

#include "varnel/array.h"
#include "varnel/class.h"
#include "varnel/database.h"

namespace varnel {

// Binding the schema creates and drops indices: every program that uses
// cursors brings the index operations in.
bool registerIndexHooks();
inline const bool indexHooksRegistered = registerIndexHooks();

class dbQuery;

enum dbCursorType : uint8_t { dbCursorForReading = 0, dbCursorForUpdate = 1 };

// The ids chosen by a select: a chain of fixed-size segments. Appending
// never moves stored ids.
class dbSelection {
 public:
  static constexpr uint32_t segmentCapacity = 1024;

  struct segment {
    segment* prev;
    segment* next;
    uint32_t used;
    oid_t ids[segmentCapacity];
  };

  segment* head = nullptr;
  segment* tail = nullptr;
  segment* current = nullptr;
  uint32_t rowCount = 0;  // ids appended since the last clear
  uint32_t offset = 0;    // index of the current id inside `current`

  dbSelection() = default;
  ~dbSelection();
  dbSelection(const dbSelection&) = delete;
  dbSelection& operator=(const dbSelection&) = delete;

  void add(oid_t id);
  // Keeps one segment for the next add: a cursor selected again and again
  // (point lookups) then allocates nothing.
  void clear();
  // Reverses the order of all ids (segments swap their links); the
  // current position is left alone.
  void reverse();
  // Unlinks `seg` from the chain and frees it.
  void removeSegment(segment* seg);

 private:
  segment* spare = nullptr;
  segment* newSegment();
};

struct dbRecordHeader;

// Whether `id` names a live record of the database (any table).
bool isLiveRecord(const dbDatabase& db, oid_t id);

class dbAnyCursor : public dbTransactionMember {
 public:
  static constexpr uint32_t defaultMaxRows = 2000000000;

  // `database` may be left null: the cursor then works on the database its
  // table is bound to (taken at the first select).
  dbAnyCursor(dbTableDescriptor* table, dbCursorType type, void* recordBuffer, dbDatabase* database = nullptr);
  ~dbAnyCursor() override;
  dbAnyCursor(const dbAnyCursor&) = delete;
  dbAnyCursor& operator=(const dbAnyCursor&) = delete;

  // Empties the cursor and takes it out of the thread's cursor list.
  void reset() override;

  // Puts the cursor at the front of the calling thread's cursor list.
  void linkToThread();

  // Selects exactly that record and makes it current.
  void positionAt(oid_t id);
  // Appends with the row limit and the duplicate check; false tells the
  // producer to stop.
  bool addToSelection(oid_t id);
  bool limitReached() const { return selection.rowCount >= maxRows; }
  uint32_t rowCount() const { return selection.rowCount; }

  // Moves only (never fetch); true when the cursor stands on a record.
  bool first();
  bool last();
  bool next();
  bool prev();
  bool isFirst() const;
  bool isLast() const;

  void fetch();
  void update();
  void remove();
  void removeSelected();

  void prepareVisitedSet();
  void markVisited(oid_t id) {
    if (id / 32 < visitedWords) visitedBits[id / 32] |= 1u << (id % 32);
  }
  bool isVisited(oid_t id) const { return id / 32 < visitedWords && (visitedBits[id / 32] & (1u << (id % 32))) != 0; }

  // Null until the first select when the table was bound to no database.
  dbDatabase* getDatabase() const { return db; }
  dbTableDescriptor* getTable() const { return table; }
  dbCursorType getType() const { return static_cast<dbCursorType>(type); }
  // The current record, 0 when there is none.
  oid_t getOid() const { return currId; }

  // The most rows a select puts into the cursor; taken at the next select.
  uint32_t getMaxRows() const { return maxRows; }
  void setMaxRows(uint32_t rows) { maxRows = rows; }
  // Whether the typed moves and selects fetch the record they land on.
  bool getAutoFetch() const { return autoFetch; }
  void setAutoFetch(bool on) { autoFetch = on; }
  // How the last select found its records, for explain output: "all rows",
  // "reference", "scan", "parallel scan over N threads", "T-tree walk on F",
  // "hash index on F", "T-tree on F" (F the field's path name), ...
  const std::string& getPlan() const { return plan; }

 protected:
  // For cursors that walk the table's row list their own way: the rows a
  // select of all rows captured, and a jump to a row of that list (one the
  // cursor met since its last select). Jumps outside whole-table mode are
  // refused.
  bool isWholeTable() const { return wholeTable; }
  oid_t getTableFirstId() const { return tableFirstId; }
  oid_t getTableLastId() const { return tableLastId; }
  bool jumpTo(oid_t id) {
    if (!wholeTable) return false;
    currId = id;
    return true;
  }

 private:
  // The library's own way in (src/execution/cursor_access.h); the typed
  // selects below restore the type and clear the parameter base.
  friend struct dbCursorAccess;
  friend class varnelAnyCursor;

  // The record buffer's strings and arrays follow the moved image.
  void relocate(char* oldBase, uint32_t oldSize, ptrdiff_t shift) override;
  void recordChanged(oid_t id) override;
  const dbRecordHeader* row(oid_t id) const;
  oid_t neighbour(bool following);
  void prefetchAhead() const;
  void removeCurrent(oid_t removedId);
  void removeAllSelected();

  dbDatabase* db = nullptr;
  dbTableDescriptor* table = nullptr;
  uint8_t type = dbCursorForReading;
  uint8_t initialType = dbCursorForReading;
  dbSelection selection;
  bool wholeTable = false;
  oid_t tableFirstId = 0;
  oid_t tableLastId = 0;
  oid_t currId = 0;
  void* recordBuffer = nullptr;
  uint32_t maxRows = defaultMaxRows;
  uint32_t* visitedBits = nullptr;
  uint32_t visitedWords = 0;
  bool skipDuplicates = false;
  bool autoFetch = true;
  bool writeInProgress = false;
  const char* parameterBase = nullptr;
  std::string plan;

  // The walk along the row list that a cycle check counts: its length,
  // where it stands and which way it goes.
  uint32_t rowSteps = 0;
  oid_t rowStepAt = 0;
  bool rowStepForward = true;
};

// Adds the position of the current record in cursor order.
class varnelAnyCursor : public dbAnyCursor {
 public:
  using dbAnyCursor::dbAnyCursor;

  // Zero-based index of the current record in cursor order.
  uint32_t getPosition() const { return position; }

  bool first() {
    position = 0;
    return dbAnyCursor::first();
  }
  bool last() {
    position = rowCount() - 1;
    return dbAnyCursor::last();
  }
  bool next() {
    if (!dbAnyCursor::next()) return false;
    position += 1;
    return true;
  }
  bool prev() {
    if (!dbAnyCursor::prev()) return false;
    position -= 1;
    return true;
  }
  bool seek(uint32_t pos);

  // Select of all rows, then `first` (and fetch); returns the number of
  // records.
  uint32_t select();
  // Select by query (the query executor fills the cursor), then `first`.
  uint32_t select(dbQuery& query);

 protected:
  // Goes with a jump of the base: `pos` is where the jumped-to row stands.
  void setPosition(uint32_t pos) { position = pos; }

  void beginSelect() {
    position = 0;
    type = initialType;
    reset();
  }
  uint32_t afterSelect() {
    if (first() && autoFetch) fetch();
    return rowCount();
  }

 private:
  uint32_t position = 0;
};

// The database's select of all rows: whole-table mode over the cursor's
// table, no ids copied.
void selectAll(dbDatabase& db, dbAnyCursor& cursor);

// Select by query; defined by the query executor.
void select(dbDatabase& db, dbAnyCursor& cursor, dbQuery& query);

inline uint32_t varnelAnyCursor::select() {
  beginSelect();
  if (db == nullptr) return 0;  // reported by reset
  selectAll(*db, *this);
  return afterSelect();
}

inline uint32_t varnelAnyCursor::select(dbQuery& query) {
  beginSelect();
  if (db == nullptr) return 0;  // reported by reset
  parameterBase = nullptr;
  varnel::select(*db, *this, query);
  parameterBase = nullptr;
  return afterSelect();
}

// A cursor over the table of class T with the current record embedded.
// Moves yield the fetched record, or null when the cursor did not move.
template <class T>
class varnelCursor : public varnelAnyCursor {
 public:
  explicit varnelCursor(dbCursorType type = dbCursorForReading, dbDatabase* database = nullptr)
      : varnelAnyCursor(&T::dbDescriptor, type, &record, database) {}
  varnelCursor(dbTableDescriptor* table, dbCursorType type, dbDatabase* database = nullptr)
      : varnelAnyCursor(table, type, &record, database) {}

  T* first() { return moved(varnelAnyCursor::first()); }
  T* last() { return moved(varnelAnyCursor::last()); }
  T* next() { return moved(varnelAnyCursor::next()); }
  T* prev() { return moved(varnelAnyCursor::prev()); }
  T* seek(uint32_t pos) { return moved(varnelAnyCursor::seek(pos)); }

  // Off a record the misuse is reported and the buffer (as last fetched)
  // is what the caller reads.
  T* get() {
    if (getOid() == 0) reportFailedCheck(getDatabase(), "currId != 0", __FILE__, __LINE__);
    return &record;
  }
  T* operator->() { return get(); }
  T& operator*() { return *get(); }
  dbReference<T> currentReference() const { return dbReference<T>(getOid()); }

  // Only a live record is positioned at; anything else leaves the cursor
  // as it is.
  void positionAt(dbReference<T> ref) {
    oid_t id = ref.getOid();
    dbDatabase* db = getDatabase();
    if (db == nullptr || (id != 0 && isLiveRecord(*db, id))) {
      dbAnyCursor::positionAt(id);
    }
  }

 private:
  T* moved(bool ok) {
    if (!ok) return nullptr;
    if (getAutoFetch()) fetch();
    return &record;
  }

  T record{};
};

// Inserts a record of class T into the database its table is bound to.
// Damage met on the way is reported, the transaction rolled back and a
// null reference returned; so is a class bound to no database.
oid_t insertObject(dbTableDescriptor& table, const void* object);
template <class T>
dbReference<T> insert(const T& record) {
  return dbReference<T>(insertObject(T::dbDescriptor, &record));
}

}  // namespace varnel
