// T-tree: a height-balanced binary tree whose nodes hold up to 125 record
// ids in key order. Keys are read from the records, never stored. Every
// change goes to the node's private copy, and any call that may allocate can
// move the image, so nodes are re-read by id after each of them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "index/index_keys.h"
#include "index/stored_values.h"
#include "schema/stored_scalars.h"
#include "storage/engine.h"
#include "index/index.h"

namespace varnel {

namespace {

// No balanced tree of 32-bit ids gets anywhere near this deep (an insertion
// may also recurse once per level for an id pushed out of a full node): a
// deeper path goes round a cycle of a damaged file.
constexpr unsigned maxTreeDepth = 128;

// The node, checked: an object of the node kind inside the file, with a
// possible item count. Damage is reported and thrown.
const dbTtreeNode* checkedNode(const dbEngine& engine, oid_t id) {
  const auto* nd = reinterpret_cast<const dbTtreeNode*>(engine.checkedObject(id, tagTreeNode));
  if (nd->itemCount == 0 || nd->itemCount > dbTtreeNodeCapacity) {
    engine.reportDamage("T-tree node " + std::to_string(id) + " holds " + std::to_string(nd->itemCount) + " ids");
  }
  return nd;
}

oid_t rootNodeOf(const dbEngine& engine, oid_t rootId) {
  return reinterpret_cast<const dbTtreeRoot*>(engine.checkedObject(rootId, tagTreeRoot))->rootNode;
}

// Counts the levels of a descent; past maxTreeDepth the tree is damaged.
class Descent {
 public:
  Descent(const dbEngine& engine, unsigned& depth) : depth(depth) {
    if (++depth > maxTreeDepth) {
      depth = 0;
      engine.reportDamage("a T-tree is deeper than " + std::to_string(maxTreeDepth) +
                       " levels (a node is its own descendant)");
    }
  }
  ~Descent() {
    if (depth > 0) depth -= 1;
  }
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;

 private:
  unsigned& depth;
};

// A key held by value, for the fixed-width and short raw types: what a
// descent compares against without reading the record again.
struct KeyValue {
  alignas(8) char bytes[16];
  static bool fits(const dbKeyField& key) { return key.type != dbField::tpString && key.size <= sizeof bytes; }
};

// A thread's T-tree insertions for the rest of its transaction.
//
// Insertions are held back per tree and applied in key order when the tree
// is next read or changed otherwise, or at commit: consecutive insertions
// then go down the same path and find its nodes and their keys in the cache,
// where one at a time they land all over the tree. Records are read once
// each, for the sort. The thread holds the exclusive lock meanwhile, so no
// one else reads the trees; each read of a tree by this thread applies that
// tree's batch first, so it never sees the difference.
//
// The keys of the first and last ids of the nodes insertions have passed are
// kept too. Each descent step compares the new key with both ends of a node,
// and reading them from their records costs two cache misses per level; with
// these it costs none while the node's ends stay the same ids. A record's key
// changes only after its removal from the tree, and removals, purges and
// drops forget everything, so an id that still stands at a node's end still
// has the remembered key. Other threads and processes change the file only
// between transactions, and the end of the transaction frees the lot.
class TreeInsertions final : public dbTransactionMember {
 public:
  struct Entry {
    oid_t first = 0, last = 0;
    KeyValue firstKey, lastKey;
  };

  // The calling thread's keys for engine; null outside a transaction and, unless
  // `create`, when none were kept. The thread's context holds them in a
  // slot of their own, linked into the transaction as well.
  static TreeInsertions* of(const dbEngine& engine, bool create) {
    dbDatabaseThreadContext* ctx = engine.threadContext();
    if (ctx == nullptr) return nullptr;
    // Only this class fills the slot.
    auto* found = static_cast<TreeInsertions*>(ctx->heldBackIndexWork);
    if (found == nullptr && create && (ctx->writeAccess || ctx->sharedAccess)) {
      found = new TreeInsertions(engine, *ctx);
      ctx->cursorList.add(found);
      ctx->heldBackIndexWork = found;
    }
    return found;
  }
  static void forget(const dbEngine& engine) {
    if (TreeInsertions* k = of(engine, false)) k->clear();
  }

  // The entry of a node of the tree at rootId, a new empty one when none.
  // Open addressing over a power-of-two table: one probe, usually.
  Entry& entry(oid_t rootId, oid_t node) {
    const uint64_t k = (static_cast<uint64_t>(rootId) << 32) | node;  // never 0: root ids are not
    if (2 * (used + 1) > slots.size()) grow();
    for (size_t i = slotOf(k);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i].key == k) return slots[i].entry;
      if (slots[i].key == 0) {
        used += 1;
        slots[i].key = k;
        return slots[i].entry;
      }
    }
  }
  void clear() {
    slots.clear();
    used = 0;
  }

  // Holds back the insertion of rec into the tree at rootId.
  void holdBack(oid_t rootId, const dbKeyField& key, oid_t rec) {
    if (batches.empty() || batches.back().rootId != rootId) {
      auto it = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.rootId == rootId; });
      if (it == batches.end()) {
        batches.push_back(Batch{rootId, key, {}});
      } else {
        std::rotate(it, it + 1, batches.end());  // the last one is looked at first
      }
    }
    batches.back().ids.push_back(rec);
  }
  // Applies what was held back for the tree at rootId.
  void apply(dbEngine& engine, oid_t rootId) {
    auto it = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.rootId == rootId; });
    if (it == batches.end()) return;
    Batch batch = std::move(*it);
    batches.erase(it);
    insertInKeyOrder(engine, batch);
  }
  void applyAll(dbEngine& engine) {
    while (!batches.empty()) apply(engine, batches.back().rootId);
  }
  // The thread's insertions for engine, when it has any held back.
  static void applyTo(dbEngine& engine, oid_t rootId) {
    if (TreeInsertions* t = of(engine, false)) t->apply(engine, rootId);
  }

  void beforeCommit() override { applyAll(const_cast<dbEngine&>(engine)); }
  // The transaction ended (unlinked already): nothing stays valid, and held
  // back insertions belong to work that is gone when it did not commit.
  void reset() override {
    if (context.heldBackIndexWork == this) context.heldBackIndexWork = nullptr;
    delete this;
  }
  // Keys are held by value: a moving image leaves them alone.
  void relocate(char*, uint32_t, ptrdiff_t) override {}

 private:
  struct KeySlot {
    uint64_t key = 0;
    Entry entry;
  };
  TreeInsertions(const dbEngine& engine, dbDatabaseThreadContext& context) : engine(engine), context(context) {}
  size_t slotOf(uint64_t k) const { return (k * 0x9E3779B97F4A7C15ull >> 20) & (slots.size() - 1); }
  void grow() {
    // A one-record transaction passes some fifty nodes: a table of 1024
    // slots (48 KB to clear) was most of its commit's instructions.
    std::vector<KeySlot> old(slots.empty() ? 64 : 2 * slots.size());
    old.swap(slots);
    for (const KeySlot& o : old) {
      if (o.key == 0) continue;
      size_t i = slotOf(o.key);
      while (slots[i].key != 0) i = (i + 1) & (slots.size() - 1);
      slots[i] = o;
    }
  }
  struct Batch {
    oid_t rootId;
    dbKeyField key;
    std::vector<oid_t> ids;  // in the order of the insertions
  };
  void insertInKeyOrder(dbEngine& engine, const Batch& batch);

  const dbEngine& engine;
  dbDatabaseThreadContext& context;
  std::vector<KeySlot> slots;
  size_t used = 0;
  std::vector<Batch> batches;
};

// Where a subtree hangs: the root object's rootNode, or a node's leftNode
// (both at offset 0) or rightNode (offset 4).
struct Slot {
  oid_t owner;
  uint32_t offset;
};

class Tree {
 public:
  Tree(dbEngine& engine, const dbKeyField& key, oid_t rootId = 0) : engine(engine), key(key), rootId(rootId) {}

  bool insert(Slot s, oid_t rec);
  bool insertOther(Slot s, oid_t rec);
  int remove(Slot s, oid_t rec);

 private:
  const dbTtreeNode* node(oid_t id) const { return checkedNode(engine, id); }
  dbTtreeNode* writable(oid_t id) {
    checkedNode(engine, id);
    return writableChecked(id);
  }
  // A node already checked in this visit.
  dbTtreeNode* writableChecked(oid_t id) { return reinterpret_cast<dbTtreeNode*>(engine.writableObject(id)); }
  // The rightmost (or leftmost) node below n.
  oid_t outermost(oid_t n, bool rightmost) const {
    for (unsigned steps = 0;; steps++) {
      const oid_t next = rightmost ? right(n) : left(n);
      if (next == 0) return n;
      if (steps == maxTreeDepth) engine.reportDamage("a T-tree's outer path goes round a cycle");
      n = next;
    }
  }

  oid_t get(Slot s) const {
    oid_t v;
    std::memcpy(&v, engine.objectAddress(s.owner) + s.offset, sizeof v);
    return v;
  }
  void set(Slot s, oid_t v) {
    if (get(s) != v) std::memcpy(engine.writableObject(s.owner) + s.offset, &v, sizeof v);
  }
  static Slot leftOf(oid_t n) { return {n, offsetof(dbTtreeNode, leftNode)}; }
  static Slot rightOf(oid_t n) { return {n, offsetof(dbTtreeNode, rightNode)}; }
  oid_t left(oid_t n) const { return node(n)->leftNode; }
  oid_t right(oid_t n) const { return node(n)->rightNode; }
  void setLeft(oid_t n, oid_t v) { set(leftOf(n), v); }
  void setRight(oid_t n, oid_t v) { set(rightOf(n), v); }
  int balance(oid_t n) const { return node(n)->balance; }
  void setBalance(oid_t n, int b) {
    if (node(n)->balance != b) writable(n)->balance = static_cast<int8_t>(b);
  }

  // An insertion compares about nine keys per level; the common integer
  // widths are compared here rather than through the general comparison.
  int compareKeys(const char* a, const char* b) const {
    switch (key.type) {
      case dbField::tpInteger4:
        return threeWay(loadStored<int32_t>(a), loadStored<int32_t>(b));
      case dbField::tpInteger8:
        return threeWay(loadStored<int64_t>(a), loadStored<int64_t>(b));
      default:
        return key.compare(a, b);
    }
  }
  int compare(oid_t a, oid_t b) const { return compareKeys(key.keyOf(engine, a), key.keyOf(engine, b)); }
  // The new record's key against an id of the tree.
  int compareNew(oid_t rec, oid_t b) const {
    return compareKeys(newKey != nullptr ? newKey->bytes : key.keyOf(engine, rec), key.keyOf(engine, b));
  }
  // The new key against a node's first (or last) id, from the remembered
  // keys when that end is still the same id.
  int compareEnd(oid_t rec, TreeInsertions::Entry* entry, const dbTtreeNode* nd, bool last) {
    const oid_t id = nd->items[last ? nd->itemCount - 1 : 0];
    if (entry == nullptr) return compareNew(rec, id);
    TreeInsertions::Entry& e = *entry;
    KeyValue& k = last ? e.lastKey : e.firstKey;
    oid_t& held = last ? e.last : e.first;
    if (held != id) {
      std::memcpy(k.bytes, key.keyOf(engine, id), key.size);
      held = id;
    }
    return compareKeys(newKey->bytes, k.bytes);
  }
  // The node's first (or last) id became the new record.
  void newEnd(oid_t n, oid_t rec, bool last) {
    if (keys == nullptr) return;
    TreeInsertions::Entry& e = keys->entry(rootId, n);
    (last ? e.last : e.first) = rec;
    std::memcpy((last ? e.lastKey : e.firstKey).bytes, newKey->bytes, key.size);
  }
  // Keys live in the records, so each comparison is likely a cache miss;
  // asking early for the next one lets two misses overlap.
  // Only the index entry is read here: the checks of recordAddress would
  // wait for the record itself, which is what the prefetch is to overlap.
  void prefetchKey(oid_t id) const {
    if (id < engine.getUsedHandles()) __builtin_prefetch(engine.objectAddress(id) + key.offset);
  }
  oid_t newNode(oid_t rec);

  // The rotations are written once for both mirror images: `side` false
  // stands for left (balance -1), true for right (balance +1).
  oid_t child(oid_t n, bool side) const { return side ? right(n) : left(n); }
  void setChild(oid_t n, bool side, oid_t v) { side ? setRight(n, v) : setLeft(n, v); }
  static int heavier(bool side) { return side ? 1 : -1; }
  void rotateOnce(Slot s, oid_t n, bool heavy);
  void rotateTwice(Slot s, oid_t n, bool heavy);
  void rotateAfterGrowth(Slot s, oid_t n, bool grown);
  int afterShorter(Slot s, oid_t n, bool shortened);

  dbEngine& engine;
  dbKeyField key;
  oid_t rootId;
 public:
  // Set by the caller of insert: the new record's key by value and the
  // thread's remembered keys (both null for keys that do not fit).
  const KeyValue* newKey = nullptr;
  TreeInsertions* keys = nullptr;
 private:
  unsigned depth = 0;
};

oid_t Tree::newNode(oid_t rec) {
  const oid_t id = engine.newInternalObject(tagTreeNode);
  auto* nd = reinterpret_cast<dbTtreeNode*>(engine.writableObject(id));  // not a node yet: unchecked
  std::memset(nd, 0, sizeof *nd);
  nd->itemCount = 1;
  nd->items[0] = rec;
  return id;
}

// n's heavy child c takes n's place, n becoming c's child on the other side.
void Tree::rotateOnce(Slot s, oid_t n, bool heavy) {
  const oid_t c = child(n, heavy);
  setChild(n, heavy, child(c, !heavy));
  setChild(c, !heavy, n);
  set(s, c);
}

// The inner grandchild g (c's child away from the heavy side) takes n's
// place, with c and n as its children; balances are set for the result.
void Tree::rotateTwice(Slot s, oid_t n, bool heavy) {
  const int h = heavier(heavy);
  const oid_t c = child(n, heavy);
  const oid_t g = child(c, !heavy);
  const int gb = balance(g);
  setChild(c, !heavy, child(g, heavy));
  setChild(g, heavy, c);
  setChild(n, heavy, child(g, !heavy));
  setChild(g, !heavy, n);
  setBalance(n, gb == h ? -h : 0);
  setBalance(c, gb == -h ? h : 0);
  setBalance(g, 0);
  set(s, g);
}

// The node at s was heavy on the side `grown` and that subtree grew.
void Tree::rotateAfterGrowth(Slot s, oid_t n, bool grown) {
  const oid_t c = child(n, grown);
  if (balance(c) == heavier(grown)) {
    rotateOnce(s, n, grown);
    setBalance(n, 0);
    setBalance(c, 0);
  } else {
    rotateTwice(s, n, grown);
  }
}

// Returns whether the subtree at s grew.
bool Tree::insert(Slot s, oid_t rec) {
  const Descent level(engine, depth);
  const oid_t n = get(s);
  if (n == 0) {
    set(s, newNode(rec));
    return true;
  }
  // Checked once for this visit: nothing writes the node before the
  // recursion or the change below, so the pointer stays good until then.
  const dbTtreeNode* nd = node(n);
  const uint32_t count = nd->itemCount;
  // Valid until the next lookup: used before going down only.
  TreeInsertions::Entry* ends = keys != nullptr ? &keys->entry(rootId, n) : nullptr;
  if (ends == nullptr || ends->last != nd->items[count - 1]) prefetchKey(nd->items[count - 1]);
  // The way down continues into one of the children: fetch both nodes now.
  if (const oid_t l = nd->leftNode; l != 0 && l < engine.getUsedHandles()) __builtin_prefetch(engine.objectAddress(l));
  if (const oid_t r = nd->rightNode; r != 0 && r < engine.getUsedHandles()) __builtin_prefetch(engine.objectAddress(r));
  const int d1 = compareEnd(rec, ends, nd, false);
  if (d1 <= 0) {
    if ((nd->leftNode != 0 && d1 < 0) || count == dbTtreeNodeCapacity) {
      if (!insert(leftOf(n), rec)) return false;
      switch (balance(n)) {
        case 1:
          setBalance(n, 0);
          return false;
        case 0:
          setBalance(n, -1);
          return true;
        default:
          rotateAfterGrowth(s, n, false);
          return false;
      }
    }
    dbTtreeNode* w = writableChecked(n);
    std::memmove(&w->items[1], &w->items[0], count * sizeof(oid_t));
    w->items[0] = rec;
    w->itemCount = static_cast<uint16_t>(count + 1);
    newEnd(n, rec, false);
    return false;
  }
  const int d2 = compareEnd(rec, ends, nd, true);
  if (d2 < 0) {
    uint32_t low = 1, high = count - 1;
    while (low < high) {
      const uint32_t mid = (low + high) / 2;
      // Both possible next probes are fetched while this one is compared.
      if (low < mid) prefetchKey(nd->items[(low + mid) / 2]);
      if (mid + 1 < high) prefetchKey(nd->items[(mid + 1 + high) / 2]);
      const int c = compareNew(rec, nd->items[mid]);
      if (c <= 0) {
        high = mid;
        if (c == 0) break;
      } else {
        low = mid + 1;
      }
    }
    const uint32_t p = high;
    dbTtreeNode* w = writableChecked(n);
    if (count == dbTtreeNodeCapacity) {
      // Make room by pushing an end id out; it then lies beyond that end of
      // the node and goes down into a subtree.
      oid_t out;
      if (w->balance == -1) {
        out = w->items[count - 1];
        std::memmove(&w->items[p + 1], &w->items[p], (count - 1 - p) * sizeof(oid_t));
        w->items[p] = rec;
      } else {
        out = w->items[0];
        std::memmove(&w->items[0], &w->items[1], (p - 1) * sizeof(oid_t));
        w->items[p - 1] = rec;
      }
      return insertOther(s, out);
    }
    std::memmove(&w->items[p + 1], &w->items[p], (count - p) * sizeof(oid_t));
    w->items[p] = rec;
    w->itemCount = static_cast<uint16_t>(count + 1);
    return false;
  }
  if ((nd->rightNode != 0 && d2 > 0) || count == dbTtreeNodeCapacity) {
    if (!insert(rightOf(n), rec)) return false;
    switch (balance(n)) {
      case -1:
        setBalance(n, 0);
        return false;
      case 0:
        setBalance(n, 1);
        return true;
      default:
        rotateAfterGrowth(s, n, true);
        return false;
    }
  }
  dbTtreeNode* w = writableChecked(n);
  w->items[count] = rec;
  w->itemCount = static_cast<uint16_t>(count + 1);
  newEnd(n, rec, true);
  return false;
}

// Inserts an id pushed out of a full node: its key, not the new record's,
// is the one to compare with.
bool Tree::insertOther(Slot s, oid_t rec) {
  if (newKey == nullptr) return insert(s, rec);
  const KeyValue* saved = newKey;
  KeyValue other;
  std::memcpy(other.bytes, key.keyOf(engine, rec), key.size);
  newKey = &other;
  const bool grew = insert(s, rec);
  newKey = saved;
  return grew;
}

// The subtree on the side `shortened` of the node at s lost height; returns
// 1 when the subtree at s lost height too.
int Tree::afterShorter(Slot s, oid_t n, bool shortened) {
  const bool other = !shortened;
  const int h = heavier(other);
  const int b = balance(n);
  if (b == -h) {
    setBalance(n, 0);
    return 1;
  }
  if (b == 0) {
    setBalance(n, h);
    return 0;
  }
  const oid_t c = child(n, other);
  const int cb = balance(c);
  if (cb * h < 0) {
    rotateTwice(s, n, other);
    return 1;
  }
  rotateOnce(s, n, other);
  if (cb == 0) {
    setBalance(n, h);
    setBalance(c, -h);
    return 0;
  }
  setBalance(n, 0);
  setBalance(c, 0);
  return 1;
}

// -1: not in this subtree; 0: removed, height kept; 1: removed, height lost.
int Tree::remove(Slot s, oid_t rec) {
  const Descent level(engine, depth);
  const oid_t n = get(s);
  if (n == 0) return -1;
  const uint32_t count = node(n)->itemCount;
  const int d1 = compare(rec, node(n)->items[0]);
  if (d1 <= 0 && left(n) != 0) {
    const int h = remove(leftOf(n), rec);
    if (h == 1) return afterShorter(s, n, false);
    if (h == 0) return 0;
  }
  // A record the tree should hold but does not: the index and the records
  // disagree, which only a damaged file makes them do.
  if (d1 < 0) engine.reportDamage("record " + std::to_string(rec) + " is missing from a T-tree (diff == 0)");
  if (compare(rec, node(n)->items[count - 1]) <= 0) {
    for (uint32_t i = 0; i < count; i++) {
      if (node(n)->items[i] != rec) continue;
      if (count == 1 && (right(n) == 0 || left(n) == 0)) {
        const oid_t rest = right(n) == 0 ? left(n) : right(n);
        set(s, rest);
        engine.dropObject(n);
        return 1;
      }
      if (count <= dbTtreeRefillLimit && left(n) != 0 && balance(n) <= 0) {
        const oid_t m = outermost(left(n), true);
        const oid_t greatest = node(m)->items[node(m)->itemCount - 1];
        dbTtreeNode* w = writable(n);
        std::memmove(&w->items[1], &w->items[0], i * sizeof(oid_t));
        w->items[0] = greatest;
        return remove(leftOf(n), greatest) == 1 ? afterShorter(s, n, false) : 0;
      }
      if (count <= dbTtreeRefillLimit && right(n) != 0) {
        const oid_t m = outermost(right(n), false);
        const oid_t smallest = node(m)->items[0];
        dbTtreeNode* w = writable(n);
        std::memmove(&w->items[i], &w->items[i + 1], (count - 1 - i) * sizeof(oid_t));
        w->items[count - 1] = smallest;
        return remove(rightOf(n), smallest) == 1 ? afterShorter(s, n, true) : 0;
      }
      dbTtreeNode* w = writable(n);
      std::memmove(&w->items[i], &w->items[i + 1], (count - 1 - i) * sizeof(oid_t));
      w->itemCount = static_cast<uint16_t>(count - 1);
      return 0;
    }
  }
  if (right(n) == 0) return -1;
  const int h = remove(rightOf(n), rec);
  return h == 1 ? afterShorter(s, n, true) : h;
}

// Range search in key order. `Add` and `Accept` are called directly, so the
// sink forms pay one virtual call per found id and no more.
template <class Add, class Accept>
class RangeSearch {
 public:
  RangeSearch(dbEngine& engine, oid_t rootId, dbIndexSearch& s, const Add& add, const Accept& accept)
      : engine(engine), s(s), add(add), accept(accept), key{s.keyType, s.keySize, s.fieldOffset, s.comparator},
        lowLimit(s.lowKeyInclusive ? 1 : 0), highLimit(s.highKeyInclusive ? 1 : 0), rootId(rootId) {}

  bool run() {
    s.itemsExamined = 0;
    const oid_t root = rootNodeOf(engine, rootId);
    if (root != 0) visit(root);
    return !refused;
  }

 private:
  const dbTtreeNode* node(oid_t id) const { return checkedNode(engine, id); }
  int compareLow(oid_t id) const { return key.compare(s.lowKey, key.keyOf(engine, id)); }

  bool emit(oid_t id, const char* record) {
    if (s.highKey != nullptr && key.compare(key.keyIn(engine, record), s.highKey) >= highLimit) return false;
    if (!accept(id, record)) return true;
    refused = !add(id);
    return !refused;
  }

  // Emits items [from, count) of a node. Each record is checked once, here,
  // and both the key and the condition read it from there; the records a
  // few items ahead are asked for meanwhile (their index entries first),
  // since every one of them is a cache miss of its own.
  bool emitFrom(const dbTtreeNode* nd, uint32_t from, uint32_t count) {
    // When the node's last key is within the upper bound, so are the others
    // (the ids are in key order): unless the condition reads the records,
    // none of them is read here.
    if (!Accept::readsRecord &&
        (s.highKey == nullptr || key.compare(key.keyOf(engine, nd->items[count - 1]), s.highKey) < highLimit)) {
      for (uint32_t i = from; i < count; i++) {
        if (!accept(nd->items[i], nullptr)) continue;
        refused = !add(nd->items[i]);
        if (refused) return false;
      }
      return true;
    }
    const dbEngine& e = engine;
    for (uint32_t i = from; i < count && i < from + recordsAhead; i++) prefetchEntry(nd->items[i]);
    for (uint32_t i = from; i < count; i++) {
      if (i + entriesAhead < count) prefetchEntry(nd->items[i + entriesAhead]);
      if (i + recordsAhead < count) prefetchRecord(nd->items[i + recordsAhead]);
      const oid_t id = nd->items[i];
      if (!emit(id, e.recordAddress(id))) return false;
    }
    return true;
  }

  void prefetchEntry(oid_t id) const {
    if (id < engine.getUsedHandles()) __builtin_prefetch(engine.indexEntryAddress(id));
  }
  // Only the index entry is read: the checks of recordAddress would wait
  // for the record itself, which is what the prefetch is to overlap.
  void prefetchRecord(oid_t id) const {
    if (id < engine.getUsedHandles()) __builtin_prefetch(engine.objectAddress(id) + key.offset);
  }

  bool visit(oid_t n) {
    const Descent level(engine, depth);
    s.itemsExamined += 1;
    // Checked when first visited: a search only reads, so the node neither
    // moves nor changes while it is in use.
    const dbTtreeNode* nd = node(n);
    const uint32_t count = nd->itemCount;
    if (s.lowKey != nullptr && compareLow(nd->items[0]) >= lowLimit) {
      if (compareLow(nd->items[count - 1]) < lowLimit) {
        uint32_t low = 0, high = count;
        while (low < high) {
          const uint32_t mid = (low + high) / 2;
          if (compareLow(nd->items[mid]) < lowLimit) {
            high = mid;
          } else {
            low = mid + 1;
          }
        }
        if (!emitFrom(nd, high, count)) return false;
      }
    } else {
      const oid_t l = nd->leftNode;
      if (l != 0 && !visit(l)) return false;
      if (!emitFrom(nd, 0, count)) return false;
    }
    const oid_t r = nd->rightNode;
    return r == 0 || visit(r);
  }

  static constexpr uint32_t entriesAhead = 16, recordsAhead = 8;

  dbEngine& engine;
  dbIndexSearch& s;
  const Add& add;
  const Accept& accept;
  dbKeyField key;
  int lowLimit;
  int highLimit;
  oid_t rootId;
  bool refused = false;
  unsigned depth = 0;
};

template <class Add, class Accept>
class Walk {
 public:
  Walk(dbEngine& engine, const Add& add, const Accept& accept) : engine(engine), add(add), accept(accept) {}

  // A node is checked when first visited: a walk only reads, so it neither
  // moves nor changes while it is in use.
  bool forward(oid_t n) {
    if (n == 0) return true;
    const Descent level(engine, depth);
    const dbTtreeNode* nd = node(n);
    if (!forward(nd->leftNode)) return false;
    for (uint32_t i = 0; i < nd->itemCount; i++) {
      if (!emit(nd->items[i])) return false;
    }
    return forward(nd->rightNode);
  }

  bool backward(oid_t n) {
    if (n == 0) return true;
    const Descent level(engine, depth);
    const dbTtreeNode* nd = node(n);
    if (!backward(nd->rightNode)) return false;
    for (uint32_t i = nd->itemCount; i-- > 0;) {
      if (!emit(nd->items[i])) return false;
    }
    return backward(nd->leftNode);
  }

 private:
  const dbTtreeNode* node(oid_t id) const { return checkedNode(engine, id); }
  bool emit(oid_t id) { return !accept(id) || add(id); }

  dbEngine& engine;
  const Add& add;
  const Accept& accept;
  unsigned depth = 0;
};

// Adapters for the std::function forms, where an empty predicate accepts all.
// Range searches pass the record they have read as well (null when they
// have not read it: only for those that do not read records).
struct AcceptIf {
  static constexpr bool readsRecord = false;
  const dbIdFilter& f;
  bool operator()(oid_t id) const { return !f || f(id); }
  bool operator()(oid_t id, const char*) const { return !f || f(id); }
};

struct AcceptAll {
  static constexpr bool readsRecord = false;
  bool operator()(oid_t) const { return true; }
  bool operator()(oid_t, const char*) const { return true; }
};

// A sink's add, and its test for sinks that test.
struct SinkAdd {
  dbIdSink& sink;
  bool operator()(oid_t id) const { return sink.add(id); }
};

struct SinkTest {
  static constexpr bool readsRecord = true;
  dbIdSink& sink;
  bool operator()(oid_t id) const { return sink.accepts(id, nullptr); }
  bool operator()(oid_t id, const char* record) const { return sink.accepts(id, record); }
};

bool walkSink(dbEngine& engine, oid_t rootId, dbIdSink& sink, bool forward) {
  TreeInsertions::applyTo(engine, rootId);
  const oid_t root = rootNodeOf(engine, rootId);
  const SinkAdd add{sink};
  // Walk keeps references: the predicates live here.
  if (!sink.tests) {
    const AcceptAll all;
    Walk walk(engine, add, all);
    return forward ? walk.forward(root) : walk.backward(root);
  }
  const SinkTest test{sink};
  Walk walk(engine, add, test);
  return forward ? walk.forward(root) : walk.backward(root);
}

void freeSubtree(dbEngine& engine, oid_t n, unsigned& depth) {
  if (n == 0) return;
  const Descent level(engine, depth);
  const dbTtreeNode* nd = checkedNode(engine, n);
  const oid_t l = nd->leftNode;
  const oid_t r = nd->rightNode;
  engine.dropObject(n);
  freeSubtree(engine, l, depth);
  freeSubtree(engine, r, depth);
}

// Types whose stored values order as their widening to 64-bit integers.
bool orderedAsInteger(int type) {
  switch (type) {
    case dbField::tpLogical:
    case dbField::tpInteger1:
    case dbField::tpInteger2:
    case dbField::tpInteger4:
    case dbField::tpInteger8:
    case dbField::tpReference:
      return true;
    default:
      return false;
  }
}

// Sorts the batch by key (a stable sort: equal keys keep the order of their
// insertions) and inserts it. Keys are read once per record for the sort:
// by value where they fit, otherwise from the image, which does not move
// before the insertions start.
void TreeInsertions::insertInKeyOrder(dbEngine& engine, const Batch& batch) {
  const dbKeyField& key = batch.key;
  const bool byValue = KeyValue::fits(key);
  struct Item {
    const char* key;
    oid_t id;
  };
  std::vector<KeyValue> values(byValue ? batch.ids.size() : 0);
  auto keyAt = [&](size_t i) {
    const char* k = key.keyOf(engine, batch.ids[i]);
    return byValue ? static_cast<const char*>(std::memcpy(values[i].bytes, k, key.size)) : k;
  };
  Tree tree(engine, key, batch.rootId);
  if (byValue) tree.keys = this;
  auto insert = [&](const Item& item) {
    tree.newKey = byValue ? reinterpret_cast<const KeyValue*>(item.key) : nullptr;
    tree.insert(Slot{batch.rootId, 0}, item.id);
  };
  if (orderedAsInteger(key.type)) {
    // The load's sort compared keys through the general comparison at every
    // step; widened once, they order as the integers they are. The position
    // breaks ties, as the stable sort keeps equal keys.
    struct Ordered {
      int64_t value;
      uint32_t at;
    };
    std::vector<Ordered> order(batch.ids.size());
    for (size_t i = 0; i < order.size(); i++) {
      order[i] = Ordered{loadStoredInteger(key.type, keyAt(i)), static_cast<uint32_t>(i)};
    }
    std::sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
      return a.value < b.value || (a.value == b.value && a.at < b.at);
    });
    for (const Ordered& o : order) insert(Item{values[o.at].bytes, batch.ids[o.at]});
    return;
  }
  std::vector<Item> items(batch.ids.size());
  for (size_t i = 0; i < items.size(); i++) items[i] = Item{keyAt(i), batch.ids[i]};
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return key.compare(a.key, b.key) < 0; });
  for (const Item& item : items) insert(item);
}

}  // namespace

oid_t createTree(dbEngine& engine) {
  const oid_t rootId = engine.newInternalObject(tagTreeRoot);
  reinterpret_cast<dbTtreeRoot*>(engine.writableObject(rootId))->rootNode = 0;
  return rootId;
}

void treeInsert(dbEngine& engine, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                dbRawCompare rawCompare, uint32_t recordOffset) {
  rootNodeOf(engine, rootId);
  TreeInsertions::applyTo(engine, rootId);
  const dbKeyField key{type, recordSize, recordOffset, rawCompare};
  Tree tree(engine, key, rootId);
  KeyValue newKey;
  if (KeyValue::fits(key)) {
    std::memcpy(newKey.bytes, key.keyOf(engine, recordId), key.size);
    tree.newKey = &newKey;
    tree.keys = TreeInsertions::of(engine, true);
  }
  tree.insert(Slot{rootId, 0}, recordId);
}

void treeInsertLater(dbEngine& engine, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                     dbRawCompare rawCompare, uint32_t recordOffset) {
  const dbDatabaseThreadContext* ctx = engine.threadContext();
  if (ctx == nullptr || !ctx->writeAccess) {
    treeInsert(engine, rootId, recordId, type, recordSize, rawCompare, recordOffset);
    return;
  }
  rootNodeOf(engine, rootId);
  const dbKeyField key{type, recordSize, recordOffset, rawCompare};
  key.keyOf(engine, recordId);  // a key that does not lie in the file is damage now, not at commit
  TreeInsertions::of(engine, true)->holdBack(rootId, key, recordId);
}

void treeRemove(dbEngine& engine, oid_t rootId, oid_t recordId, int type, uint32_t recordSize,
                dbRawCompare rawCompare, uint32_t recordOffset) {
  rootNodeOf(engine, rootId);
  TreeInsertions::applyTo(engine, rootId);
  TreeInsertions::forget(engine);
  const int h = Tree(engine, dbKeyField{type, recordSize, recordOffset, rawCompare}).remove(Slot{rootId, 0}, recordId);
  if (h < 0) engine.reportDamage("record " + std::to_string(recordId) + " is missing from a T-tree (h >= 0)");
}

bool treeSearch(dbEngine& engine, oid_t rootId, dbIndexSearch& search, const dbIdVisitor& add,
                const dbIdFilter& accept) {
  TreeInsertions::applyTo(engine, rootId);
  return RangeSearch(engine, rootId, search, add, AcceptIf{accept}).run();
}

bool treeWalkForward(dbEngine& engine, oid_t rootId, const dbIdVisitor& add, const dbIdFilter& accept) {
  TreeInsertions::applyTo(engine, rootId);
  return Walk(engine, add, AcceptIf{accept}).forward(rootNodeOf(engine, rootId));
}

bool treeWalkBackward(dbEngine& engine, oid_t rootId, const dbIdVisitor& add, const dbIdFilter& accept) {
  TreeInsertions::applyTo(engine, rootId);
  return Walk(engine, add, AcceptIf{accept}).backward(rootNodeOf(engine, rootId));
}

bool treeSearch(dbEngine& engine, oid_t rootId, dbIndexSearch& search, dbIdSink& sink) {
  TreeInsertions::applyTo(engine, rootId);
  const SinkAdd add{sink};
  if (!sink.tests) return RangeSearch(engine, rootId, search, add, AcceptAll{}).run();
  return RangeSearch(engine, rootId, search, add, SinkTest{sink}).run();
}

bool treeWalkForward(dbEngine& engine, oid_t rootId, dbIdSink& sink) { return walkSink(engine, rootId, sink, true); }

bool treeWalkBackward(dbEngine& engine, oid_t rootId, dbIdSink& sink) { return walkSink(engine, rootId, sink, false); }

void treePurge(dbEngine& engine, oid_t rootId) {
  TreeInsertions::applyTo(engine, rootId);
  TreeInsertions::forget(engine);
  unsigned depth = 0;
  freeSubtree(engine, rootNodeOf(engine, rootId), depth);
  if (rootNodeOf(engine, rootId) != 0) reinterpret_cast<dbTtreeRoot*>(engine.writableObject(rootId))->rootNode = 0;
}

void treeDrop(dbEngine& engine, oid_t rootId) {
  treePurge(engine, rootId);
  engine.dropObject(rootId);
}

}  // namespace varnel
