// The Query tab's four queries as the demo builds them (its query builders:
// text, bound parameters and fragments) and reads them as the result window
// does (rows through its cursors, the buyer and product names through its
// name table), against SQLite in memory answering the same questions on the
// same data in the same run: 10,000 buyers, 2,000 products, 1,000,000
// contracts by default (minutes; only bench/run.sh runs it). Reported: the median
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

#include <sqlite3.h>

#include "app/live_record.h"
#include "app/query_builders.h"
#include "app/result_names.h"
#include "bench_support.h"
#include "model/schema.h"
#include "peers/peers.h"
#include "peers/varnel_load.h"
#include "varnel/cursor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the values read from being optimised away.
volatile uint64_t sink = 0;

// The result window's cursors.
struct demoCursors {
  // Shared by every Varnel query across all repetitions; contractList and buyersOfProducts hand
  // the buyer and product cursors to resultNames for the name lookups.
  seekableCursor<rContract> contracts;
  seekableCursor<rProduct> products;
  seekableCursor<rBuyer> buyers;
};

void load(varnel::dbDatabase& db, const peers::Dataset& data) {
  // The whole dataset goes in through VarnelLoad, then one commit on db; a failed commit ends the
  // program.
  peers::VarnelLoad().insertAll(data);
  varnel::bench::require(db.commit(), db, "loading the data");
}

// The contract list as the result window reads it: each row by its
// position, the buyer's and product's names through the window's names.
uint64_t contractList(demoCursors& c, varnel::dbQuery& q) {
  // Constructed inside the timed call, so its cost is part of every measurement.
  resultNames names(c.buyers, c.products);
  // select returns the row count; rows are then fetched by position, 0 to n-1.
  const uint32_t n = c.contracts.select(q);
  uint64_t sum = 0;
  for (uint32_t pos = 0; pos < n; pos++) {
    const rContract* contract = c.contracts.seek(pos);
    // A position seek cannot fill is skipped, but it is still counted in n.
    if (contract == nullptr) continue;
    // Lengths and values are summed only so that every field is really read.
    sum += names.buyer(contract->buyer).name.size + names.product(contract->product).size +
           static_cast<uint64_t>(contract->c_delivery.stamp) + contract->c_quantity + contract->c_price;
  }
  // Written as sink = sink + sum because compound assignment to a volatile is deprecated in C++20.
  sink = sink + sum;
  // main compares this count with SQLite's.
  return n;
}

uint64_t productsOfBuyer(demoCursors& c, const std::string& name) {
  // The query object is built inside the timed call, text and bound parameter included.
  productsOfBuyerQuery q(name.c_str());
  uint64_t rows = 0, sum = 0;
  // select leaves the cursor on the first match, hence do-while.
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

// The contracts of the matching products as the result window walks them:
// the contract cursor onto each, its buyer's texts through the names.
uint64_t buyersOfProducts(demoCursors& c, const std::string& text) {
  productNameQuery q(text);
  resultNames names(c.buyers, c.products);
  uint64_t rows = 0, sum = 0;
  if (c.products.select(q.query) > 0) {
    do {
      // The product's contracts array; rows counts each entry, whether or not the contract cursor
      // can be stood on it.
      const auto& list = c.products->contracts;
      for (uint32_t i = 0; i < list.length(); i++) {
        rows++;
        // Entries the contract cursor cannot be positioned on add nothing to the sum.
        if (!standOnLive(c.contracts, list[i])) continue;
        const resultNames::buyerTexts buyer = names.buyer(c.contracts->buyer);
        sum += buyer.name.size + buyer.email.size + std::strlen(c.products->p_name) + c.contracts->c_price +
               c.contracts->c_quantity;
      }
    } while (c.products.next() != nullptr);
  }
  sink = sink + sum;
  return rows;
}

// SQLite in memory with the demo's indices, answering the questions as the
// result window shows them: the contract lists with the buyer's and the
// product's names.
class sqliteDemo {
 public:
  // Any failure aborts. Rows go in inside one transaction opened by the trailing BEGIN; the
  // indices are created after the data, then COMMIT and ANALYZE give the planner statistics on the
  // loaded tables.
  explicit sqliteDemo(const peers::Dataset& data) {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    // A negative cache_size is in KiB, so about 1 GiB of page cache; case_sensitive_like makes
    // LIKE match case exactly.
    exec("PRAGMA cache_size=-1048576; PRAGMA temp_store=MEMORY; PRAGMA case_sensitive_like=ON;"
         "CREATE TABLE buyer(id INTEGER PRIMARY KEY, b_name TEXT, b_passwd TEXT, b_email TEXT, b_money INTEGER);"
         "CREATE TABLE product(id INTEGER PRIMARY KEY, p_name TEXT, p_material TEXT, p_color TEXT, p_weight REAL,"
         " p_price INTEGER);"
         "CREATE TABLE contract(id INTEGER PRIMARY KEY, c_id INTEGER, c_delivery INTEGER, c_quantity INTEGER,"
         " c_price INTEGER, product INTEGER REFERENCES product(id), buyer INTEGER REFERENCES buyer(id));"
         "BEGIN");
    sqlite3_stmt* b = prepare("INSERT INTO buyer VALUES(?,?,?,?,?)");
    int64_t row = 0;
    for (const auto& r : data.buyers) {
      // Row numbers from 1 in dataset order, so the buyer at index i of data.buyers has rowid i +
      // 1.
      sqlite3_bind_int64(b, 1, ++row);
      sqlite3_bind_text(b, 2, r.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(b, 3, r.passwd.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(b, 4, r.email.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(b, 5, r.money);
      done(b);
    }
    sqlite3_stmt* p = prepare("INSERT INTO product VALUES(?,?,?,?,?,?)");
    row = 0;
    for (const auto& r : data.products) {
      sqlite3_bind_int64(p, 1, ++row);
      sqlite3_bind_text(p, 2, r.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(p, 3, r.material.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(p, 4, r.color.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(p, 5, r.weight);
      sqlite3_bind_int(p, 6, r.price);
      done(p);
    }
    sqlite3_stmt* c = prepare("INSERT INTO contract(c_id, c_delivery, c_quantity, c_price, product, buyer)"
                              " VALUES(?,?,?,?,?,?)");
    for (const auto& r : data.contracts) {
      sqlite3_bind_int(c, 1, r.id);
      sqlite3_bind_int(c, 2, r.delivery);
      sqlite3_bind_int(c, 3, r.quantity);
      sqlite3_bind_int64(c, 4, r.price);
      // Contracts hold zero-based indices into the buyer and product lists: index 0 binds rowid 1,
      // the first row inserted.
      sqlite3_bind_int64(c, 5, r.product + 1);
      sqlite3_bind_int64(c, 6, r.buyer + 1);
      done(c);
    }
    // The loading statements are finished with; the four query statements below live as long as
    // the object.
    for (sqlite3_stmt* s : {b, p, c}) sqlite3_finalize(s);
    // The demo's indices, and those standing for its inverse references.
    exec("CREATE INDEX b_name ON buyer(b_name); CREATE INDEX p_name ON product(p_name);"
         "CREATE INDEX c_delivery ON contract(c_delivery); CREATE INDEX c_quantity ON contract(c_quantity);"
         "CREATE INDEX c_id ON contract(c_id); CREATE INDEX c_price ON contract(c_price);"
         "CREATE INDEX c_product ON contract(product); CREATE INDEX c_buyer ON contract(buyer); COMMIT; ANALYZE");
    // Products a buyer with this exact name contracted for, each product once, sorted by name.
    bought = prepare("SELECT p_name, p_material, p_color, p_weight, p_price FROM product WHERE id IN"
                     " (SELECT c.product FROM contract c JOIN buyer b ON b.id = c.buyer WHERE b.b_name = ?1)"
                     " ORDER BY p_name");
    // Every contract row of each product whose name matches the bound pattern.
    like = prepare("SELECT b.b_name, b.b_email, p.p_name, c.c_price, c.c_quantity FROM product p"
                   " JOIN contract c ON c.product = p.id JOIN buyer b ON b.id = c.buyer WHERE p.p_name LIKE ?1");
    // Contracts in a delivery range above a price, ordered by delivery.
    expensive = prepare("SELECT b.b_name, p.p_name, c.c_delivery, c.c_quantity, c.c_price FROM contract c"
                        " JOIN buyer b ON b.id = c.buyer JOIN product p ON p.id = c.product"
                        " WHERE c.c_delivery BETWEEN ?1 AND ?2 AND c.c_price > ?3 ORDER BY c.c_delivery");
    // Contracts at or above a price and quantity, highest price first.
    important = prepare("SELECT b.b_name, p.p_name, c.c_delivery, c.c_quantity, c.c_price FROM contract c"
                        " JOIN buyer b ON b.id = c.buyer JOIN product p ON p.id = c.product"
                        " WHERE c.c_price >= ?1 AND c.c_quantity >= ?2 ORDER BY c.c_price DESC");
  }
  ~sqliteDemo() {
    for (sqlite3_stmt* s : {bought, like, expensive, important}) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  uint64_t productsOfBuyer(const std::string& name) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the caller's
    // string.
    sqlite3_bind_text(bought, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    return rows(bought);
  }
  uint64_t buyersOfProducts(const std::string& text) {
    // A substring match: "Vinylon" becomes "%Vinylon%".
    const std::string pattern = "%" + text + "%";
    sqlite3_bind_text(like, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    return rows(like);
  }
  uint64_t expensiveContracts(int32_t from, int32_t till, int64_t price) {
    sqlite3_bind_int(expensive, 1, from);
    sqlite3_bind_int(expensive, 2, till);
    sqlite3_bind_int64(expensive, 3, price);
    return rows(expensive);
  }
  uint64_t importantContracts(int64_t price, int32_t quantity) {
    sqlite3_bind_int64(important, 1, price);
    sqlite3_bind_int(important, 2, quantity);
    return rows(important);
  }

 private:
  void exec(const char* sql) {
    // Any SQL error prints SQLite's message and aborts.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
    return s;
  }
  void done(sqlite3_stmt* s) {
    // Loading steps must finish with SQLITE_DONE; reset readies the statement for the next row's
    // bindings.
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  // Every column of every row read, as the result window reads its cells.
  uint64_t rows(sqlite3_stmt* s) {
    // Each of the four query statements selects exactly five columns, which the loop reads: texts
    // by byte length, the others through column_int64, which truncates p_weight's REAL.
    uint64_t n = 0, sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      n++;
      for (int col = 0; col < 5; col++) {
        sum += sqlite3_column_type(s, col) == SQLITE_TEXT ? static_cast<uint64_t>(sqlite3_column_bytes(s, col))
                                                          : static_cast<uint64_t>(sqlite3_column_int64(s, col));
      }
    }
    // Reset after the last row so the next call can rebind the statement.
    sqlite3_reset(s);
    sink = sink + sum;
    return n;
  }

  sqlite3* db = nullptr;
  sqlite3_stmt *bought = nullptr, *like = nullptr, *expensive = nullptr, *important = nullptr;
};

// rows keeps the count of the last repetition; with 5 repetitions the sorted times are indexed at
// 2, the middle one.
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
  // Contracts and repetitions from the command line, 1,000,000 and 5 by default.
  const size_t nContracts = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  varnel::bench::ScratchDir scratch;
  std::fprintf(stderr, "making the data...\n");
  // The same dataset feeds both engines, so their row counts can be compared.
  const peers::Dataset data = peers::makeDataset(10000, 2000, nContracts, scratch.directory());
  const peers::Params params = peers::makeParams(data, 0);
  // Opened after the data is made; the program returns 1 if it cannot be opened.
  varnel::bench::BenchDatabase bench;
  if (!bench.isOpen()) return 1;
  std::fprintf(stderr, "loading Varnel...\n");
  load(bench.db, data);
  std::fprintf(stderr, "loading SQLite...\n");
  // SQLite is loaded after Varnel's commit, from the same data.
  sqliteDemo sqlite(data);
  demoCursors c;

  struct line {
    const char* name;
    std::function<uint64_t()> varnelRun, sqliteRun;
  };
  // The buyer halfway through the parameter list; at throws if the list is empty.
  const std::string buyer = params.buyerNames.at(params.buyerNames.size() / 2);
  const std::string product = params.productTexts.at(0);
  // The Query tab's default values, but for the period: the defaults ask for
  // the year 2000, long before any generated date, so a year inside the data.
  const int32_t from = params.expensiveFrom, till = params.expensiveTill;
  // Each line pairs the Varnel and SQLite versions of a query; the lambdas capture locals by
  // reference and run inside medianMs.
  std::vector<line> lines = {
      {"Product List (products bought by one buyer)", [&] { return productsOfBuyer(c, buyer); },
       [&] { return sqlite.productsOfBuyer(buyer); }},
      {"Buyer List (contracts of products named *Vinylon*)", [&] { return buyersOfProducts(c, product); },
       [&] { return sqlite.buyersOfProducts(product); }},
      {"Answer Expensive (one year, price > 800000)",
       [&] {
         expensiveContractsQuery q(from, till, 800000);
         return contractList(c, q.query);
       },
       [&] { return sqlite.expensiveContracts(from, till, 800000); }},
      {"Answer Important (price >= 900000, quantity >= 500)",
       [&] {
         importantContractsQuery q(900000, 500);
         return contractList(c, q.query);
       },
       [&] { return sqlite.importantContracts(900000, 500); }},
  };
  std::printf("the demo's queries: %zu buyers, %zu products, %zu contracts; median of %d runs, ms/query\n",
              data.buyers.size(), data.products.size(), data.contracts.size(), reps);
  std::printf("%-54s %8s %10s %14s %8s\n", "query", "rows", "Varnel", "SQLite memory", "ratio");
  bool allMet = true;
  for (const line& l : lines) {
    uint64_t vRows = 0, sRows = 0;
    // Cleared so that the check below reflects only this query's repetitions.
    bench.db.clearLastError();
    const double v = medianMs(reps, l.varnelRun, vRows);
    // A failed transaction or any recorded error during the Varnel runs ends the program with the
    // query's name.
    varnel::bench::require(!bench.db.transactionFailed() && bench.db.lastError() == varnel::dbNoError, bench.db,
                           l.name);
    varnel::bench::require(bench.db.commit(), bench.db, "ending the query's transaction");
    // SQLite runs only after Varnel's transaction is committed.
    const double s = medianMs(reps, l.sqliteRun, sRows);
    const bool same = vRows == sRows;
    // The ratio is SQLite's time over Varnel's: 30 ms against 6 ms prints 5.0x.
    std::printf("%-54s %8llu %10.2f %14.2f %7.1fx%s\n", l.name, static_cast<unsigned long long>(vRows), v, s, s / v,
                same ? "" : "  ROW COUNTS DIFFER");
    // The goal needs equal row counts and a ratio of at least 3 on every line.
    allMet &= same && s / v >= 3;
  }
  std::printf("goal (every query at least 3x faster than SQLite in memory): %s\n", allMet ? "met" : "MISSED");
  // The exit status is 0 whether or not the goal is met.
  return 0;
}
