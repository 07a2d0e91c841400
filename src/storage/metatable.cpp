/*
 * Builds the Metatable's own row, the one a new file gets when it is formatted. A fixed list of
 * field descriptors gives each stored field's name, type, size and offset. metatableDefinitionSize
 * and writeMetatableDefinition must agree on one layout: the definition, then one dbStoredField
 * per descriptor, then the table name, then each field's name followed by two empty strings.
 */
#include "storage/table_definition.h"

#include <cstddef>

namespace varnel {

namespace {

constexpr uint32_t varyingSize = sizeof(dbVarying);
constexpr uint32_t wordSize = sizeof(uint32_t);
constexpr uint32_t idSize = sizeof(oid_t);

// The Metatable describes its own rows: a table definition and, in its
// varying part, the stored fields.
constexpr dbMetaField metaFields[] = {
    {"name", dbField::tpString, varyingSize, offsetof(dbTableDefinition, name)},
    {"fields", dbField::tpArray, varyingSize, offsetof(dbTableDefinition, fields)},
    {"fields[]", dbField::tpComposite, sizeof(dbStoredField), 0},
    {"fields[].name", dbField::tpString, varyingSize, offsetof(dbStoredField, name)},
    {"fields[].tableName", dbField::tpString, varyingSize, offsetof(dbStoredField, tableName)},
    {"fields[].inverse", dbField::tpString, varyingSize, offsetof(dbStoredField, inverse)},
    {"fields[].type", dbField::tpInteger4, wordSize, offsetof(dbStoredField, type)},
    {"fields[].offset", dbField::tpInteger4, wordSize, offsetof(dbStoredField, offset)},
    {"fields[].size", dbField::tpInteger4, wordSize, offsetof(dbStoredField, size)},
    {"fields[].hashTable", dbField::tpReference, idSize, offsetof(dbStoredField, hashTable)},
    {"fields[].tTree", dbField::tpReference, idSize, offsetof(dbStoredField, tTree)},
    {"fixedSize", dbField::tpInteger4, wordSize, offsetof(dbTableDefinition, fixedSize)},
    {"nRows", dbField::tpInteger4, wordSize, offsetof(dbTableDefinition, nRows)},
    {"nColumns", dbField::tpInteger4, wordSize, offsetof(dbTableDefinition, nColumns)},
    {"firstRow", dbField::tpReference, idSize, offsetof(dbTableDefinition, firstRow)},
    {"lastRow", dbField::tpReference, idSize, offsetof(dbTableDefinition, lastRow)},
};
constexpr uint32_t nMetaFields = sizeof(metaFields) / sizeof(metaFields[0]);
// sizeof counts the terminating NUL, so the stored name length is 10.
constexpr const char metatableName[] = "Metatable";

}  // namespace

// A view of the static table, so it stays valid for the life of the program.
std::span<const dbMetaField> metatableFields() { return metaFields; }

uint32_t metatableDefinitionSize() {
  uint32_t size = sizeof(dbTableDefinition) + nMetaFields * sizeof(dbStoredField) + sizeof(metatableName);
  // The 3 bytes are the name's NUL plus the one-byte empty tableName and inverse strings. For
  // example, "name" adds 7 bytes.
  for (const dbMetaField& f : metaFields) size += static_cast<uint32_t>(std::strlen(f.name)) + 3;
  return size;
}

void writeMetatableDefinition(char* record) {
  auto* def = reinterpret_cast<dbTableDefinition*>(record);
  // The strings start right after the stored-field array.
  uint32_t pos = sizeof(dbTableDefinition) + nMetaFields * sizeof(dbStoredField);
  // The table name's offset is counted from the record start, where def lies.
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
    // Each field's string offsets are relative to that field's own start. For field 1, base is
    // sizeof(dbTableDefinition) + sizeof(dbStoredField), and its name offset is pos minus that.
    int32_t base = static_cast<int32_t>(sizeof(dbTableDefinition) + i * sizeof(dbStoredField));
    uint32_t len = static_cast<uint32_t>(std::strlen(metaFields[i].name)) + 1;
    f->name = {len, static_cast<int32_t>(pos) - base};
    std::memcpy(record + pos, metaFields[i].name, len);
    pos += len;
    // An empty string is stored as its NUL alone, with length 1.
    f->tableName = {1, static_cast<int32_t>(pos) - base};
    record[pos++] = '\0';
    f->inverse = {1, static_cast<int32_t>(pos) - base};
    record[pos++] = '\0';
    f->type = metaFields[i].type;
    f->offset = metaFields[i].offset;
    f->size = metaFields[i].size;
    // No Metatable field gets a hash table or tree index.
    f->hashTable = 0;
    f->tTree = 0;
  }
}

}  // namespace varnel
