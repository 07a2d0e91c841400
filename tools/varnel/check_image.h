// Pieces shared by the parts of the integrity check: the report it prints,
// its read-only view of the committed state and what each id was found to
// belong to.
// Its reading of stored values is its own, not the engine's, on purpose: engine faults show.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "inspect.h"
#include "stored_schema.h"
#include "storage/file_layout.h"

namespace varnel::cli::checking {

std::string num(uint64_t v);
std::string hex(uint32_t v);

// Prints problems as they are found; a kind of problem is printed a limited
// number of times and then only counted, so a wrecked file gives a report a
// person can read.
class Report {
 public:
  explicit Report(std::FILE* out) : out(out) {}
  void problem(const std::string& kind, const std::string& text);
  void note(const std::string& text);
  // Lines "N more KIND problems" for the kinds that were cut short.
  void closeKinds();
  uint64_t problems() const { return total; }

 private:
  static constexpr uint64_t maxPerKind = 20;
  std::FILE* out;
  std::map<std::string, uint64_t> counts;
  uint64_t total = 0;
};

// The committed state of a mapped file. Every accessor checks positions
// against the file before reading; the root has been validated.
struct Image {
  const char* base = nullptr;
  uint64_t length = 0;
  dbIndexRoot root{};
  uint32_t handles = 0;

  bool contains(uint64_t pos, uint64_t len) const { return pos <= length && len <= length - pos; }
  uint32_t word(uint64_t pos) const {
    uint32_t v;
    std::memcpy(&v, base + pos, sizeof v);
    return v;
  }
  // id must be below handles.
  uint32_t entry(oid_t id) const { return word(root.indexPos + 4ULL * id); }
  // Position and size (rounded to the allocation unit) of a live object that
  // lies inside the file; false for free ids and unusable entries.
  bool extent(oid_t id, uint64_t& pos, uint64_t& size) const;
  // A live record inside the file, or nullptr.
  const char* record(oid_t id, uint32_t& size) const;
  // A live internal object of the given tag inside the file, or nullptr.
  const char* object(oid_t id, uint32_t tag) const;
  // Bitmap page p (0-based), or nullptr when the committed index has none.
  const uint8_t* bitmapPage(uint32_t p) const;
};

// What the tables and indices found each id to be.
struct Claims {
  explicit Claims(uint32_t handles) : rowOf(handles, -1), soundRow(handles, 0), claimed(handles, 0) {}
  std::vector<int32_t> rowOf;      // index of the table whose row list holds the id, -1 none
  std::vector<uint8_t> soundRow;   // the row decoded without problems: its keys can be read
  std::vector<uint8_t> claimed;    // reached from a table definition, row list or index
  bool complete = true;            // every list and index could be followed to its end
};

struct Totals {
  uint64_t tables = 0;
  uint64_t rows = 0;
  uint64_t hashIndices = 0;
  uint64_t trees = 0;
  uint64_t objects = 0;
};

// Extents of all objects: overlaps, bitmap marks of every unit, space marked
// in use that no object holds, the bitmap pages and the free id chain.
void checkStorage(const Image& image, Report& report, Totals& totals);

// Key of a field in a row, as the indices read it.
struct Key {
  const char* data = nullptr;
  uint32_t length = 0;  // bytes hashed: a string's text without its NUL
};
bool readKey(const Image& image, oid_t id, const StoredField& field, Key& key);
int compareKeys(uint32_t type, const Key& a, const Key& b);
uint32_t hashKey(const Key& key);

// One table as the check sees it.
struct CheckedTable {
  const StoredTable* def = nullptr;
  int32_t index = 0;  // position in StoredDatabase::tables()
  const std::vector<oid_t>* rows = nullptr;
  bool rowsComplete = false;
  std::string label;  // table "name"
};

void checkHashIndex(const Image& image, Claims& claims, Report& report, const CheckedTable& table,
                    const StoredField& field);
void checkTree(const Image& image, Claims& claims, Report& report, const CheckedTable& table, const StoredField& field);

// Row lists, definitions, indices, inverse references and objects no table
// or index holds.
void checkTables(const Image& image, const Inspection& inspection, const StoredDatabase& schema, Report& report,
                 Totals& totals);

}  // namespace varnel::cli::checking
