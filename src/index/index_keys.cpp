/*
 * Reads a record's key at the field offset (strings through their stored varying descriptor),
 * hashes its bytes and compares keys by the field's stored type.
 */
#include "index/index_keys.h"

#include <cstring>

#include "index/stored_values.h"
#include "varnel/class.h"
#include "storage/table_definition.h"
#include "storage/engine.h"

namespace varnel {

uint32_t hashKeyBytes(const void* key, size_t size) {
  const auto* p = static_cast<const unsigned char*>(key);
  uint32_t h = 0;
  // Wraps modulo 2^32; for bytes {1, 2}: h = 1, then 1*31 + 2 = 33.
  for (size_t i = 0; i < size; i++) h = h * 31 + p[i];
  return h;
}

dbKeyField::StoredKey dbKeyField::stored(const dbEngine& engine, oid_t recordId) const {
  return storedIn(engine, engine.recordAddress(recordId));
}

dbKeyField::StoredKey dbKeyField::storedIn(const dbEngine& engine, const char* record) const {
  if (type != dbField::tpString) return {record + offset, size};
  const dbVarying v = loadStored<dbVarying>(record + offset);
  // The text must lie in the file, ending with its NUL there, before it is read.
  engine.checkStoredBytes(record + v.offs, v.size, true);
  // The size counts the NUL, so the hash leaves it out.
  return {record + v.offs, v.size - 1};
}

uint32_t dbKeyField::hashOf(const dbEngine& engine, oid_t recordId) const {
  const StoredKey k = stored(engine, recordId);
  return hashKeyBytes(k.bytes, k.hashedLength);
}

int dbKeyField::compare(const void* a, const void* b) const {
  return compareStoredValue(type, a, b, size, rawCompare);
}

}  // namespace varnel
