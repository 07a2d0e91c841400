// The Query tab's four queries as the demo builds them (its query builders:
// text, bound parameters and fragments) and reads them (every cell of the
// result window through cursors, the buyer and product names included),
// against SQLite in memory answering the same questions on the same data in
// the same run: 10,000 buyers, 2,000 products, 1,000,000 contracts by
// default (minutes; only bench/run.sh runs it). Reported: the median
// ms/query of each and the ratio; the goal is at least 3x.
//   demo_queries_bench [contracts [repetitions]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/query_builders.h"
#include "bench_support.h"
#include "model/schema.h"
#include "peers/peers.h"
#include "varnel/cursor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the values read from being optimised away.
volatile uint64_t sink = 0;

struct demoCursors {
  varnel::varnelCursor<rContract> contracts;
  varnel::varnelCursor<rProduct> products;
  varnel::varnelCursor<rBuyer> buyers;
};

void load(varnel::dbDatabase& db, const peers::Dataset& data) {
  std::vector<dbReference<rBuyer>> buyers;
  std::vector<dbReference<rProduct>> products;
  for (const auto& b : data.buyers) {
    rBuyer r;
    r.b_name = b.name.c_str();
    r.b_passwd = b.passwd.c_str();
    r.b_email = b.email.c_str();
    r.b_money = b.money;
    buyers.push_back(varnel::insert(r));
  }
  for (const auto& p : data.products) {
    rProduct r;
    r.p_name = p.name.c_str();
    r.p_material = p.material.c_str();
    r.p_color = p.color.c_str();
    r.p_weight = p.weight;
    r.p_price = p.price;
    products.push_back(varnel::insert(r));
  }
  for (const auto& c : data.contracts) {
    rContract r;
    r.c_id = c.id;
    r.c_delivery.stamp = c.delivery;
    r.c_quantity = c.quantity;
    r.c_price = c.price;
    r.product = products[c.product];
    r.buyer = buyers[c.buyer];
    varnel::insert(r);
  }
  db.commit();
}

// A contract row of the result window: its buyer's and product's names
// through their cursors, then its own fields.
uint64_t readContractRow(demoCursors& c) {
  uint64_t sum = 0;
  c.buyers.positionAt(c.contracts->buyer);
  if (c.buyers.getOid() != 0) sum += std::strlen(c.buyers->b_name);
  c.products.positionAt(c.contracts->product);
  if (c.products.getOid() != 0) sum += std::strlen(c.products->p_name);
  return sum + static_cast<uint64_t>(c.contracts->c_delivery.stamp) + c.contracts->c_quantity + c.contracts->c_price;
}

uint64_t contractList(demoCursors& c, varnel::dbQuery& q) {
  uint64_t rows = 0, sum = 0;
  if (c.contracts.select(q) > 0) {
    do {
      rows++;
      sum += readContractRow(c);
    } while (c.contracts.next() != nullptr);
  }
  sink = sink + sum;
  return rows;
}

uint64_t productsOfBuyer(demoCursors& c, const std::string& name) {
  productsOfBuyerQuery q(name.c_str());
  uint64_t rows = 0, sum = 0;
  if (c.products.select(q.query) > 0) {
    do {
      rows++;
      sum += std::strlen(c.products->p_name) + std::strlen(c.products->p_material) + std::strlen(c.products->p_color) +
             static_cast<uint64_t>(c.products->p_price);
    } while (c.products.next() != nullptr);
  }
  sink = sink + sum;
  return rows;
}

uint64_t buyersOfProducts(demoCursors& c, const std::string& text) {
  productNameQuery q(text);
  uint64_t rows = 0, sum = 0;
  if (c.products.select(q.query) > 0) {
    do {
      const auto& list = c.products->contracts;
      for (uint32_t i = 0; i < list.length(); i++) {
        c.contracts.positionAt(list[i]);
        c.buyers.positionAt(c.contracts->buyer);
        rows++;
        sum += std::strlen(c.buyers->b_name) + std::strlen(c.buyers->b_email) + c.contracts->c_price +
               c.contracts->c_quantity;
      }
    } while (c.products.next() != nullptr);
  }
  sink = sink + sum;
  return rows;
}

double medianMs(int reps, const std::function<uint64_t()>& run, uint64_t& rows) {
  std::vector<double> ms;
  for (int r = 0; r < reps; r++) {
    const auto start = Clock::now();
    rows = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t nContracts = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  varnel::bench::ScratchDir scratch;
  std::fprintf(stderr, "making the data...\n");
  const peers::Dataset data = peers::makeDataset(10000, 2000, nContracts, scratch.directory());
  const peers::Params params = peers::makeParams(data, 0);
  varnel::bench::BenchDatabase bench;
  if (!bench.isOpen()) return 1;
  std::fprintf(stderr, "loading Varnel...\n");
  load(bench.db, data);
  std::fprintf(stderr, "loading SQLite...\n");
  auto sqlite = peers::makeSqliteEngine(scratch.directory(), true);
  sqlite->create();
  sqlite->load(data);
  demoCursors c;

  struct line {
    const char* name;
    std::function<uint64_t()> varnelRun, sqliteRun;
  };
  const std::string buyer = params.buyerNames.at(params.buyerNames.size() / 2);
  const std::string product = params.productTexts.at(0);
  // The Query tab's default values, but for the period: the defaults ask for
  // the year 2000, long before any generated date, so a year inside the data.
  const int32_t from = params.expensiveFrom, till = params.expensiveTill;
  std::vector<line> lines = {
      {"Product List (products bought by one buyer)", [&] { return productsOfBuyer(c, buyer); },
       [&] { return sqlite->productsOfBuyer(buyer)->rows; }},
      {"Buyer List (contracts of products named *Vinylon*)", [&] { return buyersOfProducts(c, product); },
       [&] { return sqlite->buyersOfProducts(product)->rows; }},
      {"Answer Expensive (one year, price > 800000)",
       [&] {
         expensiveContractsQuery q(from, till, 800000);
         return contractList(c, q.query);
       },
       [&] { return sqlite->expensive(from, till, 800000)->rows; }},
      {"Answer Important (price >= 900000, quantity >= 500)",
       [&] {
         importantContractsQuery q(900000, 500);
         return contractList(c, q.query);
       },
       [&] { return sqlite->important(900000, 500)->rows; }},
  };
  std::printf("the demo's queries: %zu buyers, %zu products, %zu contracts; median of %d runs, ms/query\n",
              data.buyers.size(), data.products.size(), data.contracts.size(), reps);
  std::printf("%-54s %8s %10s %14s %8s\n", "query", "rows", "Varnel", "SQLite memory", "ratio");
  bool allMet = true;
  for (const line& l : lines) {
    uint64_t vRows = 0, sRows = 0;
    const double v = medianMs(reps, l.varnelRun, vRows);
    bench.db.commit();
    const double s = medianMs(reps, l.sqliteRun, sRows);
    const bool same = vRows == sRows;
    std::printf("%-54s %8llu %10.2f %14.2f %7.1fx%s\n", l.name, static_cast<unsigned long long>(vRows), v, s, s / v,
                same ? "" : "  ROW COUNTS DIFFER");
    allMet &= same && s / v >= 3;
  }
  std::printf("goal (every query at least 3x faster than SQLite in memory): %s\n", allMet ? "met" : "MISSED");
  return 0;
}
