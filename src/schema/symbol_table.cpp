/*
 * Interns names in one process-wide chained hash table of 1009 buckets, reached through a
 * function-local static and guarded by one mutex. intern hashes before taking the lock, then
 * either returns the entry already stored for the name or prepends a new one. The destructor frees
 * every entry and the texts they copied.
 */
#include "schema/symbol_table.h"

#include <cstring>

namespace varnel {

dbSymbolTable& dbSymbolTable::instance() {
  static dbSymbolTable table;
  return table;
}

uint32_t dbSymbolTable::hash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++) h = h * 31 + *p;
  return h;
}

int dbSymbolTable::intern(const char*& name, int tag, bool copy) {
  dbSymbolTable& t = instance();
  uint32_t h = hash(name);
  std::lock_guard<std::mutex> guard(t.mutex);
  Entry*& bucket = t.buckets[h % hashTableSize];
  for (Entry* e = bucket; e != nullptr; e = e->link) {
    if (e->hash == h && std::strcmp(e->text, name) == 0) {
      name = e->text;
      return e->tag;
    }
  }
  const char* text = name;
  if (copy) {
    size_t len = std::strlen(name) + 1;
    char* c = new char[len];
    std::memcpy(c, name, len);
    text = c;
  }
  // Lookup runs before insertion under the same lock, so each name has one entry; for a name
  // already present the passed tag and copy flag are ignored and the first tag is returned.
  bucket = new Entry{bucket, text, h, tag, copy};
  name = text;
  return tag;
}

dbSymbolTable::~dbSymbolTable() {
  for (Entry*& head : buckets) {
    while (head != nullptr) {
      Entry* e = head;
      head = e->link;
      if (e->ownsText) delete[] e->text;
      delete e;
    }
  }
}

}  // namespace varnel
