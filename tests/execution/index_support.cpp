/*
 * Helpers for index tests. They build records of a fixed layout directly through the storage
 * engine, keep a database open inside a transaction, read allocation state, and check stored
 * T-tree and hash index objects against the record ids a test expects. checkTree walks the tree
 * recursively through TreeWalker, gathering ids in order plus node and parent lists, then checks
 * key order and the id multiset. checkHash walks every bucket chain, checking tags, hash codes and
 * placement before it compares the sorted ids. IndexDb::open begins a transaction, so reopen
 * commits before it closes.
 */
#include "execution/index_support.h"

#include <algorithm>
#include <functional>

#include "varnel/class.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {

oid_t makeRecord(dbDatabase& db, const void* scalar, size_t scalarSize, const std::string& text) {
  // The fixed part plus the text and its terminator: "abc" gives 32 + 3 + 1 = 36 bytes.
  const uint32_t size = kFixedSize + static_cast<uint32_t>(text.size()) + 1;
  const oid_t id = engineOf(db).allocateRecord(size);
  char* rec = engineOf(db).recordAddress(id);
  // Everything after the header is zeroed, so a scalar that is not given (scalarSize 0) and the
  // padding read as zero.
  std::memset(rec + sizeof(dbRecordHeader), 0, size - sizeof(dbRecordHeader));
  if (scalarSize != 0) std::memcpy(rec + kScalarOffset, scalar, scalarSize);
  // Holds the string's byte count with its terminator and its offset from the record start; the
  // text sits right after the fixed part.
  dbVarying v{static_cast<uint32_t>(text.size() + 1), static_cast<int32_t>(kFixedSize)};
  std::memcpy(rec + kStringOffset, &v, sizeof v);
  std::memcpy(rec + kFixedSize, text.c_str(), text.size() + 1);
  return id;
}

int32_t intOf(const dbDatabase& db, oid_t id) {
  int32_t v;
  std::memcpy(&v, engineOf(db).recordAddress(id) + kScalarOffset, sizeof v);
  return v;
}

std::string textOf(const dbDatabase& db, oid_t id) { return stringField().keyOf(engineOf(db), id); }

IndexDb::IndexDb() : path(dir.path("index.mem")) { open(); }

// If the assertion in open failed, db exists but is not open, so only an open database is rolled
// back and closed; rollback discards whatever the test left uncommitted.
IndexDb::~IndexDb() {
  if (db && db->isOpen()) {
    db->rollback();
    db->close();
  }
}

void IndexDb::open() {
  db = std::make_unique<varnelDatabase>(dbAllAccess, 0, 0, 65536, 1);
  // On failure ASSERT_TRUE returns from open before begin, leaving no transaction.
  ASSERT_TRUE(db->open("index", path.c_str()));
  begin();
}

void IndexDb::reopen() {
  // The transaction begun by open is committed so the data survives the close, and the new open
  // begins a fresh one.
  db->commit();
  db->close();
  open();
}

std::vector<uint8_t> bitmapSnapshot(const dbDatabase& db) {
  std::vector<uint8_t> bits;
  // Bitmap pages take the ids from dbBitmapFirstId below dbFirstRecordId; the first one whose
  // entry carries the free marker ends the copy, so only allocated pages contribute, dbPageSize
  // bytes each.
  for (oid_t page = dbBitmapFirstId; page < dbFirstRecordId; page++) {
    if (engineOf(db).indexEntry(page) & dbFreeHandleMarker) break;
    const char* p = engineOf(db).objectAddress(page);
    bits.insert(bits.end(), p, p + dbPageSize);
  }
  return bits;
}

uint32_t freeIdCount(const dbDatabase& db) {
  const dbFileHeader* h = engineOf(db).getHeader();
  uint32_t n = 0;
  // Follows the free-handle list of the root that is not the committed one; each free entry holds
  // the next free id with the marker bit set, which is masked off, and 0 ends the list.
  for (oid_t id = h->roots[1 - h->committedRoot].freeHandle; id != 0; id = engineOf(db).indexEntry(id) & ~dbFreeHandleMarker) {
    n++;
  }
  return n;
}

bool idIsFree(const dbDatabase& db, oid_t id) {
  // Ids at or above the used-handle count have never been handed out and count as free.
  return id >= engineOf(db).getUsedHandles() || (engineOf(db).indexEntry(id) & dbFreeHandleMarker) != 0;
}

namespace {

// Equal as multisets; linear, since the tree checks run after every step.
bool sameIds(const std::vector<oid_t>& a, const std::vector<oid_t>& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Counts of b's ids over the range from its smallest to its largest id; each id of a takes one
  // count. For a = {5,5,7} and b = {5,7,7}, the counts for 5..7 are {1,0,2}, and the second 5
  // finds 0 and fails.
  const auto [lo, hi] = std::minmax_element(b.begin(), b.end());
  std::vector<int32_t> count(*hi - *lo + 1);
  for (oid_t id : b) count[id - *lo]++;
  for (oid_t id : a) {
    if (id < *lo || id > *hi || count[id - *lo]-- == 0) return false;
  }
  return true;
}

// Collects the in-order ids, each visited node with its parent, and the first error; visit stops
// at that error.
struct TreeWalker {
  const dbDatabase& db;
  const dbKeyField& key;
  std::vector<oid_t> inOrder;
  TreeShape shape;
  std::string error;

  // Height of the subtree, or -1 after an error.
  int visit(oid_t n, oid_t parent) {
    if (n == 0) return 0;
    char where[64];
    std::snprintf(where, sizeof where, "node %u: ", n);
    // Only the free and internal marker bits are compared, so a free handle or an object of
    // another kind fails here.
    if ((engineOf(db).indexEntry(n) & (dbFreeHandleMarker | dbInternalObjectMarker)) != tagTreeNode) {
      error = std::string(where) + "entry is not a live tree node";
      return -1;
    }
    // A node met twice means a cycle or a shared subtree, which would otherwise recurse forever or
    // repeat ids.
    if (std::find(shape.nodeIds.begin(), shape.nodeIds.end(), n) != shape.nodeIds.end()) {
      error = std::string(where) + "reached twice";
      return -1;
    }
    shape.nodeIds.push_back(n);
    shape.parents.push_back(parent);
    const auto* nd = reinterpret_cast<const dbTtreeNode*>(engineOf(db).objectAddress(n));
    if (nd->itemCount < 1 || nd->itemCount > dbTtreeNodeCapacity) {
      error = std::string(where) + "item count " + std::to_string(nd->itemCount);
      return -1;
    }
    int hl = visit(nd->leftNode, n);
    if (hl < 0) return -1;
    // Left subtree ids, then this node's items, then the right subtree: a valid tree yields keys
    // in ascending order.
    inOrder.insert(inOrder.end(), nd->items, nd->items + nd->itemCount);
    int hr = visit(nd->rightNode, n);
    if (hr < 0) return -1;
    // The stored balance must equal right height minus left height and lie in -1..1: heights 2 and
    // 1 require -1.
    if (nd->balance != hr - hl || nd->balance < -1 || nd->balance > 1) {
      error = std::string(where) + "balance " + std::to_string(nd->balance) + " but heights " +
              std::to_string(hl) + "/" + std::to_string(hr);
      return -1;
    }
    // An empty child counts 0, so a leaf has height 1.
    return std::max(hl, hr) + 1;
  }
};

}  // namespace

::testing::AssertionResult checkTree(const dbDatabase& db, oid_t rootId, const dbKeyField& key,
                                     const std::vector<oid_t>& expected, TreeShape* shape) {
  if ((engineOf(db).indexEntry(rootId) & (dbFreeHandleMarker | dbInternalObjectMarker)) != tagTreeRoot) {
    return ::testing::AssertionFailure() << "root " << rootId << " is not a tree root object";
  }
  TreeWalker w{db, key, {}, {}, {}};
  int height = w.visit(reinterpret_cast<const dbTtreeRoot*>(engineOf(db).objectAddress(rootId))->rootNode, 0);
  if (height < 0) return ::testing::AssertionFailure() << w.error;
  // Adjacent keys may be equal, so ids with equal keys may come in any order.
  for (size_t i = 1; i < w.inOrder.size(); i++) {
    if (key.compare(key.keyOf(engineOf(db), w.inOrder[i - 1]), key.keyOf(engineOf(db), w.inOrder[i])) > 0) {
      return ::testing::AssertionFailure() << "ids " << w.inOrder[i - 1] << " and " << w.inOrder[i]
                                           << " out of key order at " << i;
    }
  }
  if (!sameIds(w.inOrder, expected)) {
    return ::testing::AssertionFailure() << "tree holds " << w.inOrder.size() << " ids, expected " << expected.size()
                                         << " (or different ids)";
  }
  // Filled only on success; the counts come from the walk and the final height.
  if (shape != nullptr) {
    *shape = w.shape;
    shape->nodes = static_cast<uint32_t>(w.shape.nodeIds.size());
    shape->height = static_cast<uint32_t>(height);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult checkHash(const dbDatabase& db, oid_t headerId, const dbKeyField& key,
                                     std::vector<oid_t> expected, HashShape* shape) {
  if ((engineOf(db).indexEntry(headerId) & (dbFreeHandleMarker | dbInternalObjectMarker)) != tagHashTable) {
    return ::testing::AssertionFailure() << "header " << headerId << " is not a hash header";
  }
  const dbHashTable hdr = *reinterpret_cast<const dbHashTable*>(engineOf(db).objectAddress(headerId));
  const uint32_t n = hdr.bucketCount;
  // The count must be at least dbInitialHashBuckets and one less than a power of two: 1023 passes
  // because 1024 & 1023 is 0, while 1000 fails.
  if (n < dbInitialHashBuckets || ((n + 1) & n) != 0) {
    return ::testing::AssertionFailure() << "bucket count " << n;
  }
  // The n + 1 entries fill whole pages; the entry at index n is an unused slot.
  const uint32_t pages = (n + 1) / dbBucketsPerPage;
  for (uint32_t p = 0; p < pages; p++) {
    if ((engineOf(db).indexEntry(hdr.firstPage + p) & (dbFreeHandleMarker | dbInternalObjectMarker)) != tagPage) {
      return ::testing::AssertionFailure() << "bucket page " << p << " is not a page object";
    }
  }
  auto bucket = [&](uint32_t b) {
    // Bucket b is slot b % dbBucketsPerPage of page b / dbBucketsPerPage.
    return reinterpret_cast<const oid_t*>(engineOf(db).objectAddress(hdr.firstPage + b / dbBucketsPerPage))[b % dbBucketsPerPage];
  };
  if (bucket(n) != 0) return ::testing::AssertionFailure() << "the unused last bucket entry is set";
  uint32_t used = 0;
  std::vector<oid_t> found;
  std::vector<oid_t> items;
  for (uint32_t b = 0; b < n; b++) {
    oid_t it = bucket(b);
    used += it != 0;
    for (; it != 0; it = reinterpret_cast<const dbHashItem*>(engineOf(db).objectAddress(it))->nextItem) {
      if ((engineOf(db).indexEntry(it) & (dbFreeHandleMarker | dbInternalObjectMarker)) != tagHashItem) {
        return ::testing::AssertionFailure() << "chain of bucket " << b << " holds non-item " << it;
      }
      // Stopping once there are more items than expected records makes a chain that loops back on
      // itself end in a failure instead of running forever.
      if (items.size() > expected.size()) return ::testing::AssertionFailure() << "more items than records";
      const dbHashItem item = *reinterpret_cast<const dbHashItem*>(engineOf(db).objectAddress(it));
      const uint32_t code = key.hashOf(engineOf(db), item.recordId);
      if (item.hashCode != code) {
        return ::testing::AssertionFailure() << "item " << it << " hash code " << item.hashCode << ", key gives " << code;
      }
      // An item must sit in bucket hashCode mod n.
      if (code % n != b) return ::testing::AssertionFailure() << "item " << it << " in bucket " << b;
      found.push_back(item.recordId);
      items.push_back(it);
    }
  }
  if (used != hdr.usedBuckets) {
    return ::testing::AssertionFailure() << "usedBuckets " << hdr.usedBuckets << ", counted " << used;
  }
  // expected is taken by value so it can be sorted here; duplicates are kept, so a record indexed
  // twice fails.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  if (found != expected) {
    return ::testing::AssertionFailure() << "index holds " << found.size() << " records, expected "
                                         << expected.size() << " (or different ids)";
  }
  if (shape != nullptr) *shape = {n, hdr.usedBuckets, hdr.firstPage, items};
  return ::testing::AssertionSuccess();
}

dbIndexSearch equalSearch(const dbKeyField& key, const void* value) {
  dbIndexSearch s;
  // Equality is a range whose inclusive bounds are both value; only the pointer is stored, so
  // value must outlive the search.
  s.lowKey = s.highKey = value;
  s.lowKeyInclusive = s.highKeyInclusive = true;
  s.keyType = key.type;
  s.keySize = key.size;
  s.comparator = key.rawCompare;
  s.fieldOffset = key.offset;
  return s;
}

namespace {
dbIdVisitor collector(std::vector<oid_t>& out, size_t limit) {
  // out is captured by reference and must outlive the visitor; the result turns false once limit
  // ids are held, and since the id is pushed before the check, a limit of 0 still takes one id.
  return [&out, limit](oid_t id) {
    out.push_back(id);
    return out.size() < limit;
  };
}
}  // namespace

std::vector<oid_t> hashFind(dbEngine& db, oid_t headerId, dbIndexSearch& s, size_t limit) {
  std::vector<oid_t> out;
  hashSearch(db, headerId, s, collector(out, limit), {});
  return out;
}

std::vector<oid_t> treeFind(dbEngine& db, oid_t rootId, dbIndexSearch& s, size_t limit) {
  std::vector<oid_t> out;
  treeSearch(db, rootId, s, collector(out, limit), {});
  return out;
}

std::vector<oid_t> walk(dbDatabase* db, oid_t rootId, bool forward) {
  std::vector<oid_t> out;
  if (forward) {
    // SIZE_MAX lets the walk collect every id.
    treeWalkForward(engineOf(*db), rootId, collector(out, SIZE_MAX));
  } else {
    treeWalkBackward(engineOf(*db), rootId, collector(out, SIZE_MAX));
  }
  return out;
}

}  // namespace varnel::test
