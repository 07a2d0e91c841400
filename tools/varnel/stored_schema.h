// Reading the tables of any database file through its stored table
// definitions alone, without the application's classes: the file is mapped
// read-only, the committed state is parsed, and every offset, count and link
// is checked before it is followed, so a damaged file gives an error, not a
// crash.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/file_layout.h"

namespace varnel::cli {

// One entry of a stored definition, with the tree the flat entries imply:
// a structure's components follow it ("s.x"), an array's element follows
// it ("a[]").
struct StoredField {
  std::string name;  // full path name as stored
  std::string refTable;
  std::string inverse;
  uint32_t type = 0;
  uint32_t offset = 0;  // from the record, or from the element inside arrays
  uint32_t size = 0;
  oid_t hashTable = 0;
  oid_t tTree = 0;
  std::vector<const StoredField*> children;  // components, or the one element
  bool secret = false;                       // a password: shown masked
};

struct StoredTable {
  oid_t id = 0;
  std::string name;
  uint32_t fixedSize = 0;
  uint32_t nRows = 0;
  uint32_t nColumns = 0;
  oid_t firstRow = 0;
  oid_t lastRow = 0;
  std::vector<std::unique_ptr<StoredField>> fields;  // in stored order
  std::vector<const StoredField*> columns;           // the top level
};

// Name of a type code as the file format names it ("tpInteger4").
std::string typeName(uint32_t type);

// Whether a field name denotes a password.
bool isSecretName(const std::string& name);

class StoredDatabase {
 public:
  StoredDatabase();
  ~StoredDatabase();
  StoredDatabase(const StoredDatabase&) = delete;
  StoredDatabase& operator=(const StoredDatabase&) = delete;

  // Maps the file and reads the Metatable and every table definition of the
  // committed state. False with `error` set when that fails.
  bool open(const std::string& path, std::string& error);

  // The Metatable first, then the tables in the Metatable's row order.
  const std::vector<std::unique_ptr<StoredTable>>& tables() const { return all; }
  const StoredTable* find(const std::string& name) const;
  bool dirty() const { return isDirty; }

  // Calls `visit` with each row's id and its decoded values, in table order,
  // until `visit` returns false. Returns false with `error` set when the
  // row list or a row is damaged (the rows before it have been visited).
  using RowVisitor = std::function<bool(oid_t id, const std::string& values)>;
  bool forEachRow(const StoredTable& table, const RowVisitor& visit, std::string& error) const;

  // Decodes the row `id` of `table` alone: a live record at least the fixed
  // part long whose strings and arrays lie inside it. False with `error`
  // set ("id N: ...") when it is damaged.
  bool decodeRow(const StoredTable& table, oid_t id, std::string& values, std::string& error) const;

 private:
  struct Mapping;
  bool readDefinition(oid_t id, StoredTable& table, std::string& why) const;
  bool recordExtent(oid_t id, uint64_t& pos, uint32_t& size, std::string& why) const;

  std::unique_ptr<Mapping> map;
  std::vector<std::unique_ptr<StoredTable>> all;
  bool isDirty = false;
};

}  // namespace varnel::cli
