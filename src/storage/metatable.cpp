#include "storage/table_definition.h"

namespace varnel {

namespace {

struct MetaField {
  const char* name;
  uint32_t type, size, offset;
};

// The Metatable describes its own rows.
constexpr MetaField metaFields[] = {
    {"name", 7, 8, 12},
    {"fields", 9, 8, 20},
    {"fields[]", 19, 44, 0},
    {"fields[].name", 7, 8, 0},
    {"fields[].tableName", 7, 8, 8},
    {"fields[].inverse", 7, 8, 16},
    {"fields[].type", 3, 4, 24},
    {"fields[].offset", 3, 4, 28},
    {"fields[].size", 3, 4, 32},
    {"fields[].hashTable", 8, 4, 36},
    {"fields[].tTree", 8, 4, 40},
    {"fixedSize", 3, 4, 28},
    {"nRows", 3, 4, 32},
    {"nColumns", 3, 4, 36},
    {"firstRow", 8, 4, 40},
    {"lastRow", 8, 4, 44},
};
constexpr uint32_t nMetaFields = sizeof(metaFields) / sizeof(metaFields[0]);
constexpr const char metatableName[] = "Metatable";

}  // namespace

uint32_t metatableDefinitionSize() {
  uint32_t size = sizeof(dbTableDefinition) + nMetaFields * sizeof(dbStoredField) + sizeof(metatableName);
  for (const MetaField& f : metaFields) size += static_cast<uint32_t>(std::strlen(f.name)) + 3;
  return size;
}

void writeMetatableDefinition(char* record) {
  auto* def = reinterpret_cast<dbTableDefinition*>(record);
  uint32_t pos = sizeof(dbTableDefinition) + nMetaFields * sizeof(dbStoredField);
  def->name = {sizeof(metatableName), static_cast<int32_t>(pos)};
  std::memcpy(record + pos, metatableName, sizeof(metatableName));
  pos += sizeof(metatableName);
  def->fields = {nMetaFields, static_cast<int32_t>(sizeof(dbTableDefinition))};
  def->fixedSize = sizeof(dbTableDefinition);
  def->nRows = 0;
  def->nColumns = 5;
  def->firstRow = 0;
  def->lastRow = 0;
  for (uint32_t i = 0; i < nMetaFields; i++) {
    dbStoredField* f = def->field(i);
    int32_t base = static_cast<int32_t>(sizeof(dbTableDefinition) + i * sizeof(dbStoredField));
    uint32_t len = static_cast<uint32_t>(std::strlen(metaFields[i].name)) + 1;
    f->name = {len, static_cast<int32_t>(pos) - base};
    std::memcpy(record + pos, metaFields[i].name, len);
    pos += len;
    f->tableName = {1, static_cast<int32_t>(pos) - base};
    record[pos++] = '\0';
    f->inverse = {1, static_cast<int32_t>(pos) - base};
    record[pos++] = '\0';
    f->type = metaFields[i].type;
    f->offset = metaFields[i].offset;
    f->size = metaFields[i].size;
    f->hashTable = 0;
    f->tTree = 0;
  }
}

}  // namespace varnel
