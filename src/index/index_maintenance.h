// Keeping a table's hash indices and T-trees in step with one record: the
// record maintenance calls these around every insert, update and remove.
#pragma once
#include <cstdint>

#include "varnel/class.h"
#include "storage/engine.h"
#include "index/index.h"

namespace varnel {

// Which fields of the index lists to touch.
enum class dbIndexedFields { all, changed };

inline bool dbTouches(const dbFieldDescriptor* fd, dbIndexedFields which) {
  return which == dbIndexedFields::all || (fd->attr & dbFieldDescriptor::Changed) != 0;
}

// Adds the record's keys; `rowCount` 0 keeps hash indices from growing.
inline void dbIndexRecord(dbEngine& engine, dbTableDescriptor* table, oid_t id, uint32_t rowCount,
                          dbIndexedFields which) {
  for (dbFieldDescriptor* fd = table->hashIndexed; fd != nullptr; fd = fd->nextHashed) {
    if (fd->hashTable != 0 && dbTouches(fd, which)) {
      hashInsert(engine, fd->hashTable, id, fd->type, fd->recordSize, fd->recordOffset, rowCount);
    }
  }
  for (dbFieldDescriptor* fd = table->treeIndexedFields; fd != nullptr; fd = fd->nextTreeIndexed) {
    if (fd->tTree != 0 && dbTouches(fd, which)) {
      treeInsertLater(engine, fd->tTree, id, fd->type, fd->recordSize, fd->rawCompare, fd->recordOffset);
    }
  }
}

// Removes the record's keys; the record must still hold them.
inline void dbUnindexRecord(dbEngine& engine, dbTableDescriptor* table, oid_t id, dbIndexedFields which) {
  for (dbFieldDescriptor* fd = table->hashIndexed; fd != nullptr; fd = fd->nextHashed) {
    if (fd->hashTable != 0 && dbTouches(fd, which)) {
      hashRemove(engine, fd->hashTable, id, fd->type, fd->recordSize, fd->recordOffset);
    }
  }
  for (dbFieldDescriptor* fd = table->treeIndexedFields; fd != nullptr; fd = fd->nextTreeIndexed) {
    if (fd->tTree != 0 && dbTouches(fd, which)) {
      treeRemove(engine, fd->tTree, id, fd->type, fd->recordSize, fd->rawCompare, fd->recordOffset);
    }
  }
}

inline void dbClearChangedMarks(dbTableDescriptor* table) {
  for (dbFieldDescriptor* fd = table->hashIndexed; fd != nullptr; fd = fd->nextHashed) {
    fd->attr &= ~dbFieldDescriptor::Changed;
  }
  for (dbFieldDescriptor* fd = table->treeIndexedFields; fd != nullptr; fd = fd->nextTreeIndexed) {
    fd->attr &= ~dbFieldDescriptor::Changed;
  }
}

// Empties every index of the table (hash indices keep their buckets).
inline void dbPurgeIndices(dbEngine& engine, dbTableDescriptor* table) {
  for (dbFieldDescriptor* fd = table->hashIndexed; fd != nullptr; fd = fd->nextHashed) {
    if (fd->hashTable != 0) hashPurge(engine, fd->hashTable);
  }
  for (dbFieldDescriptor* fd = table->treeIndexedFields; fd != nullptr; fd = fd->nextTreeIndexed) {
    if (fd->tTree != 0) treePurge(engine, fd->tTree);
  }
}

}  // namespace varnel
