// Keys of indexed fields as both index kinds see them: read from the stored
// record (never copied), hashed over their stored bytes, compared by the
// field's stored type.
#pragma once
#include <cstddef>
#include <cstdint>

#include "storage/engine.h"
#include "index/index.h"

namespace varnel {

// One indexed field of a table.
struct dbKeyField {
  int type;                // dbField::tp...
  uint32_t size;           // recordSize
  uint32_t offset;         // recordOffset
  dbRawCompare rawCompare; // raw fields only; null = byte comparison

  // Address of the key of stored record `recordId`: the text for strings,
  // the field's bytes otherwise. Valid until the image moves. A text that
  // does not lie in the file, ending with its NUL there, is damage.
  const char* keyOf(const dbEngine& engine, oid_t recordId) const { return stored(engine, recordId).bytes; }
  // The same for a record the caller has already read through
  // recordAddress (whose checks stand for the record's place and size).
  const char* keyIn(const dbEngine& engine, const char* record) const { return storedIn(engine, record).bytes; }
  // Hash of the key's bytes: a string's text without its NUL, otherwise the
  // field's stored bytes.
  uint32_t hashOf(const dbEngine& engine, oid_t recordId) const;

  // <0, 0, >0 like strcmp; a and b address keys as keyIn gives them.
  int compare(const void* a, const void* b) const;

 private:
  struct StoredKey {
    const char* bytes;
    size_t hashedLength;
  };
  StoredKey stored(const dbEngine& engine, oid_t recordId) const;
  StoredKey storedIn(const dbEngine& engine, const char* record) const;
};

// The record key of `recordId` compared with the key of `other`.
inline int compareRecords(const dbEngine& engine, const dbKeyField& f, oid_t recordId, oid_t other) {
  return f.compare(f.keyOf(engine, recordId), f.keyOf(engine, other));
}

}  // namespace varnel
