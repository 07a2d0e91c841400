// Select execution internals shared by the select sources and their tests.
#pragma once
#include <cstdint>

#include "varnel/cursor.h"
#include "varnel/query.h"
#include "varnel/table_definition.h"

namespace varnel {

// The stored definition record of a table bound to `db`.
inline const dbTableDefinition* tableDefinitionOf(dbDatabase& db, const dbTableDescriptor* table) {
  return reinterpret_cast<const dbTableDefinition*>(db.recordAddress(table->tableId));
}

// A live record id of `db` (anything else is skipped, never read).
inline bool isLiveRecord(dbDatabase& db, oid_t id) {
  return id != 0 && id < db.getUsedHandles() && isLiveRecordEntry(db.indexEntry(id));
}

inline oid_t nextRowOf(dbDatabase& db, oid_t id) {
  return reinterpret_cast<const dbRecordHeader*>(db.recordAddress(id))->next;
}

// Orders two records by the sort keys: negative, 0 or positive.
int compareRecords(const char* a, const char* b, const sortKey* keys);

// Heap sort of the selection's ids by compareRecords (ascending; records
// that compare equal keep no particular order).
void sortSelection(dbDatabase& db, dbSelection& selection, const sortKey* keys);

// START FROM ... FOLLOW BY: a depth-first traversal along the follow
// fields; each record is examined once, so cycles end.
void walkReferences(dbDatabase& db, dbAnyCursor& cursor, const dbCompiledQuery& query);

// Splits the scan of the table's rows over `threads` workers (worker w takes
// rows w, w + threads, ...). Without sort keys the workers' results follow
// each other in worker order; with sort keys they are merged into one
// order. The cursor's selection must be empty. Throws the first error a
// worker met (dbEvaluationError unreported).
void parallelScan(dbDatabase& db, dbAnyCursor& cursor, const dbExprNode* condition, const sortKey* keys,
                  unsigned threads);

}  // namespace varnel
