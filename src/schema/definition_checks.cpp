// The stored table definitions as open finds them: everything matching,
// conversion and record access read from them is checked once here.
#include <string>

#include "schema/schema_loader.h"
#include "storage/engine.h"

namespace varnel {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// A NUL-terminated text of `size` bytes at `offs` from `base`, which lies
// `baseOffset` bytes into a record of `recordSize` bytes.
bool validText(const char* base, uint64_t baseOffset, const dbVarying& v, uint32_t recordSize) {
  const int64_t start = static_cast<int64_t>(baseOffset) + v.offs;
  if (v.size == 0 || start < static_cast<int64_t>(sizeof(dbRecordHeader)) ||
      static_cast<uint64_t>(start) + v.size > recordSize) {
    return false;
  }
  return base[v.offs + static_cast<int64_t>(v.size) - 1] == '\0';
}

// An index id of a field: 0, or an object of the tag's kind.
bool validIndexId(dbEngine& engine, oid_t id, uint32_t tag) {
  return id == 0 ||
         (id < engine.getUsedHandles() && (engine.indexEntry(id) & (dbFreeHandleMarker | dbInternalObjectMarker)) == tag);
}

// The stored size a field of a scalar, string, reference or array type
// has; 0 for the other types (composites, raw bytes), whose size varies.
uint32_t storedSizeOf(uint32_t type) {
  static const uint32_t sizes[] = {1, 1, 2, 4, 8, 4, 8, 8, 4, 8};
  return type < sizeof sizes / sizeof sizes[0] ? sizes[type] : 0;
}

bool validRowId(dbEngine& engine, oid_t id) { return id == 0 || (id < engine.getUsedHandles() && id != dbMetatableId); }

bool validDefinition(dbEngine& engine, oid_t id, std::string& why) {
  const auto* def = reinterpret_cast<const dbTableDefinition*>(engine.recordAddress(id));
  const uint32_t size = def->header.size;
  const std::string what = "table definition " + num(id) + ": ";
  if (size < sizeof(dbTableDefinition)) {
    why = what + "record of " + num(size) + " bytes is too small";
    return false;
  }
  const char* rec = reinterpret_cast<const char*>(def);
  if (!validText(rec, 0, def->name, size)) {
    why = what + "the table name does not lie within the record";
    return false;
  }
  const uint64_t entries = static_cast<uint64_t>(def->fields.offs) + uint64_t{def->fields.size} * sizeof(dbStoredField);
  if (def->fields.offs < static_cast<int32_t>(sizeof(dbTableDefinition)) || entries > size) {
    why = what + num(def->fields.size) + " field entries do not lie within the record";
    return false;
  }
  if (def->fields.offs % alignof(dbStoredField) != 0) {
    why = what + "its field entries start at offset " + num(def->fields.offs) + ", not on a word boundary";
    return false;
  }
  if (def->fixedSize < sizeof(dbRecordHeader) || !validRowId(engine, def->firstRow) || !validRowId(engine, def->lastRow) ||
      (def->firstRow == 0) != (def->lastRow == 0) || def->nRows >= engine.getUsedHandles()) {
    why = what + "its row list (first " + num(def->firstRow) + ", last " + num(def->lastRow) + ", " +
          num(def->nRows) + " rows, fixed size " + num(def->fixedSize) + ") is not valid";
    return false;
  }
  for (uint32_t i = 0; i < def->fields.size; i++) {
    const dbStoredField* f = def->field(i);
    const uint64_t at = static_cast<uint64_t>(def->fields.offs) + uint64_t{i} * sizeof(dbStoredField);
    const char* base = reinterpret_cast<const char*>(f);
    if (!validText(base, at, f->name, size) || !validText(base, at, f->tableName, size) ||
        !validText(base, at, f->inverse, size)) {
      why = what + "the names of field " + num(i) + " do not lie within the record";
      return false;
    }
    if (f->type > dbField::tpAbsent || (storedSizeOf(f->type) != 0 && f->size != storedSizeOf(f->type))) {
      why = what + "field " + num(i) + " has type code " + num(f->type) + " and size " + num(f->size);
      return false;
    }
    if (!validIndexId(engine, f->hashTable, tagHashTable) || !validIndexId(engine, f->tTree, tagTreeRoot)) {
      why = what + "field " + num(i) + " names an index that is not one";
      return false;
    }
  }
  return true;
}

}  // namespace

bool validStoredDefinitions(dbEngine& engine, std::string& why) {
  if (!validDefinition(engine, dbMetatableId, why)) return false;
  const auto* meta = reinterpret_cast<const dbTableDefinition*>(engine.recordAddress(dbMetatableId));
  const oid_t lastRow = meta->lastRow;
  const uint32_t nRows = meta->nRows;
  // The row list of the Metatable: as many rows as it says, linked both
  // ways, ending at its last row.
  oid_t prev = 0;
  uint32_t count = 0;
  for (oid_t row = meta->firstRow; row != 0; count++) {
    if (count == nRows) {
      why = "the Metatable's row list is longer than its " + num(nRows) + " rows";
      return false;
    }
    if (!validRowId(engine, row)) {
      why = "the Metatable's row list names id " + num(row);
      return false;
    }
    if (!validDefinition(engine, row, why)) return false;
    const auto* header = reinterpret_cast<const dbRecordHeader*>(engine.recordAddress(row));
    if (header->prev != prev) {
      why = "table definition " + num(row) + " is not linked back to " + num(prev);
      return false;
    }
    prev = row;
    row = header->next;
  }
  if (count != nRows || prev != lastRow) {
    why = "the Metatable's row list ends after " + num(count) + " of " + num(nRows) + " rows at " + num(prev) +
          " instead of " + num(lastRow);
    return false;
  }
  return true;
}

}  // namespace varnel
