// What open checks before anything trusts the file: the roots, the bitmap
// pages and the Metatable record. Every later step takes positions and
// capacities from them without looking again.
#include <cstring>
#include <string>

#include "storage/engine.h"
#include "storage/table_definition.h"

namespace varnel {

namespace {

bool fits(uint64_t pos, uint64_t len, uint64_t fileLength) { return pos <= fileLength && len <= fileLength - pos; }

std::string num(uint64_t v) { return std::to_string(v); }

// An index table (or the spare one) of a root.
bool validTable(const char* what, uint32_t pos, uint32_t capacity, uint64_t length, std::string& why) {
  if (pos % dbAllocationQuantum != 0 || pos < dbPageSize) {
    why = std::string(what) + " " + num(pos) + " is not a valid index table position";
    return false;
  }
  if (!fits(pos, 4ULL * capacity, length)) {
    why = std::string(what) + " " + num(pos) + " with " + num(capacity) + " entries extends beyond the end of the file";
    return false;
  }
  return true;
}

}  // namespace

bool dbEngine::validateRoot(uint32_t r, std::string& why) const {
  const dbIndexRoot& root = header->roots[r];
  const uint64_t length = file.getSize();
  std::string prefix = "root " + num(r) + ": ";
  if (!validTable("indexPos", root.indexPos, root.indexCapacity, length, why) ||
      !validTable("sparePos", root.sparePos, root.spareCapacity, length, why)) {
    why = prefix + why;
    return false;
  }
  // The spare table becomes the working index: sharing bytes with the
  // committed one, a change would write the committed state.
  if (root.indexCapacity != 0 && root.spareCapacity != 0 &&
      areasOverlap(root.sparePos, 4 * root.spareCapacity, root.indexPos, 4 * root.indexCapacity)) {
    why = prefix + "sparePos " + num(root.sparePos) + " and indexPos " + num(root.indexPos) +
          ": the spare table overlaps the index table";
    return false;
  }
  if (root.handlesUsed < dbFirstRecordId || root.handlesUsed > root.indexCapacity ||
      root.handlesUsed > root.spareCapacity) {
    why = prefix + "handlesUsed " + num(root.handlesUsed) + " does not fit its index capacities " +
          num(root.indexCapacity) + " and " + num(root.spareCapacity);
    return false;
  }
  if (root.freeHandle != 0 && (root.freeHandle < dbFirstRecordId || root.freeHandle >= root.handlesUsed)) {
    why = prefix + "freeHandle " + num(root.freeHandle) + " is not an id in use";
    return false;
  }
  return true;
}

bool dbEngine::validateFile(bool dirty) {
  const uint32_t c = header->committedRoot;
  const uint32_t w = 1 - c;
  const uint64_t length = file.getSize();
  std::string why;
  auto refuse = [&] {
    reportError(ErrOpenFailed, ("Database file was corrupted: " + why).c_str());
    return false;
  };
  if (!validateRoot(c, why)) return refuse();
  // A dirty file's working root is rebuilt from the committed one.
  if (!dirty) {
    if (!validateRoot(w, why)) return refuse();
    const dbIndexRoot& a = header->roots[c];
    const dbIndexRoot& b = header->roots[w];
    if (a.sparePos != b.indexPos || b.sparePos != a.indexPos || a.spareCapacity != b.indexCapacity ||
        b.spareCapacity != a.indexCapacity || a.handlesUsed != b.handlesUsed || a.freeHandle != b.freeHandle) {
      why = "the roots do not describe the same state";
      return refuse();
    }
    // Commit frees the committed copy of every object whose entries differ
    // (those in the last index page whatever was changed): between
    // transactions the two tables must agree entry by entry.
    const auto* ca = reinterpret_cast<const uint32_t*>(imageBase + a.indexPos);
    const auto* cb = reinterpret_cast<const uint32_t*>(imageBase + b.indexPos);
    if (std::memcmp(ca, cb, 4ULL * a.handlesUsed) != 0) {
      oid_t id = 0;
      while (ca[id] == cb[id]) id++;
      why = "the index tables of the two roots differ at id " + num(id);
      return refuse();
    }
  }
  // The allocator walks the bitmap pages from id 2 to the first missing one.
  for (uint32_t r = 0; r < 2; r++) {
    if (r == w && dirty) continue;
    const auto* table = reinterpret_cast<const uint32_t*>(imageBase + header->roots[r].indexPos);
    if (table[0] != dbFreeHandleMarker) {
      why = "root " + num(r) + ": id 0 is in use";
      return refuse();
    }
    bool missing = false;
    for (oid_t id = dbBitmapFirstId; id < dbFirstRecordId; id++) {
      const uint32_t e = table[id];
      if (missing || e == dbFreeHandleMarker) {
        if (e != dbFreeHandleMarker || id == dbBitmapFirstId) {
          why = "root " + num(r) + ": bitmap page " + num(id - dbBitmapFirstId) + " (entry " + num(e) +
                ") is out of sequence";
          return refuse();
        }
        missing = true;
        continue;
      }
      const uint32_t pos = e & ~dbInternalObjectMarker;
      if ((e & dbInternalObjectMarker) != tagPage || pos % dbPageSize != 0 || pos == 0 ||
          !fits(pos, dbPageSize, length)) {
        why = "root " + num(r) + ": bitmap page " + num(id - dbBitmapFirstId) + " (entry " + num(e) +
              ") is not a page within the file";
        return refuse();
      }
    }
    // Space the bitmap calls free is handed out: the header, the index
    // tables and the bitmap pages must be marked in use, or allocations
    // would overwrite them.
    auto marked = [&](uint64_t pos, uint64_t len) {
      for (uint64_t q = pos / dbAllocationQuantum; q < (pos + len + dbAllocationQuantum - 1) / dbAllocationQuantum;
           q++) {
        const uint64_t page = q / (dbPageSize * 8);
        if (page >= dbMaxBitmapPages || table[dbBitmapFirstId + page] == dbFreeHandleMarker) return false;
        const auto* bits = reinterpret_cast<const uint8_t*>(
            imageBase + (table[dbBitmapFirstId + page] & ~dbInternalObjectMarker));
        const uint64_t bit = q % (dbPageSize * 8);
        if ((bits[bit / 8] & (1u << (bit % 8))) == 0) return false;
      }
      return true;
    };
    // Only this root's own table: a spare or the other root's table may be
    // space of a transaction this root never saw (an index that grew).
    // A dirty file's working index is rebuilt in the committed root's spare
    // table: it is held like the root's own one.
    const dbIndexRoot& own = header->roots[r];
    const bool rebuilt = dirty && r == c;
    for (oid_t id = dbBitmapFirstId; id < dbFirstRecordId && table[id] != dbFreeHandleMarker; id++) {
      // Index entries written there would be bitmap bits.
      const uint32_t page = table[id] & ~dbInternalObjectMarker;
      if (areasOverlap(page, dbPageSize, own.indexPos, 4 * own.indexCapacity) ||
          (rebuilt && areasOverlap(page, dbPageSize, own.sparePos, 4 * own.spareCapacity))) {
        why = "root " + num(r) + ": bitmap page " + num(id - dbBitmapFirstId) + " lies in an index table";
        return refuse();
      }
    }
    bool inUse = marked(0, dbPageSize) && marked(own.indexPos, 4ULL * own.indexCapacity) &&
                 (!rebuilt || marked(own.sparePos, 4ULL * own.spareCapacity));
    for (oid_t id = dbBitmapFirstId; id < dbFirstRecordId && inUse && table[id] != dbFreeHandleMarker; id++) {
      inUse = marked(table[id] & ~dbInternalObjectMarker, dbPageSize);
    }
    if (!inUse) {
      why = "root " + num(r) + ": the bitmap calls the header, an index table or a bitmap page free";
      return refuse();
    }
    const uint32_t meta = table[dbMetatableId];
    if (!isLiveRecordEntry(meta) || meta < dbPageSize || !fits(meta, sizeof(dbRecordHeader), length)) {
      why = "root " + num(r) + ": the Metatable (id 1) is not a record within the file";
      return refuse();
    }
    const uint32_t size = reinterpret_cast<const dbRecordHeader*>(imageBase + meta)->size;
    if (size < sizeof(dbTableDefinition) || !fits(meta, size, length)) {
      why = "root " + num(r) + ": the Metatable record's size " + num(size) + " does not fit the file";
      return refuse();
    }
  }
  return true;
}

}  // namespace varnel
