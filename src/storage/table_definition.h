// The stored table-definition record: a row of the built-in "Metatable".
#pragma once
#include <cstdint>
#include <cstring>
#include <span>

#include "storage/file_layout.h"

namespace varnel {

// A varying field: size in bytes (strings: NUL included) and offset.
struct dbVarying {
  uint32_t size;
  int32_t offs;
};

struct dbStoredField {
  dbVarying name;
  dbVarying tableName;
  dbVarying inverse;
  uint32_t type;
  uint32_t offset;
  uint32_t size;
  oid_t hashTable;
  oid_t tTree;

  const char* nameText() const { return reinterpret_cast<const char*>(this) + name.offs; }
  const char* tableNameText() const { return reinterpret_cast<const char*>(this) + tableName.offs; }
  const char* inverseText() const { return reinterpret_cast<const char*>(this) + inverse.offs; }
};
static_assert(sizeof(dbStoredField) == 44);

struct dbTableDefinition {
  dbRecordHeader header;
  dbVarying name;
  dbVarying fields;
  uint32_t fixedSize;
  uint32_t nRows;
  uint32_t nColumns;
  oid_t firstRow;
  oid_t lastRow;

  const char* nameText() const { return reinterpret_cast<const char*>(this) + name.offs; }
  dbStoredField* field(uint32_t i) {
    return reinterpret_cast<dbStoredField*>(reinterpret_cast<char*>(this) + fields.offs) + i;
  }
  const dbStoredField* field(uint32_t i) const {
    return reinterpret_cast<const dbStoredField*>(reinterpret_cast<const char*>(this) + fields.offs) + i;
  }
};
static_assert(sizeof(dbTableDefinition) == 48);

// A field of the Metatable's own definition: path name, type code, size
// and offset in the record (or in the stored field, for "fields[]." ones).
struct dbMetaField {
  const char* name;
  uint32_t type, size, offset;
};
// The Metatable's fields, in stored order.
std::span<const dbMetaField> metatableFields();

// Size of the Metatable's own definition and the routine writing it into a
// record of that size.
uint32_t metatableDefinitionSize();
void writeMetatableDefinition(char* record);

}  // namespace varnel
