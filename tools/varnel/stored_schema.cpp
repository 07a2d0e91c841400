/*
 * Opens a database file through a read-only mapping and rebuilds its table definitions from the
 * committed state alone. open reads the header, picks the committed index root, reads the
 * Metatable's own definition, then walks the Metatable's row list with forEachRow, turning each
 * row into a StoredTable through readDefinition. Every lookup of an object id goes through
 * recordExtent, which checks the index entry, the offset and the record size against the mapping
 * before any byte is read. forEachRow and decodeRow read through the mapping and the root that
 * open fills in, so they work only after open has succeeded.
 */
#include "stored_schema.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "inspect.h"
#include "row_format.h"
#include "varnel/class.h"
#include "platform/mapped_file.h"
#include "storage/table_definition.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// The fixed-part width each type must have in a stored entry; 0 when any.
uint32_t requiredSize(uint32_t type) {
  // readDefinition uses this to reject entries whose size disagrees with their type: a tpInteger2
  // field stored with size 4 fails, while composites, bytes and any other code give 0 and pass
  // with any size.
  switch (type) {
    case dbField::tpLogical:
    case dbField::tpInteger1:
      return 1;
    case dbField::tpInteger2:
      return 2;
    case dbField::tpInteger4:
    case dbField::tpFloat4:
    case dbField::tpReference:
      return 4;
    case dbField::tpInteger8:
    case dbField::tpReal8:
    case dbField::tpString:
    case dbField::tpArray:
      return 8;
    default:
      return 0;
  }
}

// Accepts the plain data codes up to tpArray plus tpComposite and tpBytes; the method codes lie
// between tpArray and tpComposite, so a stored entry typed tpMethodInteger4 makes its definition
// fail.
bool knownDataType(uint32_t type) {
  return type <= dbField::tpArray || type == dbField::tpComposite || type == dbField::tpBytes;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The file may be truncated by another process while it is mapped: reading
// past its new end raises SIGBUS, which must not look like a crash.
char busMessage[512];

// Runs inside a signal handler, so it calls only write and _exit. The text was formatted
// beforehand by open, and strnlen keeps the write within the buffer.
void onBusError(int) {
  ssize_t n = write(STDERR_FILENO, busMessage, strnlen(busMessage, sizeof busMessage));
  (void)n;
  _exit(exitFailure);
}

}  // namespace

std::string typeName(uint32_t type) {
  static const char* const names[] = {
      "tpLogical",      "tpInteger1",       "tpInteger2",       "tpInteger4",        "tpInteger8",
      "tpFloat4",       "tpReal8",          "tpString",         "tpReference",       "tpArray",
      "tpMethodLogical", "tpMethodInteger1", "tpMethodInteger2", "tpMethodInteger4", "tpMethodInteger8",
      "tpMethodFloat4", "tpMethodReal8",    "tpMethodString",   "tpMethodReference", "tpComposite",
      "tpBytes",        nullptr,            "tpAbsent"};
  // The table is indexed by type code. Slot 21 holds no name, so code 21 prints as unknown(21),
  // like any code past the end.
  if (type < sizeof names / sizeof names[0] && names[type] != nullptr) return names[type];
  return "unknown(" + num(type) + ")";
}

bool isSecretName(const std::string& name) {
  std::string lower;
  // Lower-cases byte by byte and then looks for either substring anywhere, so "UserPassword" and
  // "db_passwd_hash" both count.
  for (unsigned char ch : name) lower += static_cast<char>(std::tolower(ch));
  return lower.find("passwd") != std::string::npos || lower.find("password") != std::string::npos;
}

struct StoredDatabase::Mapping {
  dbMappedFile file;
  const char* base = nullptr;
  uint64_t length = 0;
  dbIndexRoot root{};
  struct sigaction previous {};
  bool guarded = false;

  ~Mapping() {
    // Puts back the SIGBUS handler that open replaced, and only when open got far enough to
    // replace it.
    if (guarded) sigaction(SIGBUS, &previous, nullptr);
  }
  // Written as len <= length - pos so that pos + len cannot overflow. With length 100, pos 96 and
  // len 8 it tests 8 <= 4 and fails.
  bool contains(uint64_t pos, uint64_t len) const { return pos <= length && len <= length - pos; }
  uint32_t word(uint64_t pos) const {
    uint32_t v;
    std::memcpy(&v, base + pos, sizeof v);
    return v;
  }
  // The index holds one 4-byte entry per id, so id 3 is read at indexPos + 12. Callers check the
  // id against handlesUsed first.
  uint32_t entry(oid_t id) const { return word(root.indexPos + 4ULL * id); }
};

StoredDatabase::StoredDatabase() = default;
StoredDatabase::~StoredDatabase() = default;

const StoredTable* StoredDatabase::find(const std::string& name) const {
  // A linear search over all tables, the Metatable included; when two tables share a name, the
  // first in row order wins.
  for (const auto& t : all) {
    if (t->name == name) return t.get();
  }
  return nullptr;
}

bool StoredDatabase::recordExtent(oid_t id, uint64_t& pos, uint32_t& size, std::string& why) const {
  // Id 0 is never a record, and ids at or past handlesUsed lie outside the index extent that open
  // checked.
  if (id == 0 || id >= map->root.handlesUsed) {
    why = "id " + num(id) + " is not below handlesUsed " + num(map->root.handlesUsed);
    return false;
  }
  uint32_t e = map->entry(id);
  if (!isLiveRecordEntry(e)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", e);
    why = "id " + num(id) + " is not a record (index entry " + hex + ")";
    return false;
  }
  pos = e;
  // A record must start on an allocation quantum, past the first page, and have room for its
  // header before its size word is read.
  if (pos % dbAllocationQuantum != 0 || pos < dbPageSize || !map->contains(pos, sizeof(dbRecordHeader))) {
    why = "id " + num(id) + ": record offset " + num(pos) + " is not valid";
    return false;
  }
  // The record's first word is its total size, which must cover at least a header and stay inside
  // the mapping.
  size = map->word(pos);
  if (size < sizeof(dbRecordHeader) || !map->contains(pos, size)) {
    why = "id " + num(id) + ": record size " + num(size) + " at offset " + num(pos) + " does not fit the file";
    return false;
  }
  return true;
}

bool StoredDatabase::open(const std::string& path, std::string& error) {
  dbFileHeader header;
  if (!readDatabaseHeader(path, header, error)) return false;
  map = std::make_unique<Mapping>();
  if (int rc = map->file.open(path.c_str(), true, 0); rc != 0) {
    error = "cannot map " + path + ": " + std::strerror(rc);
    return false;
  }
  map->base = map->file.getBase();
  map->length = map->file.getSize();
  if (map->length < sizeof(dbFileHeader)) {
    error = path + " is not a database file: too short";
    return false;
  }
  // Formatted here rather than in the handler, because the handler may only call async-signal-safe
  // functions.
  std::snprintf(busMessage, sizeof busMessage, "varnel: %s changed size while being read\n", path.c_str());
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &map->previous);
  map->guarded = true;

  // The header is taken again from the mapped bytes, which every later read goes through.
  std::memcpy(&header, map->base, sizeof header);
  std::string damaged = path + " is damaged: ";
  // There are two roots, so only 0 and 1 select one.
  if (header.committedRoot > 1) {
    error = damaged + "committedRoot is " + num(header.committedRoot) + " (run 'varnel info')";
    return false;
  }
  isDirty = header.isDirty != 0;
  map->root = header.roots[header.committedRoot];
  const dbIndexRoot& r = map->root;
  // The index must be aligned, lie past the first page, cover the Metatable's id and stay within
  // its capacity, and its handlesUsed 4-byte entries must fit the file.
  if (r.indexPos % dbAllocationQuantum != 0 || r.indexPos < dbPageSize || r.handlesUsed <= dbMetatableId ||
      r.handlesUsed > r.indexCapacity || !map->contains(r.indexPos, 4ULL * r.handlesUsed)) {
    error = damaged + "the committed index root is not valid (run 'varnel info')";
    return false;
  }

  auto meta = std::make_unique<StoredTable>();
  std::string why;
  if (!readDefinition(dbMetatableId, *meta, why)) {
    error = damaged + "Metatable: " + why;
    return false;
  }
  StoredTable* metatable = meta.get();
  // The Metatable is pushed first, so tables() lists it before the tables it describes.
  all.push_back(std::move(meta));
  // The table definitions are the Metatable's rows.
  bool ok = forEachRow(
      *metatable,
      [&](oid_t id, const std::string&) {
        auto t = std::make_unique<StoredTable>();
        // A failed definition stops the walk by returning false, which forEachRow reports as
        // success. why is then the only sign of the failure, so it is tested before ok.
        if (!readDefinition(id, *t, why)) return false;
        all.push_back(std::move(t));
        return true;
      },
      error);
  if (!why.empty()) {
    error = damaged + "table definition " + why;
    return false;
  }
  if (!ok) {
    error = damaged + error;
    return false;
  }
  return true;
}

bool StoredDatabase::readDefinition(oid_t id, StoredTable& t, std::string& why) const {
  uint64_t pos;
  uint32_t size;
  if (!recordExtent(id, pos, size, why)) return false;
  const char* rec = map->base + pos;
  if (size < sizeof(dbTableDefinition)) {
    why = "id " + num(id) + ": record size " + num(size) + " cannot hold a table definition";
    return false;
  }
  dbTableDefinition def;
  std::memcpy(&def, rec, sizeof def);
  // A stored text: inside the record and terminated by its last byte.
  auto text = [&](uint64_t base, const dbVarying& v, std::string& out) {
    // Offsets count from the structure that holds the descriptor: 0 for the table name, and the
    // field entry's position for field names, so an entry at 200 with offs 40 starts at 240. The
    // text must be nonempty and end in a zero byte, so strnlen stops inside it.
    int64_t start = static_cast<int64_t>(base) + v.offs;
    if (v.size == 0 || start < 0 || static_cast<uint64_t>(start) + v.size > size || rec[start + v.size - 1] != '\0') {
      return false;
    }
    out.assign(rec + start, strnlen(rec + start, v.size));
    return true;
  };
  std::string where = "id " + num(id);
  // The name must begin after the fixed definition, not inside it.
  if (def.name.offs < static_cast<int32_t>(sizeof def) || !text(0, def.name, t.name)) {
    why = where + ": the table name lies outside the record or is not terminated";
    return false;
  }
  where.assign(1, '"').append(printableName(t.name)).append("\" (id ").append(num(id)).append(")");
  // Field entries are 44 bytes each, so 3 entries at offset 64 need the record to reach byte 196.
  if (def.fields.offs < static_cast<int32_t>(sizeof def) ||
      static_cast<uint64_t>(def.fields.offs) + 44ULL * def.fields.size > size) {
    why = where + ": the field entries lie outside the record";
    return false;
  }
  if (def.fixedSize < sizeof(dbRecordHeader)) {
    why = where + ": fixedSize " + num(def.fixedSize) + " is smaller than a record header";
    return false;
  }
  t.id = id;
  t.fixedSize = def.fixedSize;
  t.nRows = def.nRows;
  t.nColumns = def.nColumns;
  t.firstRow = def.firstRow;
  t.lastRow = def.lastRow;
  for (uint32_t i = 0; i < def.fields.size; i++) {
    uint64_t entryPos = static_cast<uint64_t>(def.fields.offs) + 44ULL * i;
    dbStoredField e;
    std::memcpy(&e, rec + entryPos, sizeof e);
    auto f = std::make_unique<StoredField>();
    if (!text(entryPos, e.name, f->name) || !text(entryPos, e.tableName, f->refTable) ||
        !text(entryPos, e.inverse, f->inverse)) {
      why = where + ": a name of field entry " + num(i) + " lies outside the record or is not terminated";
      return false;
    }
    f->type = e.type;
    f->offset = e.offset;
    f->size = e.size;
    f->hashTable = e.hashTable;
    f->tTree = e.tTree;
    std::string field = where + ", field \"" + printableName(f->name) + "\"";
    if (!knownDataType(f->type)) {
      why = field + ": type " + typeName(f->type) + " cannot be stored";
      return false;
    }
    // Fixed-width types must carry exactly their width, for example 8 for tpString or tpArray.
    if (uint32_t need = requiredSize(f->type); need != 0 && f->size != need) {
      why = field + ": size " + num(f->size) + " for " + typeName(f->type) + " (must be " + num(need) + ")";
      return false;
    }
    t.fields.push_back(std::move(f));
  }

  // The flat entries in depth-first order make the tree: components follow
  // their structure with its name and a point as prefix, the element of an
  // array follows it as "name[]". Every field must lie inside its level: the
  // fixed part of the record, or the element.
  size_t next = 0;
  std::string problem;
  // Consumes entries from next in depth-first order and returns the entry it started with, or null
  // with problem set. low and high bound the level: top-level fields lie between the record header
  // and fixedSize, components share their structure's bounds, and an element counts from 0 up to
  // its own size, so an element of size 8 needs offset 0. secret passes downward, so every
  // component of a password structure is masked.
  std::function<StoredField*(uint32_t, uint32_t, bool)> parse = [&](uint32_t low, uint32_t high,
                                                                   bool secret) -> StoredField* {
    StoredField* f = t.fields[next++].get();
    f->secret = secret || isSecretName(f->name);
    std::string field = where + ", field \"" + printableName(f->name) + "\"";
    if (f->offset < low || static_cast<uint64_t>(f->offset) + f->size > high) {
      problem = field + ": offset " + num(f->offset) + " and size " + num(f->size) + " leave its level (" + num(low) +
                ".." + num(high) + ")";
      return nullptr;
    }
    if (f->type == dbField::tpComposite) {
      std::string prefix = f->name + ".";
      // Each following entry that carries the prefix becomes a child. For "s", "s.x", "s.y", "a",
      // "a[]", the columns are s with two children and a with one.
      while (next < t.fields.size() && startsWith(t.fields[next]->name, prefix)) {
        StoredField* c = parse(low, high, f->secret);
        if (c == nullptr) return nullptr;
        f->children.push_back(c);
      }
    } else if (f->type == dbField::tpArray) {
      if (next >= t.fields.size() || t.fields[next]->name != f->name + "[]") {
        problem = field + ": the array has no element entry \"" + printableName(f->name) + "[]\" after it";
        return nullptr;
      }
      StoredField* element = parse(0, t.fields[next]->size, f->secret);
      if (element == nullptr) return nullptr;
      f->children.push_back(element);
    }
    return f;
  };
  // Each pass takes one top-level field together with all of its descendants, and the loop ends
  // once every entry has been placed.
  while (next < t.fields.size()) {
    StoredField* f = parse(sizeof(dbRecordHeader), t.fixedSize, false);
    if (f == nullptr) {
      why = problem;
      return false;
    }
    t.columns.push_back(f);
  }
  return true;
}

bool StoredDatabase::forEachRow(const StoredTable& table, const RowVisitor& visit, std::string& error) const {
  std::string list = "table \"" + printableName(table.name) + "\": ";
  // One flag per committed handle. recordExtent has confirmed that the id is below handlesUsed
  // before it indexes this vector.
  std::vector<bool> seen(map->root.handlesUsed);
  oid_t id = table.firstRow, prev = 0;
  uint64_t count = 0;
  while (id != 0) {
    uint64_t pos;
    uint32_t size;
    std::string why;
    if (!recordExtent(id, pos, size, why)) {
      error = list + "row " + num(count + 1) + ": " + why;
      return false;
    }
    // A revisited id means the next links form a loop, which would otherwise never end.
    if (seen[id]) {
      error = list + "the row list runs in a cycle (back to id " + num(id) + ")";
      return false;
    }
    seen[id] = true;
    count++;
    dbRecordHeader h;
    std::memcpy(&h, map->base + pos, sizeof h);
    // Each row must link back to the row before it, and the first row must link back to 0.
    if (h.prev != prev) {
      error = list + "id " + num(id) + " links back to " + num(h.prev) + " instead of " + num(prev);
      return false;
    }
    std::string values;
    if (!decodeRow(table, id, values, why)) {
      error = list + why;
      return false;
    }
    // Stopping early skips the lastRow and nRows checks below.
    if (!visit(id, values)) return true;
    // A dirty file's last committed row may link on to a row of the
    // interrupted transaction: the list ends at lastRow whatever it says.
    if (id == table.lastRow) break;
    prev = id;
    id = h.next;
  }
  // After the break, id equals lastRow. A list that instead ran out at a 0 link passes only if
  // lastRow is 0 as well, as in an empty table.
  if (id != table.lastRow) {
    error = list + "the row list ends at id " + num(prev) + " but lastRow is " + num(table.lastRow);
    return false;
  }
  // nRows is checked against the rows actually linked, so a short or long list fails even when its
  // ends agree.
  if (count != table.nRows) {
    error = list + num(count) + " rows linked, nRows says " + num(table.nRows);
    return false;
  }
  return true;
}

bool StoredDatabase::decodeRow(const StoredTable& table, oid_t id, std::string& values, std::string& error) const {
  uint64_t pos;
  uint32_t size;
  if (!recordExtent(id, pos, size, error)) return false;
  // The fixed part must be whole before formatRowValues reads the columns out of it.
  if (size < table.fixedSize) {
    error = "id " + num(id) + ": record of " + num(size) + " bytes is shorter than the fixed part (" +
            num(table.fixedSize) + ")";
    return false;
  }
  std::string problem;
  if (!formatRowValues(table, map->base + pos, size, values, problem)) {
    error = "id " + num(id) + ": " + problem;
    return false;
  }
  return true;
}

}  // namespace varnel::cli
