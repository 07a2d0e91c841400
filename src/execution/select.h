// Select execution internals shared by the select sources and their tests.
#pragma once
#include <cstdint>

#include "varnel/cursor.h"
#include "varnel/query.h"
#include "storage/table_definition.h"
#include "storage/engine.h"

namespace varnel {

// The stored definition record of a table bound to this engine's database.
inline const dbTableDefinition* tableDefinitionOf(dbEngine& engine, const dbTableDescriptor* table) {
  return reinterpret_cast<const dbTableDefinition*>(engine.recordAddress(table->tableId));
}

// A live record id (anything else is skipped, never read).
inline bool isLiveRecord(dbEngine& engine, oid_t id) {
  return id != 0 && id < engine.getUsedHandles() && isLiveRecordEntry(engine.indexEntry(id));
}

inline oid_t nextRowOf(dbEngine& engine, oid_t id) {
  return reinterpret_cast<const dbRecordHeader*>(engine.recordAddress(id))->next;
}

inline oid_t previousRowOf(dbEngine& engine, oid_t id) {
  return reinterpret_cast<const dbRecordHeader*>(engine.recordAddress(id))->prev;
}

// Walks a table's row list, forward along the next-row links or backward
// along the previous-row links. Rows inserted together usually have ids a
// fixed distance apart, so the walk asks early for the record that far
// ahead, overlapping the cache misses of consecutive rows; a wrong guess
// costs one unused prefetch (which never faults, whatever the address).
class dbRowWalk {
 public:
  enum Direction { forward, backward };
  dbRowWalk(dbEngine& engine, oid_t first, Direction direction = forward) : engine(engine), id(first), direction(direction) {}
  oid_t current() const { return id; }
  void next() {
    // A list with more rows than there are ids goes round a cycle.
    if (++steps > engine.getUsedHandles()) engine.reportDamage("a row list goes round a cycle");
    if (direction == forward) {
      const oid_t following = nextRowOf(engine, id);
      const oid_t stride = following - id;
      id = following;
      if (following > 0 && stride < maxStride) {
        const oid_t ahead = following + stride * distance;
        if (ahead < engine.getUsedHandles()) __builtin_prefetch(engine.objectAddress(ahead));
      }
    } else {
      const oid_t preceding = previousRowOf(engine, id);
      const oid_t stride = id - preceding;
      id = preceding;
      if (preceding > stride * distance && stride < maxStride) {
        __builtin_prefetch(engine.objectAddress(preceding - stride * distance));
      }
    }
  }

 private:
  static constexpr oid_t maxStride = 64;
  static constexpr oid_t distance = 16;
  dbEngine& engine;
  oid_t id;
  uint32_t steps = 0;
  Direction direction;
};

// Orders two records by the sort keys: negative, 0 or positive.
int compareRecords(const char* a, const char* b, const sortKey* keys);

// Heap sort of the selection's ids by compareRecords (ascending; records
// that compare equal keep no particular order).
void sortSelection(dbEngine& engine, dbSelection& selection, const sortKey* keys);

// START FROM ... FOLLOW BY: a depth-first traversal along the follow
// fields; each record is examined once, so cycles end.
void walkReferences(dbEngine& engine, dbAnyCursor& cursor, const dbCompiledQuery& query);

// Splits the scan of the table's rows over `threads` workers and returns
// what the workers of the plain split would have returned: row number r
// belongs to worker r mod threads. Without sort keys the workers' results
// follow each other in worker order; with sort keys each is sorted and they
// are merged into one order (on equal records the lower worker first). The
// rows themselves are walked from both ends of the row list at once, so each
// link is followed once. The cursor's selection must be empty. Throws the
// first error a worker met (dbEvaluationError unreported).
void parallelScan(dbEngine& engine, dbAnyCursor& cursor, const dbExprNode* condition, const sortKey* keys,
                  unsigned threads);

}  // namespace varnel
