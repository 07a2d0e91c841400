/*
 * Provides the schema tests with a placeholder database pointer, a regex escaper, walks over a
 * table descriptor's flat field chain, and row access below the cursor level. insertRow, rowsOf
 * and definitionId read and write record images through engineOf, so they rely on the caller's
 * open transaction.
 */
#include "schema/schema_support.h"

#include <cstring>

#include "schema/record_image.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {

dbDatabase* layoutOnly() {
  // Only the address matters: one static char gives a stable pointer that is not a real database,
  // so it must never be dereferenced.
  static char marker;
  return reinterpret_cast<dbDatabase*>(&marker);
}

std::string literally(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each regex metacharacter gets a backslash in front, so "a.b" becomes a\.b.
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::vector<dbFieldDescriptor*> chainOf(const dbTableDescriptor& table) {
  std::vector<dbFieldDescriptor*> out;
  for (dbFieldDescriptor* fd = table.fieldChain; fd != nullptr; fd = fd->nextInTable) out.push_back(fd);
  return out;
}

dbFieldDescriptor* fieldByPath(const dbTableDescriptor& table, const std::string& path) {
  for (dbFieldDescriptor* fd = table.fieldChain; fd != nullptr; fd = fd->nextInTable) {
    if (path == fd->pathName) return fd;
  }
  return nullptr;
}

oid_t insertRow(dbDatabase& db, dbTableDescriptor& table, const void* object) {
  // The image size is needed before the row exists, and the image is written only after linking,
  // because its address comes from the new id.
  uint32_t size = recordImageSize(table.firstColumn, object, table.fixedSize);
  oid_t id = linkNewRow(engineOf(db), table.tableId, size);
  storeRecord(table.firstColumn, engineOf(db).recordAddress(id), object, table.fixedSize);
  return id;
}

std::vector<oid_t> rowsOf(dbDatabase& db, oid_t tableId) {
  std::vector<oid_t> out;
  auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(tableId));
  // A next id of 0 ends the list, so a table with no rows gives an empty vector.
  for (oid_t row = def->firstRow; row != 0;) {
    out.push_back(row);
    row = reinterpret_cast<const dbRecordHeader*>(engineOf(db).recordAddress(row))->next;
  }
  return out;
}

oid_t definitionId(dbDatabase& db, const char* name) {
  for (oid_t row : rowsOf(db, dbMetatableId)) {
    auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(row));
    if (std::strcmp(def->nameText(), name) == 0) return row;
  }
  // 0 also means "not found" here.
  return 0;
}

}  // namespace varnel::test
