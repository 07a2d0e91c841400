/*
 * Tests a T-tree index through its insert, remove, search, walk, purge and drop functions on a
 * test database, checking each result against an expected id list, a sorted model or node fields
 * read straight from storage. Small helpers wrap treeInsert and treeRemove for 4-byte integer keys
 * and for string keys at fixed test offsets, and read the root and nodes from their object
 * addresses. Most tests make records, insert their ids, then hand checkTree the ids that should be
 * present, optionally collecting a TreeShape of node ids, parents, count and height. Tests that
 * touch transactions commit or roll back, then call begin before using the tree again.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "execution/index_support.h"
#include "varnel/class.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::checkTree;
using test::IndexDb;
using test::intField;
using test::intOf;
using test::makeIntRecord;
using test::makeStringRecord;
using test::stringField;
using test::TreeShape;

// Integer key: type tpInteger4, 4 bytes, no raw comparator, read at kScalarOffset, where
// makeIntRecord and setInt place the value, so only such records belong in these trees.
void insertInt(IndexDb& db, oid_t tree, oid_t rec) {
  treeInsert(engineOf(*db), tree, rec, dbField::tpInteger4, 4, nullptr, test::kScalarOffset);
}
// Mirror of insertInt with the same key description; removal must describe the key exactly as the
// insertion did.
void removeInt(IndexDb& db, oid_t tree, oid_t rec) {
  treeRemove(engineOf(*db), tree, rec, dbField::tpInteger4, 4, nullptr, test::kScalarOffset);
}
// String key at kStringOffset with no comparator; the TtreeStrings test shows these order by
// unsigned bytes.
void insertText(IndexDb& db, oid_t tree, oid_t rec) {
  treeInsert(engineOf(*db), tree, rec, dbField::tpString, 8, nullptr, test::kStringOffset);
}

// Reads the tree's root object; a rootNode of 0 is what the tests expect after every id is removed
// or the tree is purged.
oid_t rootNode(IndexDb& db, oid_t tree) { return reinterpret_cast<const dbTtreeRoot*>(engineOf(*db).objectAddress(tree))->rootNode; }
// Returns a reference into the engine's memory at the node's current address, so tests look the
// node up again after each insert rather than keeping it.
const dbTtreeNode& node(IndexDb& db, oid_t id) { return *reinterpret_cast<const dbTtreeNode*>(engineOf(*db).objectAddress(id)); }

// Keeps the order of ids, so an ordered result turns into a key list that can be compared with a
// sorted list.
std::vector<int32_t> keysOf(IndexDb& db, const std::vector<oid_t>& ids) {
  std::vector<int32_t> keys;
  for (oid_t id : ids) keys.push_back(intOf(*db, id));
  return keys;
}

// Starts from an equality search with no key and overrides both bounds; a null bound leaves that
// side open, matching modelRange, which skips an absent Bound key.
dbIndexSearch rangeSearch(const dbKeyField& key, const void* low, bool lowIncl, const void* high,
                          bool highIncl) {
  dbIndexSearch s = test::equalSearch(key, nullptr);
  s.lowKey = low;
  s.lowKeyInclusive = lowIncl;
  s.highKey = high;
  s.highKeyInclusive = highIncl;
  return s;
}

// Ascending keys 0..124 fill one node; key 125 is above all of them, so it starts a right child
// and the root leans right (balance 1) while keeping its 125 ids. Descending keys 125..0 mirror
// this: key 0 starts a left child and balance becomes -1.
TEST(TtreeShape, OneNodeHolds125IdsThenSubtreesForm) {
  IndexDb db;
  const oid_t up = createTree(engineOf(*db));
  std::vector<oid_t> recs;
  for (int32_t k = 0; k < 125; k++) {
    recs.push_back(makeIntRecord(*db, k));
    insertInt(db, up, recs.back());
  }
  TreeShape shape;
  ASSERT_TRUE(checkTree(*db, up, intField(), recs, &shape));
  EXPECT_EQ(shape.nodes, 1u);
  recs.push_back(makeIntRecord(*db, 125));
  insertInt(db, up, recs.back());
  ASSERT_TRUE(checkTree(*db, up, intField(), recs, &shape));
  const dbTtreeNode& root = node(db, rootNode(db, up));
  EXPECT_EQ(root.itemCount, 125u);
  EXPECT_EQ(root.leftNode, 0u);
  ASSERT_NE(root.rightNode, 0u);
  EXPECT_EQ(root.balance, 1);
  EXPECT_EQ(node(db, root.rightNode).items[0], recs.back());

  // Separate tree for the mirror case, reusing the same TreeShape object, which checkTree refills.
  const oid_t down = createTree(engineOf(*db));
  std::vector<oid_t> downRecs;
  for (int32_t k = 125; k >= 0; k--) {
    downRecs.push_back(makeIntRecord(*db, k));
    insertInt(db, down, downRecs.back());
  }
  ASSERT_TRUE(checkTree(*db, down, intField(), downRecs, &shape));
  const dbTtreeNode& droot = node(db, rootNode(db, down));
  EXPECT_EQ(droot.rightNode, 0u);
  ASSERT_NE(droot.leftNode, 0u);
  EXPECT_EQ(droot.balance, -1);
  EXPECT_EQ(node(db, droot.leftNode).items[0], downRecs.back());
}

// A full node makes room for a key inside its range by pushing out its last
// id when left-heavy, else its first id.
TEST(TtreeShape, FullNodePushesAnEndIdIntoASubtree) {
  // Keys 0, 10, ..., 1240 fill the root; 505 and 605 land inside its range, so the full node must
  // give up an end id rather than send the new key down.
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  std::vector<oid_t> recs;
  for (int32_t k = 0; k < 125; k++) {
    recs.push_back(makeIntRecord(*db, 10 * k));
    insertInt(db, tree, recs.back());
  }
  // Captured before any push, since the node's ends change as ids move out.
  const oid_t smallest = recs.front(), greatest = recs.back();
  // Balanced: the first id goes left.
  recs.push_back(makeIntRecord(*db, 505));
  // Root balance is 0 here, so key 0 (smallest) moves to a new left node of one id, leaving the
  // root at 125 ids and balance -1.
  insertInt(db, tree, recs.back());
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs));
  oid_t r = rootNode(db, tree);
  ASSERT_NE(node(db, r).leftNode, 0u);
  EXPECT_EQ(node(db, node(db, r).leftNode).itemCount, 1u);
  EXPECT_EQ(node(db, node(db, r).leftNode).items[0], smallest);
  EXPECT_EQ(node(db, r).balance, -1);
  EXPECT_EQ(node(db, r).itemCount, 125u);
  // Left-heavy: the last id goes right.
  recs.push_back(makeIntRecord(*db, 605));
  // Now left-heavy, the root pushes key 1240 (greatest) into a new right node, and the balance
  // returns to 0.
  insertInt(db, tree, recs.back());
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs));
  r = rootNode(db, tree);
  ASSERT_NE(node(db, r).rightNode, 0u);
  EXPECT_EQ(node(db, node(db, r).rightNode).items[0], greatest);
  EXPECT_EQ(node(db, r).balance, 0);
  // Right-heavy: the first id goes left again.
  const oid_t t2 = createTree(engineOf(*db));
  std::vector<oid_t> r2;
  // 126 ascending keys give the right-heavy shape of the first test; key 55 lies inside the root's
  // range 0..1240, so the root's first id (key 0) goes into a new left node and the balance
  // returns to 0.
  for (int32_t k = 0; k < 126; k++) {
    r2.push_back(makeIntRecord(*db, 10 * k));
    insertInt(db, t2, r2.back());
  }
  ASSERT_EQ(node(db, rootNode(db, t2)).balance, 1);
  r2.push_back(makeIntRecord(*db, 55));
  insertInt(db, t2, r2.back());
  ASSERT_TRUE(checkTree(*db, t2, intField(), r2));
  EXPECT_EQ(node(db, node(db, rootNode(db, t2)).leftNode).items[0], r2.front());
  EXPECT_EQ(node(db, rootNode(db, t2)).balance, 0);
}

// Blocks: runs of 125 consecutive keys, ascending inside a run, runs in
// random order; every run makes a new node, so rotations of both kinds follow.
enum class Order { Ascending, Descending, Random, Blocks, BlocksDescending };

// Returns a permutation of 0..n-1; a fixed seed keeps every order the same on each run. Blocks use
// (n + 124) / 125 runs, rounding up: n = 2600 gives 21 runs, the last holding only 2500..2599.
std::vector<int32_t> keysInOrder(Order order, int n, uint32_t seed) {
  std::vector<int32_t> keys(n);
  for (int i = 0; i < n; i++) keys[i] = i;
  if (order == Order::Descending) std::reverse(keys.begin(), keys.end());
  if (order == Order::Random) std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
  if (order == Order::Blocks || order == Order::BlocksDescending) {
    std::vector<int> blocks((n + 124) / 125);
    for (size_t b = 0; b < blocks.size(); b++) blocks[b] = static_cast<int>(b);
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(seed));
    keys.clear();
    for (int b : blocks) {
      for (int k = b * 125; k < std::min(n, (b + 1) * 125); k++) keys.push_back(k);
      // Reverses only the run just appended; the min covers the short last run, for n = 2600 and b
      // = 20 giving min(100, 125) = 100.
      if (order == Order::BlocksDescending) std::reverse(keys.end() - std::min(n - b * 125, 125), keys.end());
    }
  }
  return keys;
}

// One parameter set: orders for inserting and removing, optional duplicate runs, a lower bound on
// inserts that relinked some node, and the record count.
struct RotationCase {
  Order insertOrder;
  Order removeOrder;
  int duplicatesEvery;  // 0: distinct keys; k: runs of k equal keys
  uint32_t minRotations;
  int records;
};

// Whether a node present in both shapes hangs under another parent.
bool parentsChanged(const TreeShape& before, const TreeShape& after) {
  std::map<oid_t, oid_t> parent;
  for (size_t i = 0; i < before.nodeIds.size(); i++) parent[before.nodeIds[i]] = before.parents[i];
  for (size_t i = 0; i < after.nodeIds.size(); i++) {
    auto it = parent.find(after.nodeIds[i]);
    if (it != parent.end() && it->second != after.parents[i]) return true;
  }
  return false;
}

class TtreeRotations : public ::testing::TestWithParam<RotationCase> {};

// Every step of a long run of inserts, then of removals, leaves a tree that
// is ordered, balanced and holds exactly the inserted ids.
TEST_P(TtreeRotations, EveryStepKeepsOrderAndBalance) {
  // Inserts records one by one, checking the whole tree after each, then removes them all in
  // another order and checks again, ending with every node id freed.
  const RotationCase c = GetParam();
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  const int n = c.records;
  std::vector<int32_t> keys = keysInOrder(c.insertOrder, n, 11);
  if (c.duplicatesEvery != 0) {
    // Integer division groups keys into runs, e.g. with 7 the keys 0..6 all become 0 and 7..13
    // become 1, wherever they sit in the insert order.
    for (int i = 0; i < n; i++) keys[i] = keys[i] / c.duplicatesEvery;
  }
  std::vector<oid_t> recs;
  std::vector<oid_t> present;
  // Counts inserts after which at least one node has a new parent, not individual rotations; the
  // bool adds 0 or 1.
  uint32_t relinks = 0;
  TreeShape shape, previous;
  for (int i = 0; i < n; i++) {
    recs.push_back(makeIntRecord(*db, keys[i]));
    insertInt(db, tree, recs.back());
    present.push_back(recs.back());
    ASSERT_TRUE(checkTree(*db, tree, intField(), present, &shape)) << "after insert " << i;
    // On the first insert previous is empty, so nothing can have changed.
    relinks += parentsChanged(previous, shape);
    previous = shape;
  }
  // At 125 ids a node, 2600 records need at least 21 nodes (2600 / 125 = 20.8, rounded up), and 21
  // nodes cannot fit in a tree of height below 5.
  EXPECT_GE(shape.nodes, 21u);
  EXPECT_GE(shape.height, 5u);
  // 1.44 log2(nodes) bounds the height of an AVL tree.
  EXPECT_LE(shape.height, 9u);
  // Inserts only add leaves, so a node changing its parent is a rotation.
  EXPECT_GE(relinks, c.minRotations) << "too few rotations to exercise them";

  std::vector<size_t> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  // Sorts indices by key, ties by insertion position, so equal keys are removed in a fixed order;
  // Ascending keeps this order, the other two reverse or shuffle it with a fixed seed.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b] || (keys[a] == keys[b] && a < b); });
  if (c.removeOrder == Order::Descending) std::reverse(order.begin(), order.end());
  if (c.removeOrder == Order::Random) std::shuffle(order.begin(), order.end(), std::mt19937(5));
  // Collects node ids after each removal too, so nodes made by rebalancing during removal are also
  // checked for being freed at the end.
  std::vector<oid_t> nodesSeen = shape.nodeIds;
  for (int step = 0; step < n; step++) {
    const oid_t rec = recs[order[step]];
    removeInt(db, tree, rec);
    // order is a permutation of all indices, so each record is removed exactly once and the find
    // never misses.
    present.erase(std::find(present.begin(), present.end(), rec));
    ASSERT_TRUE(checkTree(*db, tree, intField(), present, &shape)) << "after removal " << step;
    nodesSeen.insert(nodesSeen.end(), shape.nodeIds.begin(), shape.nodeIds.end());
  }
  EXPECT_EQ(rootNode(db, tree), 0u);
  // Every node that ever existed has been freed.
  for (oid_t id : nodesSeen) ASSERT_TRUE(test::idIsFree(*db, id)) << id;
}

// Read as: insert order, removal order, duplicate run length, minimum relinking inserts, records.
// The Blocks cases use 6000 records, 48 or more nodes.
const RotationCase kRotationCases[] = {
    {Order::Ascending, Order::Random, 0, 10, 2600},
    {Order::Descending, Order::Ascending, 0, 10, 2600},
    {Order::Ascending, Order::Descending, 0, 10, 2600},
    {Order::Random, Order::Descending, 0, 1, 2600},
    {Order::Random, Order::Random, 0, 1, 2600},
    {Order::Random, Order::Random, 7, 1, 2600},
    {Order::Blocks, Order::Random, 0, 8, 6000},
    {Order::Blocks, Order::Ascending, 3, 8, 6000},
    {Order::BlocksDescending, Order::Descending, 0, 8, 6000},
};

// Names such as "BlocksThenAscendingDuplicates"; the array is indexed by the enum value, so it
// must follow the enum's order. Records and minRotations are not part of the name, and gtest needs
// unique names, so two cases differing only there would clash.
std::string rotationCaseName(const ::testing::TestParamInfo<RotationCase>& info) {
  const char* names[] = {"Ascending", "Descending", "Random", "Blocks", "BlocksDescending"};
  return std::string(names[static_cast<int>(info.param.insertOrder)]) + "Then" +
         names[static_cast<int>(info.param.removeOrder)] + (info.param.duplicatesEvery ? "Duplicates" : "");
}

INSTANTIATE_TEST_SUITE_P(Orders, TtreeRotations, ::testing::ValuesIn(kRotationCases), rotationCaseName);

// Insertion compares a new key with the ends of each node it passes; the
// keys of those ends may be remembered. A record whose key changes (taken
// out, changed, put back, as an update does) and a transaction that ends
// must not leave a remembered key behind: a key inserted between the old
// and the new value would go to the wrong side.
struct ChangedEndsCase {
  // change selects whether the tree is committed before the key changes and whether those changes
  // are then committed, rolled back or left in the same transaction.
  const char* name;
  int records;
  enum { SameTransaction, Committed, RolledBack } change;
};

class TtreeChangedEnds : public ::testing::TestWithParam<ChangedEndsCase> {};

// Copies the record's size from its header to ask for a writable record, then writes the 4-byte
// key at the integer key offset. The id must be out of any tree while its key changes, as the
// tests do by removing first and inserting after.
void setInt(IndexDb& db, oid_t rec, int32_t v) {
  const uint32_t size = reinterpret_cast<const dbRecordHeader*>(engineOf(*db).recordAddress(rec))->size;
  std::memcpy(engineOf(*db).writableRecord(rec, size) + test::kScalarOffset, &v, sizeof v);
}

TEST_P(TtreeChangedEnds, KeysInsertedBetweenOldAndNewValueKeepOrder) {
  const ChangedEndsCase c = GetParam();
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  std::vector<oid_t> recs;
  // Keys are distinct multiples of 10, leaving room for values 5 and 2 below each one.
  for (int32_t k : keysInOrder(Order::Random, c.records, 3)) {
    recs.push_back(makeIntRecord(*db, 10 * k));
    insertInt(db, tree, recs.back());
  }
  TreeShape shape;
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs, &shape));
  // Commits the built tree first, so the changes below touch nodes that the new transaction has
  // not yet changed.
  if (c.change != ChangedEndsCase::SameTransaction) {
    db.commit();
    db.begin();
  }
  // Every node's last id gets a key just below its own: it goes back to
  // the same place, an end, where its new key may be remembered.
  std::vector<std::pair<oid_t, int32_t>> changed;
  // Takes each node's last id, the greatest key it holds; the 0 is a placeholder filled with the
  // old key below.
  for (oid_t n : shape.nodeIds) changed.emplace_back(node(db, n).items[node(db, n).itemCount - 1], 0);
  for (auto& [rec, old] : changed) {
    old = intOf(*db, rec);
    removeInt(db, tree, rec);
    // E.g. old key 470 becomes 465; the next lower key is 460, so the record goes back to the same
    // end of the same node.
    setInt(db, rec, old - 5);
    insertInt(db, tree, rec);
  }
  // Same set of ids; only their keys changed.
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs));
  if (c.change == ChangedEndsCase::Committed) db.commit();
  if (c.change == ChangedEndsCase::RolledBack) db.rollback();
  if (c.change != ChangedEndsCase::SameTransaction) db.begin();
  for (const auto& [rec, old] : changed) {
    // Between the two values: before the record when its key is the old one.
    const int32_t between = old - 2;
    recs.push_back(makeIntRecord(*db, between));
    insertInt(db, tree, recs.back());
  }
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs));
  std::vector<int32_t> sorted = keysOf(db, recs);
  std::sort(sorted.begin(), sorted.end());
  // The forward walk must give every key in sorted order, not only a tree that checkTree accepts.
  EXPECT_EQ(keysOf(db, test::walk(db.get(), tree, true)), sorted);
}

// 50 records fit in one node (a node holds 125); 3000 records spread over many nodes, so ends of
// inner nodes and leaves are both changed.
const ChangedEndsCase kChangedEndsCases[] = {
    {"OneNodeSameTransaction", 50, ChangedEndsCase::SameTransaction},
    {"OneNodeCommitted", 50, ChangedEndsCase::Committed},
    {"OneNodeRolledBack", 50, ChangedEndsCase::RolledBack},
    {"ManyNodesSameTransaction", 3000, ChangedEndsCase::SameTransaction},
    {"ManyNodesCommitted", 3000, ChangedEndsCase::Committed},
    {"ManyNodesRolledBack", 3000, ChangedEndsCase::RolledBack},
};

INSTANTIATE_TEST_SUITE_P(Changes, TtreeChangedEnds, ::testing::ValuesIn(kChangedEndsCases),
                         [](const ::testing::TestParamInfo<ChangedEndsCase>& info) { return info.param.name; });

// A node made and freed in one transaction gives its id back at once; the
// record that was its only id, changed and inserted again, may get a node
// with that same id, so nothing may be remembered past the removal.
TEST(TtreeChangedEndsInReusedNode, KeyBetweenOldAndNewValueKeepsOrder) {
  // Keys 10..1260: the root holds 10..1250 and a right leaf holds only 1260, the record named
  // lone.
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  std::vector<oid_t> recs;
  for (int32_t k = 0; k < 126; k++) {
    recs.push_back(makeIntRecord(*db, 10 + 10 * k));
    insertInt(db, tree, recs.back());
  }
  const oid_t lone = recs.back();
  const oid_t leaf = node(db, rootNode(db, tree)).rightNode;
  ASSERT_NE(leaf, 0u);
  ASSERT_EQ(node(db, leaf).items[0], lone);
  // An insertion that passes the leaf, taken out again.
  const oid_t passing = makeIntRecord(*db, 1265);
  // 1265 goes into the leaf beside lone and is taken out again, so the leaf was passed by an
  // insertion before it is emptied.
  insertInt(db, tree, passing);
  removeInt(db, tree, passing);
  // Removing lone empties the leaf within this transaction, which frees its node id.
  removeInt(db, tree, lone);
  setInt(db, lone, 5);
  // Key 5 is below every other key, so lone starts a new left node, expected to reuse the freed
  // leaf id.
  insertInt(db, tree, lone);
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs));
  EXPECT_EQ(node(db, rootNode(db, tree)).leftNode, leaf) << "the freed node's id was not reused";
  // Between the record's new key (5) and its old one (1260).
  recs.push_back(makeIntRecord(*db, 7));
  insertInt(db, tree, recs.back());
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs));
}

// Many equal keys spread over several nodes; each round removes one specific id and checks that an
// inclusive range on 7 still finds exactly the rest.
TEST(TtreeEqualKeys, RangeOnOneKeyReturnsAllAndRemovalByIdKeepsOthers) {
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  std::mt19937 rng(17);
  std::vector<oid_t> sevens, all;
  for (int i = 0; i < 900; i++) {
    const bool seven = i % 2 == 0;
    const oid_t rec = makeIntRecord(*db, seven ? 7 : static_cast<int32_t>(rng() % 15));
    // Checks the stored key, not the seven flag, because odd rounds can also draw 7 from rng() %
    // 15, and those records must be in the expected set too.
    if (intOf(*db, rec) == 7) sevens.push_back(rec);
    all.push_back(rec);
    insertInt(db, tree, rec);
  }
  ASSERT_TRUE(checkTree(*db, tree, intField(), all));
  std::shuffle(sevens.begin(), sevens.end(), rng);
  const int32_t seven = 7;
  while (!sevens.empty()) {
    dbIndexSearch s = rangeSearch(intField(), &seven, true, &seven, true);
    std::vector<oid_t> found = test::treeFind(engineOf(*db), tree, s);
    std::sort(found.begin(), found.end());
    std::vector<oid_t> expected = sevens;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(found, expected);
    removeInt(db, tree, sevens.back());
    all.erase(std::find(all.begin(), all.end(), sevens.back()));
    sevens.pop_back();
    ASSERT_TRUE(checkTree(*db, tree, intField(), all));
  }
  dbIndexSearch s = rangeSearch(intField(), &seven, true, &seven, true);
  EXPECT_TRUE(test::treeFind(engineOf(*db), tree, s).empty());
}

// An absent key leaves that side open, and inclusive is then ignored.
struct Bound {
  std::optional<int32_t> key;
  bool inclusive;
};

// The multimap iterates keys in ascending order: keys below low are skipped and the first key
// above high ends the loop. E.g. low (100, exclusive) skips every 100 and keeps the first 102.
std::vector<std::pair<int32_t, oid_t>> modelRange(const std::multimap<int32_t, oid_t>& model, Bound low, Bound high) {
  std::vector<std::pair<int32_t, oid_t>> out;
  for (const auto& [k, id] : model) {
    if (low.key && (low.inclusive ? k < *low.key : k <= *low.key)) continue;
    if (high.key && (high.inclusive ? k > *high.key : k >= *high.key)) break;
    out.emplace_back(k, id);
  }
  return out;
}

class TtreeRangeSearch : public ::testing::Test {
 protected:
  // 1500 draws from 300 even values give about five records per key, so odd bounds fall between
  // keys and inclusive bounds on a key catch duplicates.
  void SetUp() override {
    tree = createTree(engineOf(*db));
    std::mt19937 rng(23);
    for (int i = 0; i < 1500; i++) {
      const int32_t k = static_cast<int32_t>(rng() % 300) * 2;  // even keys 0..598, with duplicates
      const oid_t rec = makeIntRecord(*db, k);
      insertInt(db, tree, rec);
      model.emplace(k, rec);
    }
    // An ASSERT in SetUp ends the test before its body runs.
    ASSERT_TRUE(checkTree(*db, tree, intField(), ids()));
  }
  std::vector<oid_t> ids() const {
    std::vector<oid_t> out;
    for (const auto& [k, id] : model) out.push_back(id);
    return out;
  }
  // Keys must come in the model's order; ids may differ in order among equal keys.
  void expectRange(Bound low, Bound high) {
    std::vector<std::pair<int32_t, oid_t>> expected = modelRange(model, low, high);
    dbIndexSearch s = rangeSearch(intField(), low.key ? &*low.key : nullptr, low.inclusive,
                                  high.key ? &*high.key : nullptr, high.inclusive);
    std::vector<oid_t> found = test::treeFind(engineOf(*db), tree, s);
    SCOPED_TRACE(::testing::Message() << "low " << (low.key ? std::to_string(*low.key) : "-") << (low.inclusive ? "[" : "(")
                                      << " high " << (high.key ? std::to_string(*high.key) : "-")
                                      << (high.inclusive ? "]" : ")"));
    std::vector<int32_t> expectedKeys;
    std::vector<oid_t> expectedIds;
    for (const auto& [k, id] : expected) {
      expectedKeys.push_back(k);
      expectedIds.push_back(id);
    }
    ASSERT_EQ(keysOf(db, found), expectedKeys);
    std::sort(found.begin(), found.end());
    std::sort(expectedIds.begin(), expectedIds.end());
    ASSERT_EQ(found, expectedIds);
    EXPECT_GT(s.itemsExamined, 0u);
  }
  IndexDb db;
  oid_t tree = 0;
  std::multimap<int32_t, oid_t> model;
};

TEST_F(TtreeRangeSearch, TableOfBounds) {
  // Smallest and largest keys actually present, used for bounds just at or outside the ends.
  const int32_t lo = model.begin()->first, hi = model.rbegin()->first;
  const Bound none{std::nullopt, false};
  const struct {
    Bound low, high;
  } cases[] = {
      {none, none},
      {{100, true}, none},
      {{100, false}, none},
      {{101, true}, none},  // between keys
      {none, {100, true}},
      {none, {100, false}},
      {none, {101, false}},
      {{100, true}, {100, true}},
      {{100, false}, {100, true}},
      {{100, true}, {100, false}},
      {{100, true}, {200, false}},
      {{99, false}, {201, true}},
      {{hi, false}, none},  // exclusive greatest key: nothing
      {{hi, true}, none},
      {none, {lo, false}},  // exclusive smallest key: nothing
      {none, {lo, true}},
      {{lo - 50, true}, {hi + 50, true}},
      {{hi + 1, true}, none},
      {none, {lo - 1, true}},
      {{300, true}, {200, true}},  // empty, low above high
  };
  for (const auto& c : cases) expectRange(c.low, c.high);
}

TEST_F(TtreeRangeSearch, RandomBoundsMatchModel) {
  std::mt19937 rng(99);
  for (int q = 0; q < 400; q++) {
    // One bound in five is open; others range over -20..619, so bounds fall on keys, between them
    // and outside both ends, and low can exceed high.
    auto bound = [&]() {
      if (rng() % 5 == 0) return Bound{std::nullopt, false};
      return Bound{static_cast<int32_t>(rng() % 640) - 20, rng() % 2 == 0};
    };
    Bound low = bound(), high = bound();
    expectRange(low, high);
  }
}

// A backward walk must be the exact reverse of the forward one, and the forward walk must be
// sorted by key.
TEST_F(TtreeRangeSearch, WalksAreReversedAndStopEarly) {
  std::vector<oid_t> fwd = test::walk(db.get(), tree, true);
  std::vector<oid_t> bwd = test::walk(db.get(), tree, false);
  ASSERT_EQ(fwd.size(), model.size());
  std::vector<oid_t> reversed(bwd.rbegin(), bwd.rend());
  EXPECT_EQ(fwd, reversed);
  std::vector<int32_t> keys = keysOf(db, fwd);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // Filter: keys divisible by 4 only, in both directions.
  std::vector<oid_t> filtered;
  auto byFour = [&](oid_t id) { return intOf(*db, id) % 4 == 0; };
  // byFour is a filter, not the visitor: ids it rejects are skipped and the walk carries on,
  // returning true.
  EXPECT_TRUE(treeWalkBackward(engineOf(*db), tree, [&](oid_t id) { filtered.push_back(id); return true; }, byFour));
  std::vector<oid_t> expected;
  for (auto it = bwd.begin(); it != bwd.end(); ++it) {
    if (byFour(*it)) expected.push_back(*it);
  }
  EXPECT_EQ(filtered, expected);

  // A visitor refusing the 10th id stops every walk and search at once.
  for (int kind = 0; kind < 3; kind++) {
    std::vector<oid_t> got;
    // Accepts the first nine ids and refuses the tenth, so each call must return false with
    // exactly 10 ids collected.
    auto add = [&](oid_t id) {
      got.push_back(id);
      return got.size() < 10;
    };
    int32_t from = 200;
    dbIndexSearch s = rangeSearch(intField(), &from, true, nullptr, false);
    bool completed = kind == 0 ? treeWalkForward(engineOf(*db), tree, add)
                     : kind == 1 ? treeWalkBackward(engineOf(*db), tree, add)
                                 : treeSearch(engineOf(*db), tree, s, add, {});
    EXPECT_FALSE(completed);
    ASSERT_EQ(got.size(), 10u);
    const std::vector<oid_t>& full = kind == 0 ? fwd : kind == 1 ? bwd : fwd;
    // Walks must stop after their first 10 ids in order; the search only has to start at or above
    // its low bound 200.
    if (kind < 2) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin()));
    } else {
      EXPECT_GE(intOf(*db, got.front()), 200);
    }
  }
}

// Keys are even, so the filter keeping multiples of 3 leaves multiples of 6 in [100, 300): 102,
// 108, ..., 294, in key order.
TEST_F(TtreeRangeSearch, FilterSkipsButDoesNotStop) {
  int32_t from = 100, to = 300;
  dbIndexSearch s = rangeSearch(intField(), &from, true, &to, false);
  std::vector<oid_t> got;
  EXPECT_TRUE(treeSearch(engineOf(*db), tree, s, [&](oid_t id) { got.push_back(id); return true; },
                         [&](oid_t id) { return intOf(*db, id) % 3 == 0; }));
  std::vector<int32_t> expected;
  for (const auto& [k, id] : model) {
    if (k >= 100 && k < 300 && k % 3 == 0) expected.push_back(k);
  }
  EXPECT_EQ(keysOf(db, got), expected);
}

// A sink is asked about every id before it is added: a range search hands it
// the record it has read, a walk none; a refusing add stops either.
TEST_F(TtreeRangeSearch, SinkTestsEachIdBeforeAddingAndStopsTheSearch) {
  struct Sink final : dbIdSink {
    Sink(IndexDb& db, size_t limit) : dbIdSink(true), db(db), limit(limit) {}
    bool accepts(oid_t id, const char* record) override {
      asked += 1;
      if (record != nullptr) {
        withRecord += 1;
        if (record != engineOf(*db).recordAddress(id)) wrongRecord += 1;
      }
      return intOf(*db, id) % 3 == 0;
    }
    bool add(oid_t id) override {
      got.push_back(id);
      return got.size() < limit;
    }
    IndexDb& db;
    size_t limit;
    size_t asked = 0, withRecord = 0, wrongRecord = 0;
    std::vector<oid_t> got;
  };
  int32_t from = 100, to = 300;
  std::vector<int32_t> inRange, everywhere;
  for (const auto& [k, id] : model) {
    if (k % 3 != 0) continue;
    everywhere.push_back(k);
    if (k >= 100 && k < 300) inRange.push_back(k);
  }

  dbIndexSearch s = rangeSearch(intField(), &from, true, &to, false);
  Sink range(db, SIZE_MAX);
  EXPECT_TRUE(treeSearch(engineOf(*db), tree, s, range));
  EXPECT_EQ(keysOf(db, range.got), inRange);
  // More questions than additions shows rejected ids were also asked; withRecord equal to asked
  // shows each question in a range search came with its record.
  EXPECT_GT(range.asked, range.got.size());
  EXPECT_EQ(range.withRecord, range.asked);
  EXPECT_EQ(range.wrongRecord, 0u);

  Sink walk(db, SIZE_MAX);
  EXPECT_TRUE(treeWalkForward(engineOf(*db), tree, walk));
  EXPECT_EQ(keysOf(db, walk.got), everywhere);
  // A walk reads no records, so it passes none to accepts.
  EXPECT_EQ(walk.withRecord, 0u);

  Sink stopping(db, 5);
  // With limit 5 the fifth add refuses, the search returns false and holds exactly the first five
  // in-range keys.
  EXPECT_FALSE(treeSearch(engineOf(*db), tree, s, stopping));
  EXPECT_EQ(keysOf(db, stopping.got), std::vector<int32_t>(inRange.begin(), inRange.begin() + 5));
}

// Strings order by unsigned bytes, so bytes above 0x7F sort after ASCII.
TEST(TtreeStrings, UnsignedByteOrderAndRanges) {
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  // Listed in their expected order; 15 texts times 20 copies, inserted shuffled, give 300 records
  // with runs of equal keys.
  const std::vector<std::string> sorted = {"",  "A",  "Z",        "a",    "ab",   "abc", "abd",
                                           "b", "z",  "\x7F",     "\x80", "\xC3\xA9", "\xC3\xA9t", "\xFF",
                                           "\xFF\xFF"};
  std::vector<size_t> order(sorted.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(4));
  std::vector<oid_t> recs;
  for (int copy = 0; copy < 20; copy++) {
    for (size_t i : order) {
      recs.push_back(makeStringRecord(*db, sorted[i]));
      insertText(db, tree, recs.back());
    }
  }
  ASSERT_TRUE(checkTree(*db, tree, stringField(), recs));
  std::vector<std::string> walked;
  for (oid_t id : test::walk(db.get(), tree, true)) {
    // Skips consecutive equal texts, so the walk collapses to one entry per distinct text.
    if (walked.empty() || walked.back() != test::textOf(*db, id)) walked.push_back(test::textOf(*db, id));
  }
  EXPECT_EQ(walked, sorted);

  auto texts = [&](const char* low, bool li, const char* high, bool hi) {
    dbIndexSearch s = rangeSearch(stringField(), low, li, high, hi);
    std::vector<std::string> out;
    for (oid_t id : test::treeFind(engineOf(*db), tree, s)) {
      if (out.empty() || out.back() != test::textOf(*db, id)) out.push_back(test::textOf(*db, id));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // "ac" is exclusive, so only texts starting with "ab" come back, and "ab" itself because the low
  // bound is inclusive.
  EXPECT_EQ(texts("ab", true, "ac", false), (V{"ab", "abc", "abd"}));
  // Exclusive low 0x7F with no high bound: only the texts whose first byte is above 0x7F.
  EXPECT_EQ(texts("\x7F", false, nullptr, false), (V{"\x80", "\xC3\xA9", "\xC3\xA9t", "\xFF", "\xFF\xFF"}));
  EXPECT_EQ(texts("\xC3\xA9", true, "\xC3\xA9\xFF\xFF\xFF", true), (V{"\xC3\xA9", "\xC3\xA9t"}));
  // Only the empty text lies below "A".
  EXPECT_EQ(texts(nullptr, false, "A", false), (V{""}));
  // Nothing lies above the greatest text when that bound is exclusive.
  EXPECT_EQ(texts("\xFF\xFF", false, nullptr, false), V{});
}

// Each key type orders by its own rule; a raw field by its comparator.
int reversedCompare(const void* a, const void* b, size_t n) { return -std::memcmp(a, b, n); }

// Each type gets its own tree of 40 copies of each value, inserted shuffled; both a direct and a
// deferred-insert tree must walk in rank order, and an exclusive range around the middle value
// must find only it.
TEST(TtreeTypes, EachKeyTypeOrdersByItsValue) {
  struct TypeCase {
    int type;
    uint32_t size;
    dbRawCompare compare;
    std::vector<std::vector<uint8_t>> ascending;
  };
  // Copies a value's bytes as stored in memory, so cases can be written as typed values.
  auto b = [](auto v) {
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
  };
  // Values chosen so raw byte order disagrees: -1 is all 0xFF bytes yet sorts before 0, 0x80000000
  // sorts after 0x7FFFFFFF as an unsigned id, and on a little-endian machine 255 and 256 compare
  // the other way byte by byte.
  const TypeCase cases[] = {
      {dbField::tpLogical, 1, nullptr, {b(uint8_t{0}), b(uint8_t{1})}},
      {dbField::tpInteger1, 1, nullptr, {b(int8_t{-128}), b(int8_t{-1}), b(int8_t{0}), b(int8_t{1}), b(int8_t{127})}},
      {dbField::tpInteger2, 2, nullptr, {b(int16_t{-32768}), b(int16_t{-1}), b(int16_t{255}), b(int16_t{256}), b(int16_t{32767})}},
      {dbField::tpInteger4, 4, nullptr, {b(INT32_MIN), b(int32_t{-1}), b(int32_t{0}), b(int32_t{65536}), b(INT32_MAX)}},
      {dbField::tpInteger8, 8, nullptr, {b(INT64_MIN), b(int64_t{-1}), b(int64_t{1} << 32), b(INT64_MAX)}},
      {dbField::tpFloat4, 4, nullptr, {b(-1e30f), b(-1.5f), b(0.0f), b(0.25f), b(3e20f)}},
      {dbField::tpReal8, 8, nullptr, {b(-1e300), b(-2.5), b(1e-300), b(7.0), b(1e300)}},
      {dbField::tpReference, 4, nullptr, {b(oid_t{0}), b(oid_t{8194}), b(oid_t{0x7FFFFFFF}), b(oid_t{0x80000000u}), b(oid_t{0xFFFFFFFFu})}},
      {dbField::tpBytes, 3, &std::memcmp, {{0, 0, 1}, {0, 1, 0}, {0x7F, 0, 0}, {0x80, 0, 0}, {0xFF, 0xFF, 0xFF}}},
      {dbField::tpBytes, 3, &reversedCompare, {{0xFF, 0xFF, 0xFF}, {0x80, 0, 0}, {0x7F, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
  };
  IndexDb db;
  std::mt19937 rng(8);
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type);
    const oid_t tree = createTree(engineOf(*db));
    const dbKeyField key{c.type, c.size, test::kScalarOffset, c.compare};
    std::vector<std::pair<size_t, oid_t>> recs;
    for (int copy = 0; copy < 40; copy++) {
      for (size_t v = 0; v < c.ascending.size(); v++) recs.emplace_back(v, test::makeRecord(*db, c.ascending[v].data(), c.size, ""));
    }
    std::shuffle(recs.begin(), recs.end(), rng);
    std::vector<oid_t> ids;
    // Maps each id to its value's position in ascending, so any walk can be checked with is_sorted
    // on ranks.
    std::map<oid_t, size_t> rank;
    for (auto [v, id] : recs) {
      treeInsert(engineOf(*db), tree, id, c.type, c.size, c.compare, test::kScalarOffset);
      ids.push_back(id);
      rank[id] = v;
    }
    ASSERT_TRUE(checkTree(*db, tree, key, ids));
    std::vector<size_t> ranks;
    for (oid_t id : test::walk(db.get(), tree, true)) ranks.push_back(rank[id]);
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
    // The same records held back by the transaction and put in sorted, as
    // a load does.
    const oid_t later = createTree(engineOf(*db));
    for (oid_t id : ids) treeInsertLater(engineOf(*db), later, id, c.type, c.size, c.compare, test::kScalarOffset);
    ranks.clear();
    for (oid_t id : test::walk(db.get(), later, true)) ranks.push_back(rank[id]);
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
    ASSERT_TRUE(checkTree(*db, later, key, ids));
    treeDrop(engineOf(*db), later);
    // The middle value found exactly, with exclusive bounds around it.
    const size_t mid = c.ascending.size() / 2;
    // E.g. with 5 values mid = 2, bounds are values 1 and 3, both exclusive, leaving the 40 copies
    // of value 2. With 2 values (tpLogical) mid = 1 and the high index stays 1, but the search is
    // skipped below.
    dbIndexSearch s = rangeSearch(key, c.ascending[mid - 1].data(), false, c.ascending[mid + (mid + 1 < c.ascending.size())].data(), false);
    if (mid + 1 < c.ascending.size()) {
      std::vector<oid_t> found = test::treeFind(engineOf(*db), tree, s);
      EXPECT_EQ(found.size(), 40u);
      for (oid_t id : found) EXPECT_EQ(rank[id], mid);
    }
    // Dropping each tree keeps the cases independent within one database.
    treeDrop(engineOf(*db), tree);
  }
}

// 37 shares no factor with 1000, so k * 37 % 1000 visits each key 0..999 once.
TEST(TtreeLifecycle, PurgeFreesNodesAndKeepsRoot) {
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  std::vector<oid_t> recs;
  for (int32_t k = 0; k < 1000; k++) {
    recs.push_back(makeIntRecord(*db, k * 37 % 1000));
    insertInt(db, tree, recs.back());
  }
  // Committed first, so purge works on nodes the transaction has not yet touched.
  db.commit();
  db.begin();
  TreeShape shape;
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs, &shape));
  treePurge(engineOf(*db), tree);
  EXPECT_EQ(rootNode(db, tree), 0u);
  for (oid_t n : shape.nodeIds) EXPECT_TRUE(test::idIsFree(*db, n));
  ASSERT_TRUE(checkTree(*db, tree, intField(), {}));
  EXPECT_TRUE(test::walk(db.get(), tree, true).empty());
  // The purged root still takes inserts, and the one id is still there after reopening.
  insertInt(db, tree, recs[3]);
  db.reopen();
  ASSERT_TRUE(checkTree(*db, tree, intField(), {recs[3]}));
}

TEST(TtreeLifecycle, DropReleasesAllSpaceAndIds) {
  IndexDb db;
  std::vector<oid_t> recs;
  // 7 shares no factor with 1200, so the keys are a permutation of 0..1199.
  for (int32_t k = 0; k < 1200; k++) recs.push_back(makeIntRecord(*db, k * 7 % 1200));
  auto cycle = [&](TreeShape* shape, oid_t* tree) {
    *tree = createTree(engineOf(*db));
    for (oid_t r : recs) insertInt(db, *tree, r);
    ASSERT_TRUE(checkTree(*db, *tree, intField(), recs, shape));
    treeDrop(engineOf(*db), *tree);
  };
  TreeShape shape;
  oid_t tree;
  cycle(&shape, &tree);  // makes the touched bitmap pages private
  const std::vector<uint8_t> bitmap = test::bitmapSnapshot(*db);
  const uint32_t freeIds = test::freeIdCount(*db);
  const uint32_t used = engineOf(*db).getUsedHandles();
  // A second full create, fill and drop must leave the bitmap, free id count and used handles
  // exactly as the first cycle left them.
  cycle(&shape, &tree);
  EXPECT_GT(shape.nodes, 9u);
  EXPECT_TRUE(test::bitmapSnapshot(*db) == bitmap) << "space not given back";
  EXPECT_EQ(test::freeIdCount(*db), freeIds);
  EXPECT_EQ(engineOf(*db).getUsedHandles(), used);
  EXPECT_TRUE(test::idIsFree(*db, tree));
  for (oid_t n : shape.nodeIds) EXPECT_TRUE(test::idIsFree(*db, n));
}

// Changes to shared nodes go to private copies, so a rollback brings back
// the committed tree, and a commit survives reopening.
TEST(TtreeLifecycle, RollbackRestoresCommittedTreeAndReopenKeepsIt) {
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  std::vector<oid_t> recs;
  for (int32_t k = 0; k < 1500; k++) {
    // 611 and 1500 share no factor, so keys are a permutation of 0..1499; recs[1] has key 611.
    recs.push_back(makeIntRecord(*db, (k * 611) % 1500));
    insertInt(db, tree, recs.back());
  }
  db.commit();
  db.begin();
  TreeShape committed;
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs, &committed));
  const std::vector<oid_t> order = test::walk(db.get(), tree, true);
  // Removes every third committed record and adds 800 new keys -400..399, changing many shared
  // nodes before the rollback.
  for (size_t i = 0; i < recs.size(); i += 3) removeInt(db, tree, recs[i]);
  for (int32_t k = 0; k < 800; k++) insertInt(db, tree, makeIntRecord(*db, k - 400));
  db.rollback();
  db.begin();
  TreeShape after;
  ASSERT_TRUE(checkTree(*db, tree, intField(), recs, &after));
  // The same node ids and walk order show the committed tree came back unchanged.
  EXPECT_EQ(after.nodeIds, committed.nodeIds);
  EXPECT_EQ(test::walk(db.get(), tree, true), order);

  for (size_t i = 0; i < recs.size(); i += 2) removeInt(db, tree, recs[i]);
  std::vector<oid_t> kept;
  for (size_t i = 1; i < recs.size(); i += 2) kept.push_back(recs[i]);
  // Reopens after removing the even-indexed records; only the odd-indexed ones must remain.
  db.reopen();
  ASSERT_TRUE(checkTree(*db, tree, intField(), kept));
  // Key 611 belongs to recs[1], an odd index, so exactly that record must be found.
  int32_t k = 611 % 1500;
  dbIndexSearch s = rangeSearch(intField(), &k, true, &k, true);
  EXPECT_EQ(test::treeFind(engineOf(*db), tree, s), (std::vector<oid_t>{recs[1]}));
}

// A record missing from the tree it should be in is damage that input (a
// damaged file) can reach: reported, never followed into a crash.
TEST(Ttree, RemovingAnAbsentRecordIsReportedAsDamage) {
  IndexDb db;
  const oid_t tree = createTree(engineOf(*db));
  for (int32_t k = 10; k < 20; k++) insertInt(db, tree, makeIntRecord(*db, k));
  // A key equal to one in the tree but a different record, and a key below every key; neither was
  // inserted.
  const oid_t above = makeIntRecord(*db, 15);
  const oid_t below = makeIntRecord(*db, 5);
  const oid_t empty = createTree(engineOf(*db));
  const struct {
    oid_t tree, record;
    const char* check;
  } cases[] = {{tree, above, "(h >= 0)"}, {tree, below, "(diff == 0)"}, {empty, above, "(h >= 0)"}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(removeInt(db, c.tree, c.record), dbDatabaseDamaged);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("database is damaged: record " + std::to_string(c.record) + " is missing from a T-tree"),
              std::string::npos) << said;
    EXPECT_NE(said.find(c.check), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace varnel
