// Record insert, update and remove: the table's row list, its indices and
// the inverse references of reference fields follow every change.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "index/index_maintenance.h"
#include "schema/schema_loader.h"
#include "schema/stored_scalars.h"
#include "storage/storage_failure.h"
#include "schema/record_image.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"
#include "platform/assert.h"

namespace varnel {

namespace {

constexpr uint32_t headerSize = sizeof(dbRecordHeader);

uint32_t roundUp4(uint32_t value) { return (value + 3) & ~3u; }

// A scratch image: small ones on the stack, larger ones on the heap. Record
// images are aligned like allocations (16 bytes), and so is this buffer.
class ScratchImage {
 public:
  explicit ScratchImage(uint32_t size)
      : data(size <= sizeof(local) ? local : static_cast<char*>(std::aligned_alloc(16, (size + 15) & ~15u))) {}
  ~ScratchImage() {
    if (data != local) std::free(data);
  }
  ScratchImage(const ScratchImage&) = delete;
  ScratchImage& operator=(const ScratchImage&) = delete;
  char* base() { return data; }

 private:
  alignas(16) char local[1024];
  char* data;
};

dbTableDefinition* definition(dbEngine& engine, oid_t tableId) {
  return reinterpret_cast<dbTableDefinition*>(engine.recordAddress(tableId));
}

dbRecordHeader* header(char* image) { return reinterpret_cast<dbRecordHeader*>(image); }

dbVarying* varyingAt(char* image, const dbFieldDescriptor* fd) {
  return reinterpret_cast<dbVarying*>(image + fd->recordOffset);
}

oid_t referenceAt(const char* image, const dbFieldDescriptor* fd) {
  return loadStored<oid_t>(image + fd->recordOffset);
}

oid_t arrayElement(const char* image, const dbFieldDescriptor* fd, uint32_t i) {
  const auto* v = reinterpret_cast<const dbVarying*>(image + fd->recordOffset);
  return loadStored<oid_t>(image + v->offs + i * sizeof(oid_t));
}

// References held by an application array of references.
struct ObjectReferences {
  const char* base;
  uint32_t count;
  uint32_t stride;
  oid_t operator[](uint32_t i) const {
    return loadStored<oid_t>(base + i * stride);
  }
};

ObjectReferences objectArray(const void* object, const dbFieldDescriptor* fd) {
  const auto* array = reinterpret_cast<const dbAnyArray*>(static_cast<const char*>(object) + fd->objectOffset);
  return {static_cast<const char*>(array->base()), array->length(), fd->components->objectSize};
}

oid_t objectReference(const void* object, const dbFieldDescriptor* fd) {
  return loadStored<oid_t>(static_cast<const char*>(object) + fd->objectOffset);
}

// Searches from `pos` (the position after the previous match) to the end,
// then from there back to the start; a match moves `pos` after it.
template <class Array>
bool occurs(const Array& array, uint32_t count, oid_t value, uint32_t& pos) {
  for (uint32_t i = pos; i < count; i++) {
    if (array(i) == value) {
      pos = i + 1;
      return true;
    }
  }
  for (uint32_t i = pos < count ? pos : count; i-- > 0;) {
    if (array(i) == value) {
      pos = i + 1;
      return true;
    }
  }
  return false;
}

using dbObjectKey = std::pair<const dbEngine*, oid_t>;

// Records whose references are being dropped before they go: inverse
// removal leaves them alone (nested removals stack up here).
thread_local std::vector<dbObjectKey> recordsBeingRemoved;
// Tables being cleared: every row of theirs goes, so inverse removal leaves
// them alone too. A cascade must not remove one of their rows on its own:
// it would unlink it from the row list the clear is walking.
thread_local std::vector<dbObjectKey> tablesBeingCleared;

bool contains(const std::vector<dbObjectKey>& keys, const dbEngine& engine, oid_t id) {
  for (const auto& entry : keys) {
    if (entry.first == &engine && entry.second == id) return true;
  }
  return false;
}

// Holds a key on one of the lists above for a scope, failures included.
class ScopedKey {
 public:
  ScopedKey(std::vector<dbObjectKey>& list, const dbEngine& engine, oid_t id) : keys(list) { keys.emplace_back(&engine, id); }
  ~ScopedKey() { keys.pop_back(); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

 private:
  std::vector<dbObjectKey>& keys;
};

void dropInverseOfRemoved(dbEngine& engine, dbFieldDescriptor* fd, oid_t id, oid_t target) {
  ScopedKey removing(recordsBeingRemoved, engine, id);
  dropInverse(engine, fd, id, target);
}

// Runs a change inside the calling thread's exclusive transaction. When it
// fails (the file cannot grow, damage, a failed check; reported), the whole
// transaction is rolled back: the database stays at its last commit.
template <class Change>
bool changeOrRollBack(dbEngine& engine, Change&& change) {
  try {
    change();
    return true;
  } catch (...) {
    engine.reportFailure(std::current_exception());
    engine.updatingRecordId = 0;
    // Ended and left failed: later operations of the batch are refused
    // until the application rolls back.
    engine.abandonTransactionQuietly();
    return false;
  }
}

void removeRow(dbEngine& engine, dbTableDescriptor* table, oid_t id) {
  engine.markModified();
  dropAllInverses(engine, table, id);
  dbUnindexRecord(engine, table, id, dbIndexedFields::all);
  unlinkRow(engine, table->tableId, id);
}

}  // namespace

void refreshCursorsOn(dbEngine& engine, oid_t id) {
  if (dbDatabaseThreadContext* ctx = engine.threadContext()) ctx->cursorList.recordChanged(id);
}

void unlinkRow(dbEngine& engine, oid_t tableId, oid_t id) {
  const dbRecordHeader row = *header(engine.recordAddress(id));
  auto* def = reinterpret_cast<dbTableDefinition*>(writableRecordCopy(engine, tableId));
  def->nRows -= 1;
  if (row.prev == 0) def->firstRow = row.next;
  if (row.next == 0) def->lastRow = row.prev;
  if (row.prev != 0) header(writableRecordCopy(engine, row.prev))->next = row.next;
  if (row.next != 0) header(writableRecordCopy(engine, row.next))->prev = row.prev;
  engine.dropRecord(id);
}

namespace {

// Writes `referencing` into the inverse field of `target`'s image. An array
// without room grows and is repacked after every other field.
void storeInverse(dbEngine& engine, dbFieldDescriptor* inverse, oid_t referencing, oid_t target) {
  if (inverse->type != dbField::tpArray) {
    char* rec = writableRecordCopy(engine, target);
    std::memcpy(rec + inverse->recordOffset, &referencing, sizeof referencing);
    return;
  }
  dbTableDescriptor* targetTable = inverse->ownerTable;
  char* old = engine.recordAddress(target);
  const dbVarying array = referenceArray(engine, old, inverse);
  const uint32_t n = array.size;
  const auto o = static_cast<uint32_t>(array.offs);
  uint32_t s = targetTable->fixedSize;
  const uint32_t m = varyingEndWithout(targetTable->firstColumn, inverse, old, s);
  const uint32_t start = roundUp4(s);
  const uint32_t needed = start + (n + 1) * sizeof(oid_t);
  const uint32_t oldSize = header(old)->size;
  // Room for as many again, so that a run of insertions rewrites the record
  // only a logarithmic number of times.
  const uint32_t newSize = oldSize >= needed ? oldSize : start + 2 * (n + 1) * sizeof(oid_t);

  const offs_t oldPos = engine.indexEntry(target);
  char* rec = engine.writableRecord(target, newSize);
  const offs_t newPos = engine.indexEntry(target);
  if (newPos == oldPos && o == start && m < start) {
    std::memcpy(rec + start + n * sizeof(oid_t), &referencing, sizeof referencing);
    varyingAt(rec, inverse)->size = n + 1;
    return;
  }
  ScratchImage scratch(newPos == oldPos ? oldSize : 0);
  const char* source;
  if (newPos != oldPos) {
    source = engine.getImageBase() + oldPos;  // still intact until commit or reuse
  } else {
    std::memcpy(scratch.base(), rec, oldSize);
    source = scratch.base();
  }
  uint32_t end = copyImageWithout(targetTable->firstColumn, inverse, rec, source, targetTable->fixedSize);
  if (end < start) std::memset(rec + end, 0, start - end);
  std::memmove(rec + start, source + o, n * sizeof(oid_t));
  std::memcpy(rec + start + n * sizeof(oid_t), &referencing, sizeof referencing);
  *varyingAt(rec, inverse) = {n + 1, static_cast<int32_t>(start)};
}

}  // namespace

void addInverse(dbEngine& engine, dbFieldDescriptor* field, oid_t referencing, oid_t target) {
  if (referencing == target) return;
  storeInverse(engine, field->inverseRef, referencing, target);
  refreshCursorsOn(engine, target);
}

void dropInverse(dbEngine& engine, dbFieldDescriptor* field, oid_t referencing, oid_t target) {
  if (referencing == target || target == engine.updatingRecordId) return;
  // A target beyond the ids in use is damage, reported by the read below.
  if (target < engine.getUsedHandles() && (engine.indexEntry(target) & dbFreeHandleMarker) != 0) return;
  if (contains(recordsBeingRemoved, engine, target)) return;
  dbFieldDescriptor* inverse = field->inverseRef;
  if (contains(tablesBeingCleared, engine, inverse->ownerTable->tableId)) return;
  char* rec = writableRecordCopy(engine, target);
  if ((field->indexFlags & CascadeRemove) &&
      (inverse->type != dbField::tpArray || varyingAt(rec, inverse)->size < 2)) {
    removeRow(engine, inverse->ownerTable, target);
    return;
  }
  if (inverse->type == dbField::tpArray) {
    referenceArray(engine, rec, inverse);
    dbVarying* v = varyingAt(rec, inverse);
    auto* elements = reinterpret_cast<oid_t*>(rec + v->offs);
    for (uint32_t i = v->size; i-- > 0;) {
      if (elements[i] == referencing) {
        std::memmove(&elements[i], &elements[i + 1], (v->size - i - 1) * sizeof(oid_t));
        v->size -= 1;
        break;
      }
    }
  } else if (referenceAt(rec, inverse) == referencing) {
    std::memset(rec + inverse->recordOffset, 0, sizeof(oid_t));
  }
  refreshCursorsOn(engine, target);
}

void dropAllInverses(dbEngine& engine, dbTableDescriptor* table, oid_t id) {
  for (dbFieldDescriptor* fd = table->withInverse; fd != nullptr; fd = fd->nextWithInverse) {
    if (fd->type == dbField::tpArray) {
      // The record may move (or the image be remapped) during each drop.
      for (uint32_t i = referenceArray(engine, engine.recordAddress(id), fd).size; i-- > 0;) {
        oid_t target = arrayElement(engine.recordAddress(id), fd, i);
        if (target != 0) dropInverseOfRemoved(engine, fd, id, target);
      }
    } else {
      oid_t target = referenceAt(engine.recordAddress(id), fd);
      if (target != 0) dropInverseOfRemoved(engine, fd, id, target);
    }
  }
}

namespace {

// The records `object` refers to through fields with an inverse refer back
// to the new record `id`.
void addAllInverses(dbEngine& engine, dbTableDescriptor* table, oid_t id, const void* object) {
  for (dbFieldDescriptor* fd = table->withInverse; fd != nullptr; fd = fd->nextWithInverse) {
    if (fd->type == dbField::tpArray) {
      ObjectReferences refs = objectArray(object, fd);
      for (uint32_t i = refs.count; i-- > 0;) {
        if (refs[i] != 0) addInverse(engine, fd, id, refs[i]);
      }
    } else if (oid_t target = objectReference(object, fd); target != 0) {
      addInverse(engine, fd, id, target);
    }
  }
}

oid_t insertRow(dbEngine& engine, dbTableDescriptor* table, const void* object) {
  engine.markModified();
  uint32_t size = recordImageSize(table->firstColumn, object, table->fixedSize);
  oid_t id = linkNewRow(engine, table->tableId, size);
  storeRecord(table->firstColumn, engine.recordAddress(id), object, table->fixedSize);
  uint32_t nRows = definition(engine, table->tableId)->nRows;
  addAllInverses(engine, table, id, object);
  dbIndexRecord(engine, table, id, nRows, dbIndexedFields::all);
  return id;
}

void updateRow(dbEngine& engine, oid_t id, dbTableDescriptor* table, const void* object) {
  uint32_t newSize = recordImageSize(table->firstColumn, object, table->fixedSize);
  markChangedFields(table->firstColumn, engine.recordAddress(id), object);

  engine.updatingRecordId = id;
  for (dbFieldDescriptor* fd = table->withInverse; fd != nullptr; fd = fd->nextWithInverse) {
    if (fd->type == dbField::tpArray) {
      ObjectReferences refs = objectArray(object, fd);
      auto stored = [&](uint32_t i) { return arrayElement(engine.recordAddress(id), fd, i); };
      auto given = [&](uint32_t i) { return refs[i]; };
      uint32_t storedCount = referenceArray(engine, engine.recordAddress(id), fd).size;
      uint32_t pos = 0;
      for (uint32_t i = 0; i < storedCount; i++) {
        oid_t target = stored(i);
        if (target != 0 && !occurs(given, refs.count, target, pos)) dropInverse(engine, fd, id, target);
      }
      pos = 0;
      for (uint32_t i = 0; i < refs.count; i++) {
        oid_t target = refs[i];
        if (target != 0 && !occurs(stored, storedCount, target, pos)) addInverse(engine, fd, id, target);
      }
    } else {
      oid_t before = referenceAt(engine.recordAddress(id), fd);
      oid_t after = objectReference(object, fd);
      if (before != after) {
        if (before != 0) dropInverse(engine, fd, id, before);
        if (after != 0) addInverse(engine, fd, id, after);
      }
    }
  }
  engine.updatingRecordId = 0;

  dbUnindexRecord(engine, table, id, dbIndexedFields::changed);

  const offs_t oldPos = engine.indexEntry(id);
  char* rec = engine.writableRecord(id, newSize);
  if (engine.indexEntry(id) == oldPos) {
    // The object's strings and arrays may point into this very image.
    ScratchImage scratch(newSize);
    storeRecord(table->firstColumn, scratch.base(), object, table->fixedSize);
    std::memcpy(rec + headerSize, scratch.base() + headerSize, newSize - headerSize);
  } else {
    storeRecord(table->firstColumn, rec, object, table->fixedSize);
  }
  engine.markModified();

  dbIndexRecord(engine, table, id, 0, dbIndexedFields::changed);
  dbClearChangedMarks(table);
  // Other cursors of this thread standing on the record show the new values.
  refreshCursorsOn(engine, id);
}

}  // namespace

oid_t insertRecord(dbEngine& engine, dbTableDescriptor* table, const void* object) {
  if (!engine.isOpen()) {
    reportFailedCheck(&engine.owner, "opened", __FILE__, __LINE__);
    return 0;
  }
  if (!engine.enterTransaction(true)) return 0;
  oid_t id = 0;
  changeOrRollBack(engine, [&] { id = insertRow(engine, table, object); });
  return id;
}

oid_t insertObject(dbTableDescriptor& table, const void* object) {
  dbDatabase* db = table.ownerDatabase;
  if (db == nullptr || db == dbTableDescriptor::anyDatabase) {
    reportFailedCheck(nullptr, "db != NULL && db != dbTableDescriptor::anyDatabase", __FILE__, __LINE__);
    return 0;
  }
  oid_t id = 0;
  dbEngine& engine = engineOf(*db);
  engine.survivesDamage([&] { id = insertRecord(engine, &table, object); });
  return id;
}

bool isLiveRecord(const dbDatabase& db, oid_t id) {
  const dbEngine& e = engineOf(db);
  return id < e.getUsedHandles() && isLiveRecordEntry(e.indexEntry(id));
}

bool updateRecord(dbEngine& engine, oid_t id, dbTableDescriptor* table, const void* object) {
  if (!engine.isOpen()) {
    reportFailedCheck(&engine.owner, "opened", __FILE__, __LINE__);
    return false;
  }
  if (!engine.enterTransaction(true)) return false;
  if (changeOrRollBack(engine, [&] { updateRow(engine, id, table, object); })) return true;
  dbClearChangedMarks(table);
  return false;
}

bool removeRecord(dbEngine& engine, dbTableDescriptor* table, oid_t id) {
  if (engine.refuseWhenFailed()) return false;
  return changeOrRollBack(engine, [&] { removeRow(engine, table, id); });
}

bool clearTable(dbEngine& engine, dbTableDescriptor* table) {
  if (!engine.enterTransaction(true)) return false;
  return changeOrRollBack(engine, [&] {
    ScopedKey clearing(tablesBeingCleared, engine, table->tableId);
    engine.markModified();
    auto* def = reinterpret_cast<dbTableDefinition*>(writableRecordCopy(engine, table->tableId));
    oid_t row = def->firstRow;
    def->firstRow = def->lastRow = 0;
    def->nRows = 0;
    while (row != 0) {
      oid_t next = header(engine.recordAddress(row))->next;
      dropAllInverses(engine, table, row);
      engine.dropRecord(row);
      row = next;
    }
    dbPurgeIndices(engine, table);
  });
}

}  // namespace varnel
