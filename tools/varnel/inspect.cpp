/*
 * Reads the committed state of a database file through a read-only mapping and checks it without
 * the engine. inspectFile stats and maps the file, copies the header and, for a formatted file,
 * runs Inspector. Inspector validates both index roots, then counts objects, follows the free-id
 * chain, reads the bitmap pages, checks each object's space against the bitmap and walks the
 * metatable and every table's row list, in that order. Findings go into the Inspection as damage
 * or notes through Findings, which caps the lines kept per kind. A SIGBUS handler installed for
 * the duration turns a truncation during the read into an error exit.
 */
#include "inspect.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "platform/mapped_file.h"
#include "storage/table_definition.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace {

// Zero-padded to eight hex digits, e.g. 0x80000000.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string num(uint64_t v) { return std::to_string(v); }

// Collects findings of one kind at most a few times, then only counts them:
// a wrecked index would otherwise print a line per entry.
class Findings {
 public:
  // When total is given, every finding is counted there, including those suppressed from the sink.
  explicit Findings(std::vector<std::string>& sink, uint64_t* total = nullptr) : sink(sink), total(total) {}
  void add(const std::string& kind, const std::string& text) {
    if (total != nullptr) ++*total;
    // Keeps the first maxPerKind texts of each kind; later ones only raise the count.
    size_t n = ++counts[kind];
    if (n <= maxPerKind) sink.push_back(text);
  }
  // Adds one summary line per overfull kind, e.g. 11 "row list" findings give 8 lines plus "3 more
  // row list problems". Clearing counts lets a later run of findings start fresh.
  void finish() {
    for (const auto& [kind, n] : counts) {
      if (n > maxPerKind) sink.push_back(num(n - maxPerKind) + " more " + kind + " problems");
    }
    counts.clear();
  }

 private:
  static constexpr size_t maxPerKind = 8;
  std::vector<std::string>& sink;
  uint64_t* total;
  std::map<std::string, size_t> counts;
};

class Inspector {
 public:
  // Damage findings are also counted into out.damageFound; notes are not counted anywhere.
  Inspector(const char* base, Inspection& out)
      : base(base), length(out.fileLength), out(out), damage(out.damage, &out.damageFound), notes(out.notes) {}

  // The order matters: each step indexes through the committed root, so run stops early when the
  // root selector or the committed root is invalid. finish is reached on every path.
  void run() {
    const dbFileHeader& h = out.header;
    if (h.committedRoot > 1) {
      damage.add("header", "committedRoot is " + num(h.committedRoot) + " (must be 0 or 1): the committed state is unknown");
      finish();
      return;
    }
    c = h.committedRoot;
    // w is the other root, the working one.
    w = 1 - c;
    dirty = h.isDirty != 0;
    // A dirty file's header size is only a note, since recovery takes the file length; on a clean
    // file it is damage.
    if (h.size != length) {
      std::string text = "header size " + num(h.size) + " differs from the file length " + num(length);
      if (dirty) {
        notes.add("size", text + " (the file is dirty: recovery takes the file length)");
      } else {
        damage.add("header", text);
      }
    }
    // The committed root is always checked strictly. The working root is checked strictly only on
    // a clean file.
    out.rootValid[c] = checkRoot(c, true);
    out.rootValid[w] = checkRoot(w, !dirty);
    if (!out.rootValid[c]) {
      finish();
      return;
    }
    committed = h.roots[c];
    handles = committed.handlesUsed;
    // Comparing reads both index tables, so it needs the working root valid; it also makes sense
    // only when no transaction was interrupted.
    if (!dirty && out.rootValid[w]) compareRoots();
    countObjects();
    walkFreeChain();
    readBitmap();
    checkObjectSpace();
    readTables();
    finish();
  }

 private:
  // Written as len <= length - pos after pos <= length so that nothing overflows. E.g. length
  // 4096, pos 4000, len 200: 200 > 96, so false.
  bool contains(uint64_t pos, uint64_t len) const { return pos <= length && len <= length - pos; }
  // memcpy reads a possibly unaligned word from the mapping. The caller must have checked the
  // position with contains.
  uint32_t word(uint64_t pos) const {
    uint32_t v;
    std::memcpy(&v, base + pos, sizeof v);
    return v;
  }
  // Index entries are 4 bytes. Ids below handles stay inside the table, because checkRoot bounds
  // handlesUsed by indexCapacity.
  uint32_t entry(oid_t id) const { return word(committed.indexPos + 4ULL * id); }

  // Problems of the root make it unusable; they are damage when `strict`,
  // otherwise only notes (a dirty file's working root is rebuilt at open).
  bool checkRoot(uint32_t r, bool strict) {
    const dbIndexRoot& root = out.header.roots[r];
    std::vector<std::string> problems;
    // Each table must be 16-aligned, lie past the header page and fit its capacity of 4-byte
    // entries within the file.
    auto table = [&](const char* what, uint32_t pos, uint32_t capacity) {
      if (pos % dbAllocationQuantum != 0) problems.push_back(std::string(what) + " " + num(pos) + " is not a multiple of 16");
      if (pos < dbPageSize) problems.push_back(std::string(what) + " " + num(pos) + " lies in the header page");
      if (!contains(pos, 4ULL * capacity)) {
        problems.push_back(std::string(what) + " " + num(pos) + " with " + num(capacity) +
                           " entries extends beyond the end of the file");
      }
    };
    table("indexPos", root.indexPos, root.indexCapacity);
    table("sparePos", root.sparePos, root.spareCapacity);
    if (root.handlesUsed > root.indexCapacity) {
      problems.push_back("handlesUsed " + num(root.handlesUsed) + " exceeds indexCapacity " + num(root.indexCapacity));
    }
    if (root.handlesUsed < dbFirstRecordId) {
      problems.push_back("handlesUsed " + num(root.handlesUsed) + " is below the reserved ids (" +
                         num(dbFirstRecordId) + ")");
    }
    // 0 means an empty free chain; any other head must be an id in use range.
    if (root.freeHandle != 0 && root.freeHandle >= root.handlesUsed) {
      problems.push_back("freeHandle " + num(root.freeHandle) + " is not below handlesUsed " + num(root.handlesUsed));
    }
    std::string which = "root " + num(r) + (r == out.header.committedRoot ? " (committed)" : " (working)");
    for (const std::string& p : problems) {
      if (strict) {
        damage.add("root", which + ": " + p);
      } else {
        notes.add("root", which + ": " + p + " (the file is dirty: recovery rebuilds this root)");
      }
    }
    // True only with no problems at all, even when they were filed as notes.
    return problems.empty();
  }

  // Between transactions the two roots describe the same state.
  void compareRoots() {
    const dbIndexRoot& a = out.header.roots[c];
    const dbIndexRoot& b = out.header.roots[w];
    // Between transactions each root's spare table is the other's index table, so the positions
    // and capacities must cross-match.
    if (a.sparePos != b.indexPos || b.sparePos != a.indexPos || a.spareCapacity != b.indexCapacity ||
        b.spareCapacity != a.indexCapacity) {
      damage.add("root", "the roots of a clean file do not name each other's index tables");
    }
    if (a.handlesUsed != b.handlesUsed || a.freeHandle != b.freeHandle) {
      damage.add("root", "the roots of a clean file disagree: handlesUsed " + num(a.handlesUsed) + "/" +
                             num(b.handlesUsed) + ", freeHandle " + num(a.freeHandle) + "/" + num(b.freeHandle));
      // The entry comparison below assumes both tables hold the same number of ids, so it is
      // skipped here.
      return;
    }
    uint64_t differing = 0;
    oid_t firstDiffering = 0;
    // Every differing entry is counted, but only one damage line is filed, naming the first.
    for (oid_t id = 0; id < a.handlesUsed; id++) {
      if (word(a.indexPos + 4ULL * id) != word(b.indexPos + 4ULL * id)) {
        if (differing++ == 0) firstDiffering = id;
      }
    }
    if (differing != 0) {
      damage.add("root", num(differing) + " entries differ between the index tables of a clean file (first: id " +
                             num(firstDiffering) + ")");
    }
  }

  // Position and size of the object an entry names, when it lies in the file.
  bool objectExtent(oid_t id, uint32_t e, uint64_t& pos, uint64_t& size) {
    // The marker bits carry the internal-object tag; the remaining bits are the object's file
    // offset.
    uint32_t tag = e & dbInternalObjectMarker;
    pos = e & ~dbInternalObjectMarker;
    std::string what = "id " + num(id) + " (entry " + hex(e) + ")";
    if (pos % dbAllocationQuantum != 0 || pos < dbPageSize) {
      damage.add("object", what + ": offset " + num(pos) + " is not a valid object position");
      return false;
    }
    if (tag != 0) {
      // Internal objects have a fixed size per tag. Records start with their own size word, which
      // must cover at least the header.
      size = internalObjectSize(tag);
    } else {
      if (!contains(pos, sizeof(dbRecordHeader))) {
        damage.add("object", what + ": record offset " + num(pos) + " is beyond the end of the file");
        return false;
      }
      size = word(pos);
      if (size < sizeof(dbRecordHeader)) {
        damage.add("object", what + ": record size " + num(size) + " is smaller than a record header");
        return false;
      }
    }
    if (!contains(pos, size)) {
      damage.add("object", what + ": " + num(size) + " bytes at offset " + num(pos) + " extend beyond the end of the file");
      return false;
    }
    return true;
  }

  // Id 0 must hold only the free marker. For the other ids, free entries are counted and their
  // next links bounded, unknown tags and non-page bitmap ids are damage, and everything else is
  // sized by objectExtent and counted by kind.
  void countObjects() {
    ObjectCounts& n = out.objects;
    uint32_t e0 = entry(0);
    if (e0 != dbFreeHandleMarker) damage.add("object", "id 0: entry is " + hex(e0) + ", expected 0x80000000");
    for (oid_t id = 1; id < handles; id++) {
      uint32_t e = entry(id);
      bool bitmapId = id >= dbBitmapFirstId && id < dbFirstRecordId;
      // A free entry has the marker bit set; its low bits hold the next free id.
      if (e & dbFreeHandleMarker) {
        n.freeIds++;
        uint32_t next = e & ~dbFreeHandleMarker;
        if (next >= handles) {
          damage.add("free id", "id " + num(id) + ": next free id " + num(next) + " is not below handlesUsed");
        }
        continue;
      }
      uint32_t tag = e & dbInternalObjectMarker;
      if (tag > tagHashItem) {
        damage.add("object", "id " + num(id) + ": entry " + hex(e) + " has the unknown tag " + num(tag));
        continue;
      }
      // Pages also hold the buckets of hash indices, under ordinary ids.
      if (bitmapId && tag != tagPage) {
        damage.add("object", "id " + num(id) + ": entry " + hex(e) + " is not a bitmap page, but the id is reserved for one");
        continue;
      }
      uint64_t pos, size;
      // objectExtent files its own damage line, so a bad object is just left uncounted.
      if (!objectExtent(id, e, pos, size)) continue;
      if (tag == 0) {
        n.records++;
      } else {
        n.tagged[tag]++;
      }
    }
    out.objectsCounted = true;
  }

  // Follows the chain from the committed root's freeHandle to 0. Each step must land on a free
  // entry below handles. More steps than handles can only mean the chain repeats.
  void walkFreeChain() {
    oid_t id = committed.freeHandle;
    uint64_t steps = 0;
    while (id != 0) {
      if (id >= handles) {
        damage.add("free id", "the free id chain leads to " + num(id) + ", not below handlesUsed");
        return;
      }
      uint32_t e = entry(id);
      if (!(e & dbFreeHandleMarker)) {
        damage.add("free id", "the free id chain leads to id " + num(id) + ", which is in use (entry " + hex(e) + ")");
        return;
      }
      if (++steps > handles) {
        damage.add("free id", "the free id chain runs in a cycle");
        return;
      }
      id = e & ~dbFreeHandleMarker;
    }
  }

  // Address of bitmap page p, or nullptr when the committed index has none.
  const uint8_t* bitmapPage(uint32_t p) const {
    // Bitmap page p lives under the reserved id dbBitmapFirstId + p.
    oid_t id = dbBitmapFirstId + p;
    if (p >= dbMaxBitmapPages || id >= handles) return nullptr;
    uint32_t e = entry(id);
    // The entry must be neither free nor tagged otherwise: its tag must be exactly tagPage.
    if ((e & (dbFreeHandleMarker | dbInternalObjectMarker)) != tagPage) return nullptr;
    uint64_t pos = e & ~dbInternalObjectMarker;
    if (pos % dbAllocationQuantum != 0 || pos < dbPageSize || !contains(pos, dbPageSize)) return nullptr;
    return reinterpret_cast<const uint8_t*>(base + pos);
  }

  void readBitmap() {
    for (uint32_t p = 0; p < dbMaxBitmapPages; p++) {
      const uint8_t* page = bitmapPage(p);
      if (page == nullptr) continue;
      out.bitmapPages++;
      // Each set bit marks one 16-byte quantum, so a byte 0x0F adds 64 bytes.
      for (uint32_t j = 0; j < dbPageSize; j++) out.bitmapUsedBytes += 16u * static_cast<unsigned>(__builtin_popcount(page[j]));
    }
  }

  // Each page covers dbBitmapPageCoverage bytes of the file, one bit per quantum. E.g. offset 48
  // within a page's range is quantum 3, bit 3 of byte 0. described is false when no page covers
  // pos.
  bool quantumInUse(uint64_t pos, bool& described) const {
    const uint8_t* page = bitmapPage(static_cast<uint32_t>(pos / dbBitmapPageCoverage));
    described = page != nullptr;
    if (page == nullptr) return false;
    uint64_t q = (pos % dbBitmapPageCoverage) / dbAllocationQuantum;
    return (page[q / 8] >> (q % 8)) & 1;
  }

  // Every object of the committed state must lie in space the committed
  // bitmap marks in use; checking its first and last quantum finds stray
  // entries and lost bitmap updates.
  void checkObjectSpace() {
    for (oid_t id = 1; id < handles; id++) {
      uint32_t e = entry(id);
      // Entries that countObjects already reported as free-marked, unknown or out of bounds are
      // skipped silently here, so no damage is filed twice.
      if ((e & dbFreeHandleMarker) || (e & dbInternalObjectMarker) > tagHashItem) continue;
      uint64_t pos, size;
      uint32_t tag = e & dbInternalObjectMarker;
      pos = e & ~dbInternalObjectMarker;
      if (pos % dbAllocationQuantum != 0 || pos < dbPageSize) continue;
      if (tag == 0) {
        if (!contains(pos, sizeof(dbRecordHeader))) continue;
        size = word(pos);
        if (size < sizeof(dbRecordHeader)) continue;
      } else {
        size = internalObjectSize(tag);
      }
      if (!contains(pos, size)) continue;
      bool describedFirst, describedLast;
      bool first = quantumInUse(pos, describedFirst);
      bool last = quantumInUse(pos + size - 1, describedLast);
      if (!describedFirst || !describedLast) {
        damage.add("bitmap", "id " + num(id) + " at offset " + num(pos) + " lies where no bitmap page describes the file");
      } else if (!first || !last) {
        damage.add("bitmap", "id " + num(id) + " at offset " + num(pos) + " (" + num(size) +
                                 " bytes) is not marked in use in the bitmap");
      }
    }
  }

  // A table-definition record by id; `why` says what is wrong otherwise.
  bool readDefinition(oid_t id, TableSummary& t, dbTableDefinition& def, std::string& why) {
    // Applies the objectExtent checks to a record entry, then requires room for a whole
    // dbTableDefinition before copying it. The name and field array must also lie inside the
    // record.
    if (id >= handles) {
      why = "id " + num(id) + " is not below handlesUsed " + num(handles);
      return false;
    }
    uint32_t e = entry(id);
    if (!isLiveRecordEntry(e)) {
      why = "id " + num(id) + " is not a record (entry " + hex(e) + ")";
      return false;
    }
    uint64_t pos = e, size;
    if (pos % dbAllocationQuantum != 0 || pos < dbPageSize || !contains(pos, sizeof(dbRecordHeader))) {
      why = "id " + num(id) + ": record offset " + num(pos) + " is not valid";
      return false;
    }
    size = word(pos);
    if (size < sizeof(dbTableDefinition) || !contains(pos, size)) {
      why = "id " + num(id) + ": record size " + num(size) + " cannot hold a table definition here";
      return false;
    }
    std::memcpy(&def, base + pos, sizeof def);
    // The name must be non-empty, start after the fixed part, end inside the record and have a NUL
    // as its last byte.
    if (def.name.size == 0 || def.name.offs < static_cast<int32_t>(sizeof def) ||
        static_cast<uint64_t>(def.name.offs) + def.name.size > size || base[pos + def.name.offs + def.name.size - 1] != '\0') {
      why = "id " + num(id) + ": the table name lies outside the record or is not terminated";
      return false;
    }
    if (def.fields.offs < static_cast<int32_t>(sizeof def) ||
        static_cast<uint64_t>(def.fields.offs) + 44ULL * def.fields.size > size) {
      why = "id " + num(id) + ": the field entries lie outside the record";
      return false;
    }
    const char* name = base + pos + def.name.offs;
    t.id = id;
    // strnlen stops at the first NUL, which may come before the terminating byte.
    t.name.assign(name, strnlen(name, def.name.size));
    t.nRows = def.nRows;
    t.nColumns = def.nColumns;
    t.fixedSize = def.fixedSize;
    t.nFields = def.fields.size;
    return true;
  }

  // Follows a row list from `first` to `last` through the header links. A
  // dirty file's last committed row may link on to a row of the interrupted
  // transaction, so the walk ends at `last` whatever its next link says.
  // Returns whether the list was sound to its end.
  template <class Visit>
  bool walkRows(const std::string& list, oid_t first, oid_t last, uint32_t expected, Visit visit) {
    // Any reported problem clears sound. A bad back link is reported but the walk goes on, while a
    // cycle, a non-record id or a refusing visit ends it at once.
    bool sound = true;
    auto report = [&](const std::string& text, const char* kind = "row list") {
      damage.add(kind, text);
      sound = false;
    };
    // The set both detects a revisited id and counts the rows linked so far.
    std::unordered_set<oid_t> seen;
    oid_t id = first, prev = 0;
    while (id != 0) {
      if (!seen.insert(id).second) {
        report(list + ": the row list runs in a cycle (back to id " + num(id) + ")");
        return false;
      }
      // Checked before the header is copied, so the memcpy below stays inside the file.
      if (id >= handles || !isLiveRecordEntry(entry(id)) || !contains(entry(id), sizeof(dbRecordHeader))) {
        report(list + ": row " + num(seen.size()) + " (id " + num(id) + ") is not a record");
        return false;
      }
      dbRecordHeader h;
      std::memcpy(&h, base + entry(id), sizeof h);
      if (h.prev != prev) {
        report(list + ": id " + num(id) + " links back to " + num(h.prev) + " instead of " + num(prev), "row link");
      }
      // A false from visit aborts the walk, e.g. an unreadable table definition stops the
      // Metatable walk.
      if (!visit(id)) return false;
      if (id == last) {
        // A link past the last row is damage only on a clean file; on a dirty one it may point
        // into the interrupted transaction.
        if (h.next != 0 && !dirty) {
          report(list + ": the last row (id " + num(id) + ") links on to " + num(h.next));
        }
        break;
      }
      prev = id;
      id = h.next;
    }
    // Reached when the chain hit 0 before last. E.g. rows 5→9, where 9 links to 0 and lastRow is
    // 12, reports "ends at id 9".
    if (id != last) {
      report(list + ": the row list ends at id " + num(prev) + " but lastRow is " + num(last));
    }
    // Also fires for an empty list whose nRows is nonzero, since seen then stays empty.
    if (seen.size() != expected) {
      report(list + ": " + num(seen.size()) + " rows linked, nRows says " + num(expected));
    }
    return sound;
  }

  // The Metatable's own definition is read first. Each of its rows is then read as a table
  // definition, and that table's row list is walked and its ids collected.
  void readTables() {
    dbTableDefinition meta;
    std::string why;
    if (!readDefinition(dbMetatableId, out.metatable, meta, why)) {
      damage.add("metatable", "Metatable: " + why);
      return;
    }
    out.metatableRead = true;
    if (out.metatable.name != "Metatable") {
      damage.add("metatable", "record 1 is named \"" + printableName(out.metatable.name) + "\", not Metatable");
    }
    bool sound = walkRows("Metatable", meta.firstRow, meta.lastRow, meta.nRows, [&](oid_t id) {
      out.metatable.rows.push_back(id);
      TableSummary t;
      dbTableDefinition def;
      std::string bad;
      if (!readDefinition(id, t, def, bad)) {
        damage.add("metatable", "table definition: " + bad);
        return false;
      }
      std::vector<oid_t> rows;
      // rowsComplete records whether the list was sound; the ids collected before a stop are kept
      // either way.
      t.rowsComplete = walkRows("table \"" + printableName(t.name) + "\"", def.firstRow, def.lastRow, def.nRows,
                                [&](oid_t row) {
                                  rows.push_back(row);
                                  return true;
                                });
      t.rows = std::move(rows);
      out.tables.push_back(std::move(t));
      return true;
    });
    // False when the Metatable list was unsound or a definition in it could not be read.
    out.metatable.rowsComplete = sound;
  }

  void finish() {
    damage.finish();
    notes.finish();
  }

  const char* base;
  const uint64_t length;
  Inspection& out;
  Findings damage;
  Findings notes;
  uint32_t c = 0, w = 1;
  bool dirty = false;
  dbIndexRoot committed{};
  // Copied from the committed root; every id used by the checks must be below it.
  uint32_t handles = 0;
};

// The file may be truncated by another process while it is mapped; reading
// past its new end raises SIGBUS, which must not look like a crash.
char busMessage[512];

// Uses only write and _exit, which may be called from a signal handler; the message is built
// beforehand.
void onBusError(int) {
  ssize_t n = write(STDERR_FILENO, busMessage, strnlen(busMessage, sizeof busMessage));
  (void)n;
  _exit(exitFailure);
}

// Requires a regular file at least one header long and below 4 GB, since file offsets are 32-bit.
bool statDatabaseFile(const std::string& path, uint64_t& length, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  length = static_cast<uint64_t>(st.st_size);
  if (length < sizeof(dbFileHeader)) {
    error = path + " is not a database file: too short (" + num(length) + " bytes)";
    return false;
  }
  if (length >= 0x100000000ULL) {
    error = path + " is not a database file: larger than 4 GB";
    return false;
  }
  return true;
}

bool checkFormatted(const std::string& path, const dbFileHeader& h, std::string& error) {
  // Only exactly 1 counts as formatted; any other value is refused.
  if (h.isInitialized != 1) {
    error = path + " is not a database file (not formatted: isInitialized is " + num(h.isInitialized) + ")";
    return false;
  }
  return true;
}

}  // namespace

// Keeps printable ASCII except backslash and double quote; every other byte becomes \xNN, e.g. a
// tab becomes \x09 and '"' becomes \x22.
std::string printableName(const std::string& name) {
  std::string s;
  for (unsigned char ch : name) {
    if (ch >= 0x20 && ch < 0x7F && ch != '\\' && ch != '"') {
      s += static_cast<char>(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      s += buf;
    }
  }
  return s;
}

// Reads just the header bytes without mapping, after the same stat checks as inspectFile.
bool readDatabaseHeader(const std::string& path, dbFileHeader& header, std::string& error) {
  uint64_t length;
  if (!statDatabaseFile(path, length, error)) return false;
  if (readFilePrefix(path.c_str(), &header, sizeof header) != static_cast<long>(sizeof header)) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return checkFormatted(path, header, error);
}

bool inspectFile(const std::string& path, Inspection& out, std::string& error) {
  if (!statDatabaseFile(path, out.fileLength, error)) return false;
  dbMappedFile file;
  if (int rc = file.open(path.c_str(), true, 0); rc != 0) {
    error = "cannot map " + path + ": " + std::strerror(rc);
    return false;
  }
  // The length is taken again from the mapping, since the file may have changed after stat, and it
  // is checked again.
  out.fileLength = file.getSize();
  if (out.fileLength < sizeof(dbFileHeader)) {
    error = path + " is not a database file: too short (" + num(out.fileLength) + " bytes)";
    return false;
  }
  // Formatted now, because the handler must not format text itself.
  std::snprintf(busMessage, sizeof busMessage, "varnel: %s changed size while being read\n", path.c_str());
  struct sigaction action {}, previous{};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  // The previous SIGBUS action is saved so that it can be restored once the inspection is over.
  sigaction(SIGBUS, &action, &previous);

  std::memcpy(&out.header, file.getBase(), sizeof out.header);
  bool ok = checkFormatted(path, out.header, error);
  // Inspector runs only on a header whose isInitialized is 1.
  if (ok) Inspector(file.getBase(), out).run();

  sigaction(SIGBUS, &previous, nullptr);
  return ok;
}

}  // namespace varnel::cli
