// Random contracts over stored buyers and products: the cursor walks with
// wrap-around, the delivery date rule, contract numbering, and the inverse
// arrays the engine fills.
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo_model/demo_support.h"

namespace demo_test {
namespace {

using varnel::oid_t;
using varnel::varnelCursor;

// Midnight of the current local day: the time is split into local fields, hour, minute and second
// are zeroed, and mktime converts it back.
std::time_t localMidnightToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return std::mktime(&tm);
}

class Contracts : public DemoDatabase {
 protected:
  // Returns the new buyers' oids in insertion order. The tests rely on this matching the order in
  // which a cursor walks them.
  std::vector<oid_t> addBuyers(int n) {
    std::vector<oid_t> ids;
    for (int i = 0; i < n; i++) {
      demoTextBuffer name, email;
      demoPasswordBuffer password;
      ids.push_back(varnel::insert(makeRandomBuyer(name, email, password)).getOid());
    }
    return ids;
  }
  std::vector<oid_t> addProducts(int n) {
    std::vector<oid_t> ids;
    for (int i = 0; i < n; i++) {
      demoTextBuffer name;
      ids.push_back(varnel::insert(makeRandomProduct(name)).getOid());
    }
    return ids;
  }
};

// Where a cursor standing at `at` of `n` rows ends after `steps` moves,
// each a `next` that falls back to `first` on the last row.
size_t walk(size_t at, size_t n, int steps) {
  // For example, starting at 2 of 3 rows and taking two steps goes 2 → 0 → 1.
  for (int i = 0; i < steps; i++) at = at + 1 < n ? at + 1 : 0;
  return at;
}

// Records 5n + 1 draws from the seed, then reseeds, so each contract must use exactly five of them
// in order. d[0] gives 1 to 3 buyer steps, d[1] gives 2 or 3 product steps, d[2] is 0 to 999 days
// back, d[3] is a quantity from 1 to 1000, and d[4] is a price from 1 to 1000000.
TEST_F(Contracts, FollowTheDrawsInOrder) {
  auto buyers = addBuyers(3);
  auto products = addProducts(2);
  db->commit();

  const uint32_t seed = 8080;
  const int n = 40;
  seedRandom31(seed);
  std::vector<int32_t> r;
  for (int i = 0; i < 5 * n + 1; i++) r.push_back(random31());

  varnelCursor<rBuyer> buyerCursor;
  varnelCursor<rProduct> productCursor;
  // Both cursors stand on their first row after select, which is why b and p start at 0.
  ASSERT_EQ(buyerCursor.select(), 3u);
  ASSERT_EQ(productCursor.select(), 2u);
  seedRandom31(seed);
  int32_t nextId = 17;
  size_t b = 0, p = 0;
  const std::time_t midnight = localMidnightToday();
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    const int32_t* d = &r[5 * i];
    rContract c = makeRandomContract(buyerCursor, productCursor, nextId);
    // If d[0] is 7, the buyer cursor moves 1 + 7 % 3 = 2 rows.
    b = walk(b, buyers.size(), 1 + d[0] % 3);
    p = walk(p, products.size(), 2 + d[1] % 2);
    EXPECT_EQ(c.buyer.getOid(), buyers[b]);
    EXPECT_EQ(c.product.getOid(), products[p]);
    // If d[2] is 1500, the delivery is 500 days before midnight.
    EXPECT_EQ(c.c_delivery.stamp, static_cast<int32_t>(midnight - (d[2] % 1000) * 86400LL));
    EXPECT_EQ(c.c_quantity, 1 + d[3] % 1000);
    EXPECT_EQ(c.c_price, 1 + d[4] % 1000000);
    EXPECT_EQ(c.c_id, 17 + i);
  }
  EXPECT_EQ(nextId, 17 + n);
  // The next draw must be draw 5n, which shows that no contract used a sixth draw.
  EXPECT_EQ(random31(), r[5 * n]) << "five draws a contract";
}

TEST_F(Contracts, WrapAroundSmallTables) {
  auto buyers = addBuyers(1);
  auto products = addProducts(2);
  db->commit();
  // A seed whose product walk takes three steps.
  uint32_t seed = 1;
  // Finds a seed whose second draw is odd, so the product walk takes 2 + 1 = 3 steps.
  for (;; seed++) {
    seedRandom31(seed);
    random31();
    if (random31() % 2 == 1) break;
  }
  varnelCursor<rBuyer> buyerCursor;
  varnelCursor<rProduct> productCursor;
  buyerCursor.select();
  productCursor.select();
  ASSERT_EQ(productCursor.getOid(), products[0]);
  seedRandom31(seed);
  int32_t nextId = 1;
  rContract c = makeRandomContract(buyerCursor, productCursor, nextId);
  EXPECT_EQ(c.buyer.getOid(), buyers[0]) << "one buyer: every walk comes back to it";
  // With two products, three steps go 0 → 1 → 0 → 1, ending on products[1].
  EXPECT_EQ(c.product.getOid(), products[1]) << "three steps from the first of two products";
  for (int i = 0; i < 30; i++) EXPECT_EQ(makeRandomContract(buyerCursor, productCursor, nextId).buyer.getOid(), buyers[0]);
}

TEST_F(Contracts, DeliveryDatesLieWithinTheLastThousandDays) {
  addBuyers(2);
  addProducts(3);
  db->commit();
  varnelCursor<rBuyer> buyerCursor;
  varnelCursor<rProduct> productCursor;
  buyerCursor.select();
  productCursor.select();
  seedRandom31(1234);
  int32_t nextId = 1;
  const std::time_t midnight = localMidnightToday();
  int32_t earliest = INT32_MAX, latest = INT32_MIN;
  // Over 5000 contracts, every stamp lies at or before now and a whole number of days before
  // midnight. The extremes must reach both 0 and 999 days back.
  for (int i = 0; i < 5000; i++) {
    int32_t stamp = makeRandomContract(buyerCursor, productCursor, nextId).c_delivery.stamp;
    ASSERT_LE(stamp, std::time(nullptr));
    ASSERT_EQ((midnight - stamp) % 86400, 0);
    earliest = std::min(earliest, stamp);
    latest = std::max(latest, stamp);
  }
  EXPECT_EQ(latest, midnight);
  EXPECT_EQ(earliest, midnight - 999 * 86400LL);
}

TEST_F(Contracts, NumberingContinuesAfterTheLastRow) {
  varnelCursor<rContract> contracts;
  // With no contracts yet, numbering starts at 1.
  EXPECT_EQ(firstContractIdOfBatch(contracts), 1);
  for (int32_t number : {5, 9, 3}) {
    rContract c;
    c.c_id = number;
    varnel::insert(c);
  }
  db->commit();
  // After rows numbered 5, 9 and 3, the next number is 3 + 1 = 4.
  EXPECT_EQ(firstContractIdOfBatch(contracts), 4) << "the last row's number, not the largest";
}

TEST_F(Contracts, InsertedContractsJoinTheirBuyersAndProducts) {
  auto buyers = addBuyers(2);
  auto products = addProducts(2);
  db->commit();
  varnelCursor<rBuyer> buyerCursor;
  varnelCursor<rProduct> productCursor;
  buyerCursor.select();
  productCursor.select();
  int32_t nextId = 1;
  std::vector<std::vector<oid_t>> ofBuyer(2), ofProduct(2);
  for (int i = 0; i < 25; i++) {
    rContract c = makeRandomContract(buyerCursor, productCursor, nextId);
    oid_t id = varnel::insert(c).getOid();
    // Each contract id is filed under its buyer and product in insertion order. After the commit,
    // each record's contracts array must hold the same ids in the same order.
    ofBuyer[c.buyer.getOid() == buyers[0] ? 0 : 1].push_back(id);
    ofProduct[c.product.getOid() == products[0] ? 0 : 1].push_back(id);
  }
  db->commit();
  for (int i = 0; i < 2; i++) {
    varnelCursor<rBuyer> b;
    b.positionAt(buyers[i]);
    std::vector<oid_t> stored;
    for (uint32_t k = 0; k < b->contracts.length(); k++) stored.push_back(b->contracts[k].getOid());
    EXPECT_EQ(stored, ofBuyer[i]);
    varnelCursor<rProduct> p;
    p.positionAt(products[i]);
    stored.clear();
    for (uint32_t k = 0; k < p->contracts.length(); k++) stored.push_back(p->contracts[k].getOid());
    EXPECT_EQ(stored, ofProduct[i]);
    db->commit();
  }
}

// What one batch chooses, day offsets rather than dates.
struct Choice {
  // Delivery is kept as days back rather than a stamp. Since the stamp is midnight minus days ×
  // 86400, the offset is the same whichever day each batch runs on.
  oid_t buyer, product;
  int64_t daysBack;
  int32_t quantity;
  int64_t price;
  // The defaulted equality lets EXPECT_EQ compare whole batches.
  bool operator==(const Choice&) const = default;
};

// Each batch runs on a new thread. An unseeded thread always starts from the same state, so both
// batches must make the same 100 choices.
TEST_F(Contracts, BatchesOfAnUnseededThreadRepeatThemselves) {
  addBuyers(4);
  addProducts(3);
  db->commit();
  seedRandom31(555);  // the calling thread's seed does not reach the batch thread
  auto batch = [&] {
    std::vector<Choice> choices;
    std::thread([&] {
      // The thread is attached before its cursors exist. The cursors sit in an inner scope so they
      // are gone before the thread detaches.
      db->attachThread();
      {
        varnelCursor<rBuyer> buyerCursor;
        varnelCursor<rProduct> productCursor;
        buyerCursor.select();
        productCursor.select();
        int32_t nextId = 1;
        const std::time_t midnight = localMidnightToday();
        for (int i = 0; i < 100; i++) {
          rContract c = makeRandomContract(buyerCursor, productCursor, nextId);
          choices.push_back({c.buyer.getOid(), c.product.getOid(), (midnight - c.c_delivery.stamp) / 86400,
                             c.c_quantity, c.c_price});
        }
        db->commit();
      }
      db->detachThread();
    }).join();
    return choices;
  };
  auto first = batch();
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(batch(), first);
}

}  // namespace
}  // namespace demo_test
