// Program-wide interned names: table and field names of the described
// classes, names met in query text and the keywords of the query language.
// Interned names compare by pointer.
#pragma once
#include <cstdint>
#include <mutex>

namespace varnel {

class dbSymbolTable {
 public:
  static constexpr unsigned hashTableSize = 1009;

  // Replaces `name` by the stored copy and returns the stored tag. A new
  // name is stored with `tag`; with `copy` its characters are copied,
  // otherwise they must outlive the table.
  static int intern(const char*& name, int tag = 0, bool copy = false);
  static uint32_t hash(const char* name);

  ~dbSymbolTable();

 private:
  struct Entry {
    Entry* link;
    const char* text;
    uint32_t hash;
    int tag;
    bool ownsText;
  };
  static dbSymbolTable& instance();
  Entry* buckets[hashTableSize] = {};
  std::mutex mutex;
};

}  // namespace varnel
