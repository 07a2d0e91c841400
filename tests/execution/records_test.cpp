// Record insert, update, remove and clear: row lists, indices and inverse
// references.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/records_support.h"
#include "index/index.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"

namespace varnel::test {
namespace {

using Ids = std::vector<oid_t>;

// Takes the vector by value and sorts the copy. Used where hash lookups give equal-key ids in no
// fixed order.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The helpers insert through add(), which always writes to recordsDatabase(), the same object as
// the fixture's db.
class Records : public RecordsFixture {
 protected:
  oid_t buyer(const char* name, int32_t money = 100, const char* note = "") {
    tBuyer b;
    b.name = name;
    b.money = money;
    b.note = note;
    return add(b);
  }
  oid_t product(const char* name, int32_t weight = 1) {
    tProduct p;
    p.name = name;
    p.weight = weight;
    return add(p);
  }
  // A 0 for productId or buyerId stores a null reference. As the tests below show, the insert then
  // adds the contract only to the inverse arrays of the targets that are not null.
  oid_t contract(int32_t number, oid_t productId, oid_t buyerId) {
    tContract c;
    c.number = number;
    c.product = productId;
    c.buyer = buyerId;
    return add(c);
  }
  // Reads the stored array bytes directly, not through a cursor's copy.
  Ids contractsOfBuyer(oid_t id) { return storedArray(db, id, tBuyer::dbDescriptor, "contracts"); }
  Ids contractsOfProduct(oid_t id) { return storedArray(db, id, tProduct::dbDescriptor, "contracts"); }
  // fetchRecord unpacks the record image into the struct, starting from the first column. Strings
  // and arrays of the result point into that image.
  tBuyer fetchBuyer(oid_t id) {
    tBuyer b;
    fetchRecord(tBuyer::dbDescriptor.firstColumn, &b, engineOf(db).recordAddress(id));
    return b;
  }
  tProduct fetchProduct(oid_t id) {
    tProduct p;
    fetchRecord(tProduct::dbDescriptor.firstColumn, &p, engineOf(db).recordAddress(id));
    return p;
  }
};

// ---- row list ------------------------------------------------------------------

struct RemovalCase {
  const char* label;
  // Indices into the five-element id vectors of the test, not record ids.
  std::vector<size_t> removed;  // positions in insertion order
};

class RowListRemoval : public Records, public ::testing::WithParamInterface<RemovalCase> {};

// Five committed buyers are set up. The same removals run twice: first on five fresh rows still
// private to a transaction, which is then rolled back, then on the committed rows, which are then
// committed by reopen.
TEST_P(RowListRemoval, KeepsFirstLastCountAndLinks) {
  Ids ids;
  for (int i = 0; i < 5; i++) ids.push_back(buyer(("b" + std::to_string(i)).c_str(), i));
  db.commit();

  // The uncommitted round runs first. Its rollback restores the list to ids, so the committed
  // round starts from the same five rows.
  for (bool committedFirst : {false, true}) {
    SCOPED_TRACE(committedFirst ? "after commit" : "in the inserting transaction");
    if (!committedFirst) {
      // Same removals on rows still private to the transaction.
      Ids fresh;
      // The fresh rows are appended after the committed ones, with names f0..f4 and money
      // 100..104.
      for (int i = 0; i < 5; i++) fresh.push_back(buyer(("f" + std::to_string(i)).c_str(), 100 + i));
      ASSERT_TRUE(engineOf(db).enterTransaction(true));
      // expected starts with all ten rows: the committed ids followed by fresh.
      Ids expected = rowsOf(db, tBuyer::dbDescriptor);
      for (size_t pos : GetParam().removed) {
        removeRecord(engineOf(db), &tBuyer::dbDescriptor, fresh[pos]);
        std::erase(expected, fresh[pos]);
        // The list is checked after every single removal, so a broken link is caught at the step
        // that made it.
        ASSERT_TRUE(rowListConsistent(db, tBuyer::dbDescriptor));
      }
      EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), expected);
      db.rollback();
      // The rollback must drop the fresh rows along with their removals, leaving exactly the
      // committed list.
      EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), ids);
      continue;
    }
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    Ids expected = ids;
    for (size_t pos : GetParam().removed) {
      removeRecord(engineOf(db), &tBuyer::dbDescriptor, ids[pos]);
      std::erase(expected, ids[pos]);
      ASSERT_TRUE(rowListConsistent(db, tBuyer::dbDescriptor));
    }
    EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), expected);
    // reopen commits the removals, so the second check reads them back from the file.
    reopen();
    EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), expected);
    // The indices lost exactly the removed rows.
    EXPECT_EQ(treeOrder(db, tBuyer::dbDescriptor, "name"), expected);
    for (size_t pos : GetParam().removed) {
      // The buyer at position pos was given the name "b" + pos, so that key must no longer be
      // found.
      std::string key = "b" + std::to_string(pos);
      EXPECT_EQ(hashLookup(db, tBuyer::dbDescriptor, "name", key.c_str()), Ids{});
    }
  }
}

// The label becomes the test name. "all" removes in the order 2, 0, 4, 1, 3, so it hits the
// middle, the head and the tail before the list empties.
INSTANTIATE_TEST_SUITE_P(Positions, RowListRemoval,
                         ::testing::Values(RemovalCase{"first", {0}}, RemovalCase{"middle", {2}},
                                           RemovalCase{"last", {4}}, RemovalCase{"firstThenLast", {0, 4}},
                                           RemovalCase{"all", {2, 0, 4, 1, 3}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Rows keep insertion order a, b, c. The name tree sorts alice (b), bob (c), carol (a).
TEST_F(Records, InsertAppendsRowsAndIndexesEveryIndexedField) {
  oid_t a = buyer("carol", 7);
  oid_t b = buyer("alice", 7);
  oid_t c = buyer("bob", 9);
  EXPECT_EQ(rowsOf(db, tBuyer::dbDescriptor), (Ids{a, b, c}));
  EXPECT_EQ(treeOrder(db, tBuyer::dbDescriptor, "name"), (Ids{b, c, a}));
  int32_t seven = 7;
  // a and b share money 7. Hash order is not fixed, so both sides are sorted.
  EXPECT_EQ(sorted(hashLookup(db, tBuyer::dbDescriptor, "money", &seven)), sorted(Ids{a, b}));
  // The literal "bob" serves as the key because the name field is a char string.
  EXPECT_EQ(hashLookup(db, tBuyer::dbDescriptor, "name", "bob"), (Ids{c}));
  tBuyer stored = fetchBuyer(b);
  EXPECT_STREQ(stored.name, "alice");
  EXPECT_EQ(stored.money, 7);
  EXPECT_EQ(stored.contracts.length(), 0u);
}

// ---- inverse references -------------------------------------------------------

TEST_F(Records, InsertAndRemoveOfAReferrerMaintainTheInverseArrays) {
  oid_t b = buyer("b");
  oid_t p = product("p");
  // The buyer and product are committed before any contract refers to them.
  db.commit();
  oid_t c1 = contract(1, p, b);
  oid_t c2 = contract(2, p, b);
  // c3 has a null product, so it appears only in the buyer's array.
  oid_t c3 = contract(3, 0, b);
  EXPECT_EQ(contractsOfBuyer(b), (Ids{c1, c2, c3}));
  EXPECT_EQ(contractsOfProduct(p), (Ids{c1, c2}));

  // A cursor of this thread standing on the buyer follows its array.
  varnelCursor<tBuyer> buyers(dbCursorForUpdate);
  buyers.positionAt(b);
  ASSERT_EQ(buyers->contracts.length(), 3u);

  removeRecord(engineOf(db), &tContract::dbDescriptor, c2);
  EXPECT_EQ(contractsOfBuyer(b), (Ids{c1, c3}));
  EXPECT_EQ(contractsOfProduct(p), (Ids{c1}));
  ASSERT_EQ(buyers->contracts.length(), 2u);
  EXPECT_EQ(buyers->contracts[0].getOid(), c1);
  EXPECT_EQ(buyers->contracts[1].getOid(), c3);

  // The inverse arrays must read the same after commit and reopen.
  reopen();
  EXPECT_EQ(contractsOfBuyer(b), (Ids{c1, c3}));
  EXPECT_EQ(contractsOfProduct(p), (Ids{c1}));
}

// The array is written directly with c twice. The update sets c's buyer to b, and inserting other
// appends a third element.
TEST_F(Records, InverseRemovalTakesTheLastOccurrence) {
  oid_t b = buyer("b");
  oid_t c = contract(1, 0, 0);
  // The buyer lists the same contract twice (an array written directly).
  tBuyer twice;
  twice.name = "b";
  twice.contracts = contractList({c, c});
  updateRecord(engineOf(db), b, &tBuyer::dbDescriptor, &twice);
  EXPECT_EQ(storedReference(db, c, tContract::dbDescriptor, "buyer"), b);
  oid_t other = contract(2, 0, b);
  EXPECT_EQ(contractsOfBuyer(b), (Ids{c, c, other}));
  // Dropping the inverse of c from b removes exactly one of the two copies. The remaining copy
  // stays ahead of other.
  dropInverse(engineOf(db), tContract::dbDescriptor.findFieldByText("buyer"), c, b);
  EXPECT_EQ(contractsOfBuyer(b), (Ids{c, other}));
}

// 3000 contracts name the same buyer and product. Each insert appends to both inverse arrays, and
// the number of times each record lands at a new index entry is counted.
TEST_F(Records, ManyInsertionsRewriteTheReferencedRecordOnlyLogarithmically) {
  oid_t b = buyer("buyer with a long history");
  oid_t p = product("product");
  db.commit();

  constexpr int n = 3000;
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  uint32_t buyerMoves = 0, productMoves = 0;
  // The index entry locates the record's current image, so a change means the record was rewritten
  // elsewhere.
  uint32_t buyerPos = engineOf(db).indexEntry(b), productPos = engineOf(db).indexEntry(p);
  Ids inserted;
  for (int i = 0; i < n; i++) {
    inserted.push_back(contract(i, p, b));
    // The comma expression counts the move and remembers the new entry in one statement.
    if (engineOf(db).indexEntry(b) != buyerPos) buyerMoves++, buyerPos = engineOf(db).indexEntry(b);
    if (engineOf(db).indexEntry(p) != productPos) productMoves++, productPos = engineOf(db).indexEntry(p);
  }
  // The first change always copies; after that the room doubles.
  const auto bound = static_cast<uint32_t>(std::ceil(std::log2(n))) + 1;
  EXPECT_GE(buyerMoves, 1u);
  EXPECT_LE(buyerMoves, bound);
  EXPECT_LE(productMoves, bound);
  EXPECT_EQ(contractsOfBuyer(b), inserted);
  EXPECT_EQ(contractsOfProduct(p), inserted);

  // The product's array came first in its record: it now lies last, and
  // the other fields survived the repacking.
  tProduct stored = fetchProduct(p);
  EXPECT_STREQ(stored.name, "product");
  EXPECT_EQ(stored.weight, 1);
  dbVarying array, name;
  std::memcpy(&array, engineOf(db).recordAddress(p) + tProduct::dbDescriptor.findFieldByText("contracts")->recordOffset,
              sizeof array);
  std::memcpy(&name, engineOf(db).recordAddress(p) + tProduct::dbDescriptor.findFieldByText("name")->recordOffset, sizeof name);
  // The array must lie after the name string, at an offset that is a multiple of 4.
  EXPECT_GT(static_cast<uint32_t>(array.offs), static_cast<uint32_t>(name.offs));
  EXPECT_EQ(array.offs % 4, 0);

  reopen();
  EXPECT_EQ(contractsOfBuyer(b), inserted);
  EXPECT_EQ(contractsOfProduct(p), inserted);
  EXPECT_STREQ(fetchProduct(p).name, "product");
}

// Ten contracts spread over three buyers and two products are committed. A 500-contract batch is
// then rolled back, and the referenced records must match their earlier bytes exactly.
TEST_F(Records, RollbackOfABatchLeavesTheInverseArraysAsTheyWere) {
  Ids buyers, products;
  for (int i = 0; i < 3; i++) buyers.push_back(buyer(("b" + std::to_string(i)).c_str()));
  for (int i = 0; i < 2; i++) products.push_back(product(("p" + std::to_string(i)).c_str()));
  for (int i = 0; i < 10; i++) contract(i, products[i % 2], buyers[i % 3]);
  db.commit();

  auto snapshot = [&] {
    std::vector<std::vector<char>> images;
    for (oid_t id : buyers) {
      const char* rec = engineOf(db).recordAddress(id);
      // The header's size covers the whole record, varying parts included, so the copy takes the
      // complete image.
      images.emplace_back(rec, rec + reinterpret_cast<const dbRecordHeader*>(rec)->size);
    }
    for (oid_t id : products) {
      const char* rec = engineOf(db).recordAddress(id);
      images.emplace_back(rec, rec + reinterpret_cast<const dbRecordHeader*>(rec)->size);
    }
    return images;
  };
  // The snapshot is taken inside a transaction, and that transaction is committed before the batch
  // begins.
  ASSERT_TRUE(engineOf(db).enterTransaction(false));
  auto before = snapshot();
  std::vector<Ids> arraysBefore;
  for (oid_t id : buyers) arraysBefore.push_back(contractsOfBuyer(id));
  db.commit();

  for (int i = 0; i < 500; i++) contract(100 + i, products[i % 2], buyers[i % 3]);
  // buyers[0] gets contracts with i % 3 == 0, that is i = 0, 3, ..., 498, which is 167 of the 500.
  EXPECT_EQ(contractsOfBuyer(buyers[0]).size(), arraysBefore[0].size() + 167);
  db.rollback();

  ASSERT_TRUE(engineOf(db).enterTransaction(false));
  EXPECT_EQ(snapshot(), before);
  for (size_t i = 0; i < buyers.size(); i++) EXPECT_EQ(contractsOfBuyer(buyers[i]), arraysBefore[i]);
  // Only the ten committed contracts remain, and their row list is intact.
  EXPECT_EQ(rowCountOf(db, tContract::dbDescriptor), 10u);
  EXPECT_TRUE(rowListConsistent(db, tContract::dbDescriptor));
}

TEST_F(Records, ChangingAReferenceMovesItsInverseEntry) {
  oid_t a = buyer("a");
  oid_t b = buyer("b");
  oid_t c = contract(1, 0, a);
  oid_t keep = contract(2, 0, a);
  db.commit();

  tContract moved;
  moved.number = 1;
  moved.buyer = b;
  // Moving c from a to b removes it from a's array and appends it to b's array. keep is
  // unaffected.
  updateRecord(engineOf(db), c, &tContract::dbDescriptor, &moved);
  EXPECT_EQ(contractsOfBuyer(a), (Ids{keep}));
  EXPECT_EQ(contractsOfBuyer(b), (Ids{c}));

  moved.buyer = 0;  // to null: only drops
  updateRecord(engineOf(db), c, &tContract::dbDescriptor, &moved);
  EXPECT_EQ(contractsOfBuyer(a), (Ids{keep}));
  EXPECT_EQ(contractsOfBuyer(b), Ids{});

  moved.buyer = a;  // from null: only adds
  updateRecord(engineOf(db), c, &tContract::dbDescriptor, &moved);
  EXPECT_EQ(contractsOfBuyer(a), (Ids{keep, c}));
  EXPECT_EQ(contractsOfBuyer(b), Ids{});
}

// Replacing {c1, c2} by {c2, c3} clears c1's back reference, sets c3's back reference, and leaves
// c2 alone.
TEST_F(Records, UpdatingAnArrayOfReferencesAdjustsOnlyTheChangedTargets) {
  oid_t b = buyer("b");
  oid_t c1 = contract(1, 0, b);
  oid_t c2 = contract(2, 0, b);
  oid_t c3 = contract(3, 0, 0);
  db.commit();

  tBuyer changed;
  changed.name = "b";
  changed.contracts = contractList({c2, c3});  // c1 dropped, c3 added
  updateRecord(engineOf(db), b, &tBuyer::dbDescriptor, &changed);
  EXPECT_EQ(storedReference(db, c1, tContract::dbDescriptor, "buyer"), 0u);
  EXPECT_EQ(storedReference(db, c2, tContract::dbDescriptor, "buyer"), b);
  EXPECT_EQ(storedReference(db, c3, tContract::dbDescriptor, "buyer"), b);
  EXPECT_EQ(contractsOfBuyer(b), (Ids{c2, c3}));
  // c2 was neither dropped nor added: its record was not even copied.
  EXPECT_TRUE(engineOf(db).isShared(c2));
}

// A node that names itself as parent, or lists itself as child, gets no matching inverse entry.
// Removing nodes still clears their entries from other records.
TEST_F(Records, ASelfReferenceCreatesNoInverseEntry) {
  tNode root;
  root.n = 1;
  oid_t r = add(root);
  tNode self;
  self.n = 2;
  oid_t s = add(self);
  self.parent = s;
  // s is its own parent, so its children array stays empty.
  updateRecord(engineOf(db), s, &tNode::dbDescriptor, &self);
  EXPECT_EQ(storedArray(db, s, tNode::dbDescriptor, "children"), Ids{});

  tNode child;
  child.n = 3;
  child.parent = r;
  oid_t c = add(child);
  EXPECT_EQ(storedArray(db, r, tNode::dbDescriptor, "children"), (Ids{c}));
  // Inserting a node that lists itself as its own child.
  tNode loop;
  loop.n = 4;
  oid_t l = add(loop);
  loop.children.append(dbReference<tNode>(l));
  // l lists itself as child, but its parent field stays null.
  updateRecord(engineOf(db), l, &tNode::dbDescriptor, &loop);
  EXPECT_EQ(storedReference(db, l, tNode::dbDescriptor, "parent"), 0u);
  removeRecord(engineOf(db), &tNode::dbDescriptor, l);
  removeRecord(engineOf(db), &tNode::dbDescriptor, s);
  removeRecord(engineOf(db), &tNode::dbDescriptor, c);
  // Only c was ever in r's children, and removing c must take it out.
  EXPECT_EQ(storedArray(db, r, tNode::dbDescriptor, "children"), Ids{});
  EXPECT_TRUE(rowListConsistent(db, tNode::dbDescriptor));
}

// ---- cascade ------------------------------------------------------------------

TEST_F(Records, CascadeRemovesARecordWithItsOnlyOwner) {
  // Order o owns three lines. A fourth line belongs to o2, so it shows that the cascade stays
  // within the removed order's own lines.
  tOrder order;
  order.n = 1;
  oid_t o = add(order);
  tOrder other;
  other.n = 2;
  oid_t o2 = add(other);
  Ids lines;
  for (int i = 0; i < 3; i++) {
    tLine line;
    line.n = i;
    line.order = o;
    lines.push_back(add(line));
  }
  tLine foreign;
  foreign.order = o2;
  oid_t f = add(foreign);
  EXPECT_EQ(storedArray(db, o, tOrder::dbDescriptor, "lines"), lines);
  db.commit();

  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  // Removing o also removes each line in its lines array. The line owned by o2 stays.
  removeRecord(engineOf(db), &tOrder::dbDescriptor, o);
  EXPECT_EQ(rowsOf(db, tLine::dbDescriptor), (Ids{f}));
  EXPECT_EQ(rowsOf(db, tOrder::dbDescriptor), (Ids{o2}));
  for (oid_t id : lines) EXPECT_FALSE(isLiveRecordEntry(engineOf(db).indexEntry(id)));
  reopen();
  EXPECT_EQ(rowsOf(db, tLine::dbDescriptor), (Ids{f}));
}

// The part is held by two holders. It survives the first removal and goes with the second.
TEST_F(Records, CascadeSparesARecordThatAnotherOwnerStillHolds) {
  tPart part;
  part.n = 1;
  oid_t p = add(part);
  tHolder h;
  h.part = p;
  oid_t h1 = add(h);
  oid_t h2 = add(h);
  EXPECT_EQ(storedArray(db, p, tPart::dbDescriptor, "holders"), (Ids{h1, h2}));

  removeRecord(engineOf(db), &tHolder::dbDescriptor, h1);
  EXPECT_TRUE(isLiveRecordEntry(engineOf(db).indexEntry(p)));
  EXPECT_EQ(storedArray(db, p, tPart::dbDescriptor, "holders"), (Ids{h2}));

  removeRecord(engineOf(db), &tHolder::dbDescriptor, h2);
  // Once the last holder is gone, the part is gone too and its table is empty.
  EXPECT_FALSE(isLiveRecordEntry(engineOf(db).indexEntry(p)));
  EXPECT_EQ(rowCountOf(db, tPart::dbDescriptor), 0u);
  EXPECT_TRUE(rowListConsistent(db, tPart::dbDescriptor));
}

// Clearing walks the table's rows while the cascades of each row remove
// other rows of the same table: each must go exactly once, and the rows a
// cascade reaches must not be unlinked from the list being cleared.
TEST_F(Records, ClearingATableThatOwnsItsOwnRecords) {
  // Inserts a twig with the given stem. A stem of 0 inserts an unattached twig.
  auto twig = [&](int32_t n, oid_t stem) {
    tTwig t;
    t.n = n;
    t.stem = stem;
    return add(t);
  };
  // Stems before their twigs in the row list...
  oid_t root = twig(1, 0);
  oid_t a = twig(2, root);
  oid_t b = twig(3, root);
  oid_t a1 = twig(4, a);
  oid_t a2 = twig(5, a);
  oid_t b1 = twig(6, b);
  // ...and a twig before its stem: y is inserted first and grafted later.
  oid_t y = twig(7, 0);
  oid_t x = twig(8, 0);
  tTwig grafted;
  grafted.n = 7;
  grafted.stem = x;
  // The update makes x the stem of y, so x's twigs array gains y even though y lies before x in
  // the row list.
  updateRecord(engineOf(db), y, &tTwig::dbDescriptor, &grafted);
  oid_t lone = twig(9, 0);
  const Ids all{root, a, b, a1, a2, b1, y, x, lone};
  EXPECT_EQ(storedArray(db, root, tTwig::dbDescriptor, "twigs"), (Ids{a, b}));
  EXPECT_EQ(storedArray(db, x, tTwig::dbDescriptor, "twigs"), (Ids{y}));
  db.commit();

  // Clearing must remove all nine twigs exactly once, including those already taken by a cascade
  // from an earlier row.
  clearTable(engineOf(db), &tTwig::dbDescriptor);
  EXPECT_EQ(rowCountOf(db, tTwig::dbDescriptor), 0u);
  EXPECT_TRUE(rowListConsistent(db, tTwig::dbDescriptor));
  // Streaming the id shows which record is still live.
  for (oid_t id : all) EXPECT_FALSE(isLiveRecordEntry(engineOf(db).indexEntry(id))) << id;
  EXPECT_TRUE(treeOrder(db, tTwig::dbDescriptor, "n").empty());
  int32_t key = 4;
  EXPECT_TRUE(hashLookup(db, tTwig::dbDescriptor, "n", &key).empty());
  reopen();
  EXPECT_TRUE(rowsOf(db, tTwig::dbDescriptor).empty());
  // The freed ids and space are usable again.
  oid_t again = twig(10, 0);
  EXPECT_EQ(rowsOf(db, tTwig::dbDescriptor), (Ids{again}));
  EXPECT_TRUE(rowListConsistent(db, tTwig::dbDescriptor));
}

// ---- update and indices ----------------------------------------------------------

// Ids of the objects of a hash index and a T-tree (bucket pages, items,
// nodes), to see which of them a transaction copied.
Ids indexObjects(dbDatabase& db, const dbFieldDescriptor* fd) {
  Ids ids;
  if (fd->hashTable != 0) {
    ids.push_back(fd->hashTable);
    const auto* h = reinterpret_cast<const dbHashTable*>(engineOf(db).objectAddress(fd->hashTable));
    uint32_t pages = (h->bucketCount + 1) / dbBucketsPerPage;
    for (uint32_t i = 0; i < pages; i++) {
      ids.push_back(h->firstPage + i);
      const auto* page = reinterpret_cast<const oid_t*>(engineOf(db).objectAddress(h->firstPage + i));
      for (uint32_t j = 0; j < dbBucketsPerPage; j++) {
        for (oid_t item = page[j]; item != 0;
             item = reinterpret_cast<const dbHashItem*>(engineOf(db).objectAddress(item))->nextItem) {
          ids.push_back(item);
        }
      }
    }
  }
  if (fd->tTree != 0) {
    ids.push_back(fd->tTree);
    std::vector<oid_t> stack{reinterpret_cast<const dbTtreeRoot*>(engineOf(db).objectAddress(fd->tTree))->rootNode};
    while (!stack.empty()) {
      oid_t node = stack.back();
      stack.pop_back();
      // Empty child links are 0 and are skipped, so leaves end their branch.
      if (node == 0) continue;
      ids.push_back(node);
      const auto* n = reinterpret_cast<const dbTtreeNode*>(engineOf(db).objectAddress(node));
      stack.push_back(n->leftNode);
      stack.push_back(n->rightNode);
    }
  }
  return ids;
}

// isShared true means the current transaction has not copied the object, so the index is untouched
// only if every one of its objects is still shared.
bool untouched(dbDatabase& db, const dbFieldDescriptor* fd) {
  for (oid_t id : indexObjects(db, fd)) {
    if (!engineOf(db).isShared(id)) return false;
  }
  return true;
}

// Three updates run, each in its own committed transaction. Only the note changes: neither index
// is copied. Money changes from 1 to 3: only the money hash is copied. Name changes from x to z:
// the money index stays untouched and the tree now orders y before z.
TEST_F(Records, UpdateTouchesOnlyTheIndicesOfChangedFields) {
  oid_t x = buyer("x", 1, "first note");
  oid_t y = buyer("y", 2);
  db.commit();
  auto* name = tBuyer::dbDescriptor.findFieldByText("name");
  auto* money = tBuyer::dbDescriptor.findFieldByText("money");

  tBuyer changed;
  changed.name = "x";
  changed.money = 1;
  changed.note = "a much longer note than before, so the record grows";
  // The longer note makes the record grow, but a size change alone does not touch any index.
  updateRecord(engineOf(db), x, &tBuyer::dbDescriptor, &changed);
  EXPECT_TRUE(untouched(db, name));
  EXPECT_TRUE(untouched(db, money));
  EXPECT_STREQ(fetchBuyer(x).note, changed.note);
  db.commit();

  changed.money = 3;
  updateRecord(engineOf(db), x, &tBuyer::dbDescriptor, &changed);
  EXPECT_TRUE(untouched(db, name));
  EXPECT_FALSE(untouched(db, money));
  int32_t one = 1, three = 3;
  EXPECT_EQ(hashLookup(db, tBuyer::dbDescriptor, "money", &one), Ids{});
  EXPECT_EQ(hashLookup(db, tBuyer::dbDescriptor, "money", &three), (Ids{x}));
  db.commit();

  changed.name = "z";
  updateRecord(engineOf(db), x, &tBuyer::dbDescriptor, &changed);
  EXPECT_TRUE(untouched(db, money));
  EXPECT_EQ(treeOrder(db, tBuyer::dbDescriptor, "name"), (Ids{y, x}));
  EXPECT_EQ(hashLookup(db, tBuyer::dbDescriptor, "name", "x"), Ids{});
  EXPECT_EQ(hashLookup(db, tBuyer::dbDescriptor, "name", "z"), (Ids{x}));
  // No field stays marked for the next update.
  for (auto* fd = tBuyer::dbDescriptor.fieldChain; fd != nullptr; fd = fd->nextInTable) {
    EXPECT_FALSE(fd->attr & dbFieldDescriptor::Changed) << fd->pathName;
  }
}

// Both a short note and a 3000-byte note are tried, the second larger than the in-place scratch.
TEST_F(Records, UpdateFromAnObjectThatPointsIntoTheRecordItself) {
  std::string longNote(3000, 'n');  // larger than the in-place scratch
  for (const std::string& note : {std::string("short"), longNote}) {
    SCOPED_TRACE(note.size());
    oid_t c1 = contract(1, 0, 0);
    oid_t c2 = contract(2, 0, 0);
    tBuyer b;
    b.name = "self";
    b.note = note.c_str();
    b.contracts = contractList({c1, c2});
    oid_t id = add(b);
    // Fetched strings and arrays point into the private image; the update
    // keeps the size, so it is stored in place.
    tBuyer fetched = fetchBuyer(id);
    ASSERT_EQ(fetched.contracts.length(), 2u);
    fetched.money = 5;
    // The source object's strings and array point into the very record being overwritten. The
    // stored values must still come out unchanged.
    updateRecord(engineOf(db), id, &tBuyer::dbDescriptor, &fetched);
    tBuyer after = fetchBuyer(id);
    EXPECT_STREQ(after.name, "self");
    // Comparing const char* with std::string compares the text, not the pointers.
    EXPECT_EQ(after.note, note);
    EXPECT_EQ(after.money, 5);
    EXPECT_EQ(contractsOfBuyer(id), (Ids{c1, c2}));
  }
}

// ---- clear ----------------------------------------------------------------------

TEST_F(Records, ClearTableEmptiesRowsIndicesAndInverseReferences) {
  // Forty contracts are committed. Clearing the table must empty rows, both indices and the
  // inverse arrays of the buyer and product.
  oid_t b = buyer("b");
  oid_t p = product("p");
  for (int i = 0; i < 40; i++) contract(i, p, b);
  db.commit();
  auto* number = tContract::dbDescriptor.findFieldByText("number");
  ASSERT_TRUE(engineOf(db).enterTransaction(false));
  uint32_t buckets = reinterpret_cast<const dbHashTable*>(engineOf(db).objectAddress(number->hashTable))->bucketCount;

  clearTable(engineOf(db), &tContract::dbDescriptor);
  EXPECT_EQ(rowCountOf(db, tContract::dbDescriptor), 0u);
  EXPECT_EQ(rowsOf(db, tContract::dbDescriptor), Ids{});
  EXPECT_EQ(contractsOfBuyer(b), Ids{});
  EXPECT_EQ(contractsOfProduct(p), Ids{});
  EXPECT_EQ(treeOrder(db, tContract::dbDescriptor, "number"), Ids{});
  int32_t seven = 7;
  EXPECT_EQ(hashLookup(db, tContract::dbDescriptor, "number", &seven), Ids{});
  // Clearing empties the buckets but keeps the table's bucketCount.
  EXPECT_EQ(reinterpret_cast<const dbHashTable*>(engineOf(db).objectAddress(number->hashTable))->bucketCount, buckets);

  // The table works as before.
  oid_t again = contract(7, p, b);
  EXPECT_EQ(hashLookup(db, tContract::dbDescriptor, "number", &seven), (Ids{again}));
  reopen();
  EXPECT_EQ(rowsOf(db, tContract::dbDescriptor), (Ids{again}));
  EXPECT_EQ(contractsOfBuyer(b), (Ids{again}));
}

}  // namespace
}  // namespace varnel::test
