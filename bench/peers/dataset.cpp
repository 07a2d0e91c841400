// The rows every engine loads, made once by the demo's own generators.
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "model/random_data.h"
#include "model/schema.h"
#include "peers.h"
#include "varnel/cursor.h"

namespace peers {

using namespace varnel;

// Builds the shared rows by running the demo's generators against a throwaway database file:
// buyers and products are inserted and committed, then read back to learn each record's position,
// so that generated contracts can name their product and buyer by row index instead of by oid. Any
// failed open, insert, commit or count check throws std::runtime_error.
Dataset makeDataset(size_t nBuyers, size_t nProducts, size_t nContracts, const std::string& scratch) {
  Dataset data;
  std::string file = scratch + "/generator.mem";
  varnelDatabase db(dbAllAccess, 1048576, 4194304, 524288, 1);
  if (!db.open("peersgenerator", file.c_str())) throw std::runtime_error("cannot create " + file);
  // A fixed seed instead of the demo's clock: the same rows in every run.
  seedRandom31(20240601);
  for (size_t i = 0; i < nBuyers; i++) {
    demoTextBuffer name, email;
    demoPasswordBuffer password;
    rBuyer b = makeRandomBuyer(name, email, password);
    if (insert(b).isNull()) throw std::runtime_error("generator: an insert failed: " + db.lastErrorMessage());
    data.buyers.push_back({b.b_name, b.b_passwd, b.b_email, b.b_money});
  }
  for (size_t i = 0; i < nProducts; i++) {
    demoTextBuffer name;
    rProduct p = makeRandomProduct(name);
    if (insert(p).isNull()) throw std::runtime_error("generator: an insert failed: " + db.lastErrorMessage());
    data.products.push_back({p.p_name, p.p_material, p.p_color, p.p_weight, p.p_price});
  }
  if (!db.commit()) throw std::runtime_error("generator: the commit failed: " + db.lastErrorMessage());
  {
    varnelCursor<rBuyer> buyers;
    varnelCursor<rProduct> products;
    // Map each stored oid to its 0-based position in table order, the index later written into
    // each ContractRow.
    std::unordered_map<oid_t, uint32_t> buyerRow, productRow;
    uint32_t row = 0;
    if (buyers.select() != 0) {
      // select() returns the record count, so the do-while runs only when there is at least one
      // record and numbers the first one before next() advances.
      do buyerRow[buyers.getOid()] = row++;
      while (buyers.next());
    }
    row = 0;
    if (products.select() != 0) {
      do productRow[products.getOid()] = row++;
      while (products.next());
    }
    // Insertion order is table order: the rows above are the lists' positions.
    if (buyerRow.size() != nBuyers || productRow.size() != nProducts) throw std::runtime_error("generator tables");

    // Midnight of today in local time, as seconds since the epoch narrowed to int32_t; makeParams
    // places the "expensive" date window relative to it.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    data.midnight = static_cast<int32_t>(std::mktime(&tm));

    // Reseeding here makes the contracts' random sequence the same whatever number of buyers and
    // products was drawn before it.
    seedRandom31(1);  // the insertion thread's state
    // Selecting again also rechecks that both tables still hold exactly the generated counts
    // before contracts are drawn from them.
    if (buyers.select() != nBuyers || products.select() != nProducts) throw std::runtime_error("generator tables");
    int32_t nextId = 1;
    data.contracts.reserve(nContracts);
    for (size_t i = 0; i < nContracts; i++) {
      rContract c = makeRandomContract(buyers, products, nextId);
      // at() throws std::out_of_range if a contract points at an oid that was not seen in the
      // table walks above.
      data.contracts.push_back({c.c_id, c.c_delivery.stamp, c.c_quantity, c.c_price, productRow.at(c.product.getOid()),
                                buyerRow.at(c.buyer.getOid())});
    }
  }
  db.close();
  std::remove(file.c_str());
  return data;
}

// Draws nKeys contract ids with a fixed-seed generator, so every run looks up the same keys; the
// same id may be drawn more than once.
Params makeParams(const Dataset& data, size_t nKeys) {
  Params p;
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> pick(0, data.contracts.size() - 1);
  for (size_t i = 0; i < nKeys && !data.contracts.empty(); i++) p.lookupKeys.push_back(data.contracts[pick(random)].id);
  // The demo's default asks for the year 2000, long before any generated
  // date: a year of the generated dates instead.
  p.expensiveFrom = data.midnight - 400 * 86400;
  // The window spans 365 days, from 400 days before midnight up to 35 days before it.
  p.expensiveTill = data.midnight - 35 * 86400;
  p.productTexts = {"Vinylon", "Tweed", "Khaki"};
  for (size_t i = 0; i < 16 && !data.buyers.empty(); i++) {
    // Sixteen names spread evenly over the buyer list: with 10,000 buyers the indices are 0, 625,
    // 1250, ... 9375; with fewer than 16 buyers some names repeat.
    p.buyerNames.push_back(data.buyers[i * data.buyers.size() / 16].name);
  }
  return p;
}

}  // namespace peers
