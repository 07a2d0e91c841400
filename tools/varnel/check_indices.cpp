// Hash indices and T-trees against the rows of their tables: each must hold
// every row exactly once under its current key.
#include <algorithm>
#include <unordered_set>

#include "check_image.h"
#include "varnel/class.h"
#include "index/index.h"
#include "storage/file_layout.h"

namespace varnel::cli::checking {
namespace {

// Keys are read and ordered here without the engine's own routines, so that
// a fault in those shows up as a problem instead of being shared.
template <class T>
T load(const char* p) {
  T v;
  // memcpy reads the value from an arbitrarily aligned record byte without the undefined behaviour
  // of casting the pointer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
int threeWay(T a, T b) {
  // Unlike subtraction this cannot overflow for 32- and 64-bit values. If either float operand is
  // NaN, both tests are false and the result is 0.
  return a < b ? -1 : a > b ? 1 : 0;
}

// Builds the prefix of every message, such as: table "t", field "k": hash index 17.
std::string where(const CheckedTable& t, const StoredField& f, const char* kind, oid_t id) {
  return t.label + ", field \"" + printableName(f.name) + "\": " + kind + " " + num(id);
}

// Marks `id` as reached; false when something reached it before.
bool claim(Claims& claims, oid_t id) {
  // `claimed` is indexed directly, so the id must be below the image's handle count. Every caller
  // checks that bound, or a range that implies it, before calling.
  if (claims.claimed[id]) return false;
  claims.claimed[id] = 1;
  return true;
}

// Which rows of the table an index holds, to find those held twice and
// those missing.
class RowTally {
 public:
  // Holds references only, so the table and the claims must outlive the tally.
  RowTally(const CheckedTable& t, const Claims& claims) : table(t), claims(claims) {}

  // False when the id is not a row of the table or was counted before; the
  // caller names the problem from `why`.
  bool count(oid_t id, std::string& why) {
    // `rowOf` is filled by the row-claiming pass with each row's table position. Id 0, ids past
    // its end and rows of other tables are all rejected here.
    if (id == 0 || id >= claims.rowOf.size() || claims.rowOf[id] != table.index) {
      why = "id " + num(id) + ", which is not a row of " + table.label;
      return false;
    }
    // `seen` only grows, so a second insert of the same id fails and marks a duplicate.
    if (!seen.insert(id).second) {
      why = "record " + num(id) + " a second time";
      return false;
    }
    return true;
  }

  // Rows of the table the index does not hold.
  void missing(Report& report, const std::string& index) const {
    // Without a complete row list, the rows that are not held cannot be known, so nothing is
    // reported.
    if (!table.rowsComplete) return;
    uint64_t n = 0;
    oid_t first = 0;
    for (oid_t id : *table.rows) {
      // The post-increment makes the first unseen id, in row-list order, become `first`. For
      // example, rows 5, 6, 7 with only 6 seen give n = 2 and first = 5.
      if (seen.count(id) == 0 && n++ == 0) first = id;
    }
    if (n != 0) {
      report.problem("index rows", index + ": " + num(n) + " of the " + num(table.rows->size()) +
                                       " rows are missing (first: id " + num(first) + ")");
    }
  }

 private:
  const CheckedTable& table;
  const Claims& claims;
  std::unordered_set<oid_t> seen;
};

}  // namespace

// On success the key points into the image's record bytes. A fixed-size field yields its bytes in
// place; a string field yields its text without the terminating NUL.
bool readKey(const Image& image, oid_t id, const StoredField& field, Key& key) {
  uint32_t size;
  const char* rec = image.record(id, size);
  // The size is compared against `size - offset` rather than `offset + size`, so the sum cannot
  // wrap.
  if (rec == nullptr || field.offset > size || field.size > size - field.offset) return false;
  if (field.type != dbField::tpString) {
    key.data = rec + field.offset;
    key.length = field.size;
    return true;
  }
  auto count = load<uint32_t>(rec + field.offset);
  auto offs = load<int32_t>(rec + field.offset + 4);
  // The stored count includes the NUL. Count 4 at offset 40 needs byte 43 to be NUL and gives a
  // key of length 3. Count 0 is refused because `count - 1` would wrap. The sum is widened to 64
  // bits so it cannot overflow.
  if (count == 0 || offs < 0 || static_cast<uint64_t>(offs) + count > size || rec[offs + count - 1] != '\0') {
    return false;
  }
  key.data = rec + offs;
  key.length = count - 1;
  return true;
}

// Returns negative, zero or positive as a is below, equal to or above b. Types narrower than int
// are subtracted directly, since their difference always fits.
int compareKeys(uint32_t type, const Key& a, const Key& b) {
  switch (type) {
    case dbField::tpLogical:
      return static_cast<int>(load<uint8_t>(a.data)) - static_cast<int>(load<uint8_t>(b.data));
    case dbField::tpInteger1:
      return static_cast<int>(load<int8_t>(a.data)) - static_cast<int>(load<int8_t>(b.data));
    case dbField::tpInteger2:
      return static_cast<int>(load<int16_t>(a.data)) - static_cast<int>(load<int16_t>(b.data));
    case dbField::tpInteger4:
      return threeWay(load<int32_t>(a.data), load<int32_t>(b.data));
    case dbField::tpInteger8:
      return threeWay(load<int64_t>(a.data), load<int64_t>(b.data));
    case dbField::tpFloat4:
      return threeWay(load<float>(a.data), load<float>(b.data));
    case dbField::tpReal8:
      return threeWay(load<double>(a.data), load<double>(b.data));
    case dbField::tpReference:
      return threeWay(load<uint32_t>(a.data), load<uint32_t>(b.data));
    case dbField::tpString: {
      // Texts end at their first NUL, bytes compare unsigned.
      size_t la = strnlen(a.data, a.length), lb = strnlen(b.data, b.length);
      int c = std::memcmp(a.data, b.data, std::min(la, lb));
      return c != 0 ? c : threeWay(la, lb);
    }
    default:  // raw bytes, in the default byte order
      return std::memcmp(a.data, b.data, std::min(a.length, b.length));
  }
}

// Folds each unsigned byte into h = h * 31 + byte, wrapping modulo 2^32. The key "ab" gives 97 *
// 31 + 98 = 3105.
uint32_t hashKey(const Key& key) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < key.length; i++) h = h * 31 + static_cast<unsigned char>(key.data[i]);
  return h;
}

void checkHashIndex(const Image& im, Claims& claims, Report& report, const CheckedTable& table,
                    const StoredField& field) {
  std::string name = where(table, field, "hash index", field.hashTable);
  // Structural failures clear `complete`. The objects this index would have claimed stay
  // unclaimed, so the unreachable-object pass must not run.
  auto fail = [&](const std::string& text) {
    report.problem("hash index", name + ": " + text);
    claims.complete = false;
  };
  // The id must be below the handle count before `object` and `claim` index with it.
  if (field.hashTable >= im.handles) return fail("the id is not below handlesUsed " + num(im.handles));
  const char* header = im.object(field.hashTable, tagHashTable);
  if (header == nullptr) return fail("not a hash index header (entry " + hex(im.entry(field.hashTable)) + ")");
  // Claiming the header means a second field naming the same header is caught here.
  if (!claim(claims, field.hashTable)) return fail("the header belongs to another index too");
  auto h = load<dbHashTable>(header);
  // Widened so that a bucketCount of 2^32 - 1 does not wrap to 0.
  uint64_t buckets = uint64_t{h.bucketCount} + 1;
  // A count of 1023 gives 1024 buckets, and 1024 & 1023 is 0, so it passes. A count of 1000 gives
  // 1001 & 1000, which is nonzero, so it fails.
  if (h.bucketCount < dbInitialHashBuckets || (buckets & (buckets - 1)) != 0) {
    return fail("bucketCount " + num(h.bucketCount) + " is not 2^k - 1 of at least " + num(dbInitialHashBuckets));
  }
  uint64_t pages = buckets / dbBucketsPerPage;
  // The 64-bit sum keeps the page range check from wrapping.
  if (h.firstPage < dbFirstRecordId || uint64_t{h.firstPage} + pages > im.handles) {
    return fail("its " + num(pages) + " bucket pages from id " + num(h.firstPage) + " are not ids of objects");
  }
  RowTally tally(table, claims);
  uint64_t used = 0;
  // Cleared when a page or chain could not be followed. The used-bucket count and the missing-row
  // list would then be incomplete, so both final checks are skipped.
  bool chainsWhole = true;
  for (uint64_t p = 0; p < pages; p++) {
    oid_t pageId = static_cast<oid_t>(h.firstPage + p);
    const char* page = im.object(pageId, tagPage);
    if (page == nullptr || !claim(claims, pageId)) {
      fail("bucket page id " + num(pageId) + (page == nullptr ? " is not a page" : " belongs to another index too"));
      chainsWhole = false;
      continue;
    }
    for (uint32_t i = 0; i < dbBucketsPerPage; i++) {
      uint32_t bucket = static_cast<uint32_t>(p * dbBucketsPerPage + i);
      // Each bucket slot on a page is a 4-byte id of its chain's first item; 0 means an empty
      // bucket.
      oid_t item = load<oid_t>(page + 4 * i);
      if (item == 0) continue;
      // A hash code modulo bucketCount is always below bucketCount, so the last of the 2^k buckets
      // can never be addressed.
      if (bucket == h.bucketCount) {
        fail("the unused last bucket holds item " + num(item));
        continue;
      }
      used++;
      for (; item != 0;) {
        std::string at = "bucket " + num(bucket) + ": item " + num(item);
        // Bounds the id before `object` and `claim` use it.
        const char* it = item < im.handles ? im.object(item, tagHashItem) : nullptr;
        if (it == nullptr) {
          fail(at + " is not a hash item");
          chainsWhole = false;
          break;
        }
        // Every item is claimed once, so revisiting one ends the chain instead of looping forever.
        if (!claim(claims, item)) {
          fail(at + " is reached a second time (a cycle, or shared with another chain)");
          chainsWhole = false;
          break;
        }
        auto entry = load<dbHashItem>(it);
        std::string why;
        // The hash code is recomputed only for rows that decoded, and only when the key can be
        // read.
        if (!tally.count(entry.recordId, why)) {
          report.problem("hash index", name + ": " + at + " holds " + why);
        } else if (claims.soundRow[entry.recordId]) {
          Key key;
          if (readKey(im, entry.recordId, field, key) && hashKey(key) != entry.hashCode) {
            report.problem("hash index", name + ": " + at + " (record " + num(entry.recordId) + ") has hash code " +
                                             hex(entry.hashCode) + " but the record's key hashes to " +
                                             hex(hashKey(key)));
          }
        }
        // Checked even when the record is bad, because the placement depends only on the stored
        // hash code.
        if (entry.hashCode % h.bucketCount != bucket) {
          report.problem("hash index", name + ": " + at + " with hash code " + hex(entry.hashCode) +
                                           " belongs in bucket " + num(entry.hashCode % h.bucketCount));
        }
        item = entry.nextItem;
      }
    }
  }
  if (!chainsWhole) return;
  if (used != h.usedBuckets) {
    report.problem("hash index", name + ": usedBuckets is " + num(h.usedBuckets) + " but " + num(used) +
                                     " buckets hold items");
  }
  tally.missing(report, name);
}

namespace {

// Walks a T-tree in order, claiming each node. It tallies the rows the tree holds and compares
// each readable key with the one before it.
class TreeCheck {
 public:
  TreeCheck(const Image& im, Claims& claims, Report& report, const CheckedTable& table, const StoredField& field)
      : im(im), claims(claims), report(report), table(table), field(field), tally(table, claims),
        name(where(table, field, "T-tree", field.tTree)) {}

  void run() {
    if (field.tTree >= im.handles) return fail("the id is not below handlesUsed " + num(im.handles));
    const char* root = im.object(field.tTree, tagTreeRoot);
    if (root == nullptr) return fail("not a T-tree root (entry " + hex(im.entry(field.tTree)) + ")");
    if (!claim(claims, field.tTree)) return fail("the root belongs to another index too");
    // A negative height means the walk broke off, so the missing-row check would report rows that
    // merely went unvisited.
    if (walk(load<oid_t>(root), 0) >= 0) tally.missing(report, name);
  }

 private:
  void fail(const std::string& text) {
    report.problem("T-tree", name + ": " + text);
    claims.complete = false;
  }

  // Height of the subtree, or -1 when it could not be walked to its end.
  int walk(oid_t nodeId, int depth) {
    // An empty subtree has height 0, so a leaf has height 1.
    if (nodeId == 0) return 0;
    std::string at = "node " + num(nodeId);
    // A balanced tree of 125-id nodes over 2^32 ids is far shallower.
    if (depth > 64) return fail(at + " lies deeper than any balanced tree reaches"), -1;
    const char* node = nodeId < im.handles ? im.object(nodeId, tagTreeNode) : nullptr;
    if (node == nullptr) return fail(at + " is not a T-tree node"), -1;
    // Claiming each node turns a cycle into a report instead of endless recursion.
    if (!claim(claims, nodeId)) return fail(at + " is reached a second time (a cycle, or shared)"), -1;
    auto n = load<dbTtreeNode>(node);
    // Left subtree, then this node's items, then the right subtree: this in-order sequence is what
    // lets `item` expect keys that never decrease.
    int left = walk(n.leftNode, depth + 1);
    if (left < 0) return -1;
    uint32_t count = n.itemCount;
    if (count == 0 || count > dbTtreeNodeCapacity) {
      report.problem("T-tree", name + ": " + at + " has itemCount " + num(count) + " (must be 1.." +
                                   num(dbTtreeNodeCapacity) + ")");
      // Clamped so that `items` is never read past its capacity. A count of 0 is reported and then
      // contributes no items.
      count = std::min(count, dbTtreeNodeCapacity);
    }
    for (uint32_t i = 0; i < count; i++) item(at, n.items[i]);
    int right = walk(n.rightNode, depth + 1);
    if (right < 0) return -1;
    // Balance is the right height minus the left height. A left height of 2 and a right height of
    // 3 must give balance 1.
    if (n.balance != right - left) {
      report.problem("T-tree", name + ": " + at + " has balance " + std::to_string(n.balance) +
                                   " but its right subtree is " + std::to_string(right) + " high and its left " +
                                   std::to_string(left));
    }
    return 1 + std::max(left, right);
  }

  // In order, every key is at least the one before it.
  void item(const std::string& at, oid_t id) {
    std::string why;
    if (!tally.count(id, why)) {
      report.problem("T-tree", name + ": " + at + " holds " + why);
      return;
    }
    Key key;
    // Unsound or unreadable rows do not become `previous`, so the next key is compared with the
    // last one that could be read.
    if (!claims.soundRow[id] || !readKey(im, id, field, key)) return;
    // `previous` is 0 until a key has been read; the tally rejects id 0 as a row, so 0 cannot be a
    // real predecessor.
    if (previous != 0 && compareKeys(field.type, previousKey, key) > 0) {
      report.problem("T-tree", name + ": " + at + ": record " + num(id) + " comes after record " + num(previous) +
                                   " but its key is smaller");
    }
    previous = id;
    // The key's data points into the image, which outlives this walk.
    previousKey = key;
  }

  const Image& im;
  Claims& claims;
  Report& report;
  const CheckedTable& table;
  const StoredField& field;
  RowTally tally;
  std::string name;
  oid_t previous = 0;
  Key previousKey;
};

}  // namespace

void checkTree(const Image& im, Claims& claims, Report& report, const CheckedTable& table, const StoredField& field) {
  TreeCheck(im, claims, report, table, field).run();
}

}  // namespace varnel::cli::checking
