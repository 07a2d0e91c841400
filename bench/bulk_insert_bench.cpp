// Bulk insertion of the demo's contracts: N contracts inserted in one
// transaction, the commit included, into a database preloaded with 10,000
// buyers and 2,000 products. The engine keeps the buyers' and products'
// inverse arrays and the contract table's indices; SQLite (WAL,
// synchronous=FULL) keeps foreign keys and the indices on contract(buyer)
// and contract(product) that stand for the inverse references, and in a
// second variant also the demo's indices on the contract fields. Same
// contracts, same file system, same run.
//
// 100,000 contracts always; 1,000,000 as well when VARNEL_BENCH_MILLION=1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_support.h"
#include "model/random_data.h"
#include "model/schema.h"
#include "varnel/cursor.h"

#ifdef VARNEL_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace varnel::bench {
namespace {

// Table sizes of the preload; every contract is generated over exactly these buyers and products.
constexpr uint32_t preloadedBuyers = 10000;
constexpr uint32_t preloadedProducts = 2000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the process (user and system), in seconds: on a loaded
// machine the steadier figure of the two.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Seconds plus nanoseconds as a fraction: 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Copies a file and flushes the copy, so that writing it back does not
// land in the measured time.
bool copyDurably(const std::string& from, const std::string& to) {
  std::error_code ec;
  // overwrite_existing lets every iteration reuse the same run file name; a failed copy reports
  // through ec instead of throwing.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  int fd = ::open(to.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // The copy counts as durable only if fsync succeeds; close runs either way so the descriptor is
  // not leaked.
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The preloaded databases and the contracts to insert, made once per
// process: the engine's file with the buyers and products the demo's
// generators make, an SQLite file with the same rows, and the contracts the
// demo's insertion thread would make over them.
struct Preload {
  // Declared first, because the two file paths below are built from it during member
  // initialisation.
  ScratchDir dir;
  std::string varnelFile = dir.path("template.mem");
  std::string sqliteFile = dir.path("template.sqlite");
  std::vector<rContract> contracts;
  // Rows are numbered from 1 in cursor order: the third buyer the cursor visits gets rowid 3 in
  // SQLite, and contracts are translated through these maps when inserted there.
  std::unordered_map<oid_t, int64_t> buyerRow, productRow;  // engine id -> SQLite rowid
  // Empty means the preload succeeded; each benchmark checks it and skips with this text
  // otherwise.
  std::string error;

  // Builds everything in one pass: buyers committed, then products committed, then the row maps,
  // the SQLite copy and finally the contracts, all before any run copies the template.
  explicit Preload(size_t nContracts) {
    varnelDatabase db(dbAllAccess, 1048576, 4194304, 524288, 1);
    if (!db.open("template", varnelFile.c_str())) {
      error = "cannot create the template database";
      return;
    }
    for (uint32_t i = 0; i < preloadedBuyers; i++) {
      demoTextBuffer name, email;
      demoPasswordBuffer password;
      require(!insert(makeRandomBuyer(name, email, password)).isNull(), db, "inserting a buyer");
    }
    // Buyers and products go in as two separate transactions.
    require(db.commit(), db, "the commit");
    for (uint32_t i = 0; i < preloadedProducts; i++) {
      demoTextBuffer name;
      require(!insert(makeRandomProduct(name)).isNull(), db, "inserting a product");
    }
    require(db.commit(), db, "the commit");
    {
      varnelCursor<rBuyer> buyers;
      varnelCursor<rProduct> products;
      // select returns the number of records; both must be nonzero, since the do-while loops below
      // read the current record before testing next.
      require(buyers.select() != 0 && products.select() != 0, db, "selecting the buyers and products");
      int64_t row = 0;
      // select already stands on the first record, hence do-while; ++row numbers the rows from 1.
      do buyerRow[buyers.getOid()] = ++row;
      while (buyers.next());
      row = 0;
      do productRow[products.getOid()] = ++row;
      while (products.next());
#ifdef VARNEL_BENCH_SQLITE
      // On failure error is already set and the contracts stay empty.
      if (!fillSqlite(buyers, products)) return;
#endif
      // The insertion thread's random source starts from the initial state.
      seedRandom31(1);
      // Selected again so the generator starts from freshly selected cursors, not from wherever
      // the walks and the SQLite copy left them.
      require(buyers.select() != 0 && products.select() != 0, db, "selecting the buyers and products");
      int32_t nextId = 1;
      contracts.reserve(nContracts);
      // Made once for the largest count; a smaller run inserts a prefix of this vector.
      for (size_t i = 0; i < nContracts; i++) contracts.push_back(makeRandomContract(buyers, products, nextId));
    }
    // Closed before any benchmark copies the template file.
    db.close();
  }

#ifdef VARNEL_BENCH_SQLITE
  // One exec creates the schema and ends with BEGIN, so every buyer and product row lands in the
  // single transaction committed below. The && chain stops at the first failing call and leaves ok
  // false.
  bool fillSqlite(varnelCursor<rBuyer>& buyers, varnelCursor<rProduct>& products) {
    sqlite3* s = nullptr;
    sqlite3_stmt* b = nullptr;
    sqlite3_stmt* p = nullptr;
    bool ok = sqlite3_open(sqliteFile.c_str(), &s) == SQLITE_OK &&
              sqlite3_exec(s,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE buyer(id INTEGER PRIMARY KEY, b_name TEXT, b_passwd TEXT, b_email TEXT,"
                           " b_money INTEGER);"
                           "CREATE INDEX buyer_name ON buyer(b_name);"
                           "CREATE INDEX buyer_money ON buyer(b_money);"
                           "CREATE TABLE product(id INTEGER PRIMARY KEY, p_name TEXT, p_material TEXT, p_color TEXT,"
                           " p_weight REAL, p_price INTEGER);"
                           "CREATE INDEX product_name ON product(p_name);"
                           "CREATE TABLE contract(id INTEGER PRIMARY KEY, c_id INTEGER, c_delivery INTEGER,"
                           " c_quantity INTEGER, c_price INTEGER,"
                           " product INTEGER NOT NULL REFERENCES product(id),"
                           " buyer INTEGER NOT NULL REFERENCES buyer(id));"
                           "CREATE INDEX contract_buyer ON contract(buyer);"
                           "CREATE INDEX contract_product ON contract(product);"
                           "BEGIN;",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(s, "INSERT INTO buyer VALUES(?,?,?,?,?)", -1, &b, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(s, "INSERT INTO product VALUES(?,?,?,?,?,?)", -1, &p, nullptr) == SQLITE_OK;
    // Runs only while ok holds; first() returning null leaves the table empty in SQLite.
    for (bool more = ok && buyers.first() != nullptr; ok && more; more = buyers.next() != nullptr) {
      sqlite3_bind_int64(b, 1, buyerRow[buyers.getOid()]);
      // SQLITE_STATIC: no copy is made; the texts are read from the cursor's current record, which
      // stays put until the step has run.
      sqlite3_bind_text(b, 2, buyers->b_name, -1, SQLITE_STATIC);
      sqlite3_bind_text(b, 3, buyers->b_passwd, -1, SQLITE_STATIC);
      sqlite3_bind_text(b, 4, buyers->b_email, -1, SQLITE_STATIC);
      sqlite3_bind_int(b, 5, buyers->b_money);
      // Reset readies the statement for the next bindings; any failure ends the loop with ok
      // false.
      ok = sqlite3_step(b) == SQLITE_DONE && sqlite3_reset(b) == SQLITE_OK;
    }
    for (bool more = ok && products.first() != nullptr; ok && more; more = products.next() != nullptr) {
      sqlite3_bind_int64(p, 1, productRow[products.getOid()]);
      sqlite3_bind_text(p, 2, products->p_name, -1, SQLITE_STATIC);
      sqlite3_bind_text(p, 3, products->p_material, -1, SQLITE_STATIC);
      sqlite3_bind_text(p, 4, products->p_color, -1, SQLITE_STATIC);
      sqlite3_bind_double(p, 5, products->p_weight);
      sqlite3_bind_int(p, 6, products->p_price);
      ok = sqlite3_step(p) == SQLITE_DONE && sqlite3_reset(p) == SQLITE_OK;
    }
    ok = ok && sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    // sqlite3_errmsg needs a handle; s is null only if open could not allocate one.
    if (!ok) error = s != nullptr ? sqlite3_errmsg(s) : "cannot open SQLite";
    // finalize and close do nothing on null, so this cleanup runs on every path.
    sqlite3_finalize(b);
    sqlite3_finalize(p);
    sqlite3_close(s);  // the last connection checkpoints the WAL into the file
    return ok;
  }
#endif
};

// Set by registerAll before any benchmark runs: 100,000, or 1,000,000 with VARNEL_BENCH_MILLION=1;
// preload reads it at its first call.
size_t largestCount = 100000;

Preload& preload() {
  // A function-local static, built by whichever benchmark runs first and shared by the rest; its
  // ScratchDir lives until the process exits.
  static Preload p(largestCount);
  return p;
}

void reportPhases(benchmark::State& state, size_t n, double insertSeconds, double commitSeconds, double cpu) {
  // With UseManualTime this sum is the reported time, so copying and opening the file stay out of
  // it.
  state.SetIterationTime(insertSeconds + commitSeconds);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["insert_s"] = insertSeconds;
  state.counters["commit_s"] = commitSeconds;
  // Process CPU seconds across the insert and commit phases together.
  state.counters["cpu_s"] = cpu;
}

void BM_VarnelBulkInsert(benchmark::State& state) {
  Preload& p = preload();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  auto n = static_cast<size_t>(state.range(0));
  std::string file = p.dir.path("run.mem");
  for (auto _ : state) {
    // Each iteration starts from an unmodified durable copy of the template, so runs never see one
    // another's contracts.
    if (!copyDurably(p.varnelFile, file)) {
      state.SkipWithError("cannot copy the template database");
      break;
    }
    varnelDatabase db(dbAllAccess, 1048576, 4194304, 524288, 1);
    if (!db.open("bulkrun", file.c_str())) {
      state.SkipWithError("cannot open the database");
      break;
    }
    // Both clocks start after the open, so only inserting and committing are measured.
    double cpu = cpuSeconds();
    auto start = Clock::now();
    // require ends the whole program with status 1 on the first failed insert.
    for (size_t i = 0; i < n; i++) require(!insert(p.contracts[i]).isNull(), db, "inserting a contract");
    double inserted = secondsSince(start);
    start = Clock::now();
    require(db.commit(), db, "the commit");
    double committed = secondsSince(start);
    reportPhases(state, n, inserted, committed, cpuSeconds() - cpu);
    db.close();
  }
  std::filesystem::remove(file);
}

#ifdef VARNEL_BENCH_SQLITE
void sqliteBulkInsert(benchmark::State& state, bool demoIndices) {
  Preload& p = preload();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  auto n = static_cast<size_t>(state.range(0));
  std::string file = p.dir.path("run.sqlite");
  for (auto _ : state) {
    if (!copyDurably(p.sqliteFile, file)) {
      state.SkipWithError("cannot copy the template database");
      break;
    }
    sqlite3* s = nullptr;
    sqlite3_stmt* ins = nullptr;
    // journal_mode=WAL persists in the template's file; synchronous and foreign_keys are
    // per-connection settings, so they are set on every open.
    bool ok = sqlite3_open(file.c_str(), &s) == SQLITE_OK &&
              sqlite3_exec(s, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", nullptr,
                           nullptr, nullptr) == SQLITE_OK &&
              (!demoIndices || sqlite3_exec(s,
                                            "CREATE INDEX contract_delivery ON contract(c_delivery);"
                                            "CREATE INDEX contract_quantity ON contract(c_quantity);"
                                            "CREATE INDEX contract_id ON contract(c_id);"
                                            "CREATE INDEX contract_price ON contract(c_price);",
                                            nullptr, nullptr, nullptr) == SQLITE_OK) &&
              sqlite3_prepare_v2(s,
                                 "INSERT INTO contract(c_id, c_delivery, c_quantity, c_price, product, buyer)"
                                 " VALUES(?,?,?,?,?,?)",
                                 -1, &ins, nullptr) == SQLITE_OK;
    double cpu = cpuSeconds();
    auto start = Clock::now();
    // BEGIN falls inside the timed insert phase; creating indices and preparing the statement
    // above does not.
    ok = ok && sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < n; i++) {
      const rContract& c = p.contracts[i];
      sqlite3_bind_int(ins, 1, c.c_id);
      sqlite3_bind_int(ins, 2, c.c_delivery.stamp);
      sqlite3_bind_int(ins, 3, c.c_quantity);
      sqlite3_bind_int64(ins, 4, c.c_price);
      // References become the SQLite row numbers given at preload: a product that came fifth in
      // cursor order binds 5.
      sqlite3_bind_int64(ins, 5, p.productRow[c.product.getOid()]);
      sqlite3_bind_int64(ins, 6, p.buyerRow[c.buyer.getOid()]);
      ok = sqlite3_step(ins) == SQLITE_DONE && sqlite3_reset(ins) == SQLITE_OK;
    }
    double inserted = secondsSince(start);
    start = Clock::now();
    ok = ok && sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    double committed = secondsSince(start);
    // CPU is taken before the success check; a failed run's figure is simply not reported.
    cpu = cpuSeconds() - cpu;
    // A failed run is skipped with SQLite's message; the statement and connection are released
    // either way before the loop breaks.
    if (!ok) {
      state.SkipWithError(s != nullptr ? sqlite3_errmsg(s) : "cannot open SQLite");
    } else {
      reportPhases(state, n, inserted, committed, cpu);
    }
    sqlite3_finalize(ins);
    sqlite3_close(s);
    if (!ok) break;
  }
  std::filesystem::remove(file);
  // The WAL and shared-memory sidecars are removed too; remove on a missing file just returns
  // false.
  std::filesystem::remove(file + "-wal");
  std::filesystem::remove(file + "-shm");
}

void BM_SqliteBulkInsert(benchmark::State& state) { sqliteBulkInsert(state, false); }
void BM_SqliteBulkInsertDemoIndices(benchmark::State& state) { sqliteBulkInsert(state, true); }
#endif

void registerAll() {
  // counts.back() is the largest: 100,000, or 1,000,000 when VARNEL_BENCH_MILLION is exactly "1".
  std::vector<int64_t> counts = {100000};
  const char* million = std::getenv("VARNEL_BENCH_MILLION");
  if (million != nullptr && std::strcmp(million, "1") == 0) counts.push_back(1000000);
  // Set before the first benchmark runs, so the one-time preload makes enough contracts for every
  // count.
  largestCount = static_cast<size_t>(counts.back());
  for (int64_t n : counts) {
    auto setup = [n](benchmark::internal::Benchmark* b) {
      // One iteration each, timed by SetIterationTime and shown in milliseconds.
      b->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    setup(benchmark::RegisterBenchmark("BM_VarnelBulkInsert", BM_VarnelBulkInsert));
#ifdef VARNEL_BENCH_SQLITE
    setup(benchmark::RegisterBenchmark("BM_SqliteBulkInsert", BM_SqliteBulkInsert));
    setup(benchmark::RegisterBenchmark("BM_SqliteBulkInsertDemoIndices", BM_SqliteBulkInsertDemoIndices));
#endif
  }
}

}  // namespace
}  // namespace varnel::bench

int main(int argc, char** argv) {
  // Registered before Initialize parses the arguments; unrecognised arguments end the program with
  // status 1.
  varnel::bench::registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
