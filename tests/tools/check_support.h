// Databases for the integrity check tests: a schema with an index on a field
// of every key type and inverse references of every shape, filled through
// the engine, and a way to find objects in the file to damage them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/every_kind.h"
#include "varnel/array.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/database.h"
#include "varnel/short_names.h"

namespace varnel::test {

struct ckGroup;

// One hashed and tree-indexed field of each key type; a one-to-one inverse
// within the table and a many-to-one one into ckGroup.
struct ckItem : EveryScalarKind {
  const char* name = "";
  uint8_t raw[6] = {};
  dbReference<ckItem> link;
  dbReference<ckGroup> group;
  dbReference<ckItem> partner;
  TYPE_DESCRIPTOR(EVERY_SCALAR_KIND(IndexHash | IndexTree), KEY(name, IndexHash | IndexTree), RAWKEY(raw, IndexHash | IndexTree),
                  KEY(link, IndexHash | IndexTree), RELATION(group, "items"), RELATION(partner, "partner"));
};

// Many-to-many within the table (peers), one-to-many into ckItem.
struct ckGroup {
  const char* title = "";
  dbArray<dbReference<ckItem>> items;
  dbArray<dbReference<ckGroup>> peers;
  TYPE_DESCRIPTOR(KEY(title, IndexTree), RELATION(items, "group"), RELATION(peers, "peers"));
};

// The database object the classes above are bound to.
dbDatabase& checkDatabaseObject();

// What a sample holds after it was written.
enum class SampleStage {
  inserted,   // groups and items inserted and committed
  reworked,   // then items removed and updated, a group removed, a batch rolled back
  // One transaction inserts the items out of key order, reads each T-tree
  // in the middle (checking its order and size), updates and removes some,
  // inserts more and commits; a further batch is rolled back.
  batched,
};

// Writes a sample database of `items` items to `path` and closes it.
void writeSample(const std::string& path, uint32_t items, SampleStage stage);

// A child process opens the sample, commits `items` more items, then
// inserts more without committing and dies: the file is left dirty.
void crashDuringInsert(const std::string& path, uint32_t items);

// The committed state of a closed file, read and changed through plain file
// access, for damaging it in chosen places.
struct FileView {
  std::string path;
  uint32_t length() const;
  uint32_t word(uint64_t pos) const;
  void setWord(uint64_t pos, uint32_t value) const;
  uint32_t rootField(uint32_t field) const;  // of the committed root
  uint32_t entry(oid_t id) const;
  uint32_t pos(oid_t id) const { return entry(id) & ~7u; }
  void setEntry(oid_t id, uint32_t value) const;  // in both index tables
  // Bucket heads of a hash index: (bucket, first item id) of non-empty ones.
  std::vector<std::pair<uint32_t, oid_t>> buckets(oid_t header) const;
};

// Ids from 'varnel tables': a table's definition id and its fields' offset
// and index ids.
struct FieldIds {
  uint32_t offset = 0;
  oid_t hash = 0;
  oid_t tree = 0;
};
struct TableIds {
  oid_t id = 0;
  std::map<std::string, FieldIds> fields;
};
std::map<std::string, TableIds> tableIds(const std::string& path);

// Row ids of a table in row-list order ('varnel dump').
std::vector<oid_t> rowIds(const std::string& path, const std::string& table);

}  // namespace varnel::test
