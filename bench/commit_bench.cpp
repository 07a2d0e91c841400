// Latency of a durable one-object transaction: the engine commits with two
// flushes of the mapping (before and after the root flip); LMDB and SQLite
// commit with their default durable settings. All on the same file system,
// in the same run.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstring>
#include <string>

#include "bench_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

#ifdef VARNEL_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace varnel::bench {
namespace {

// A new record in each transaction.
void BM_VarnelCommitInsert(benchmark::State& state) {
  BenchDatabase b;
  if (!b.isOpen()) {
    state.SkipWithError("cannot open the database");
    return;
  }
  for (auto _ : state) {
    require(engineOf(b.db).enterTransaction(true), b.db, "entering the transaction");
    oid_t id = engineOf(b.db).allocateRecord(payloadSize);
    std::memset(engineOf(b.db).recordAddress(id) + sizeof(dbRecordHeader), 0x5A, payloadSize - sizeof(dbRecordHeader));
    require(b.db.commit(), b.db, "the commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VarnelCommitInsert)->UseRealTime();

// The same record changed in each transaction (a private copy, the old one
// released at commit).
void BM_VarnelCommitUpdate(benchmark::State& state) {
  BenchDatabase b;
  if (!b.isOpen()) {
    state.SkipWithError("cannot open the database");
    return;
  }
  require(engineOf(b.db).enterTransaction(true), b.db, "entering the transaction");
  oid_t id = engineOf(b.db).allocateRecord(payloadSize);
  require(b.db.commit(), b.db, "the commit");
  uint8_t value = 0;
  for (auto _ : state) {
    require(engineOf(b.db).enterTransaction(true), b.db, "entering the transaction");
    char* rec = engineOf(b.db).writableRecord(id, payloadSize);
    std::memset(rec + sizeof(dbRecordHeader), ++value, payloadSize - sizeof(dbRecordHeader));
    require(b.db.commit(), b.db, "the commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VarnelCommitUpdate)->UseRealTime();

struct LmdbEnv {
  ScratchDir dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string error;

  LmdbEnv() {
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_mapsize(env, size_t{1} << 30);
    if (rc == 0) rc = mdb_env_open(env, dir.directory().c_str(), 0, 0644);  // default: durable commits
    MDB_txn* txn = nullptr;
    if (rc == 0) rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    if (rc == 0) rc = mdb_txn_commit(txn);
    if (rc != 0) error = mdb_strerror(rc);
  }
  ~LmdbEnv() {
    if (env != nullptr) mdb_env_close(env);
  }
  int put(uint64_t key, const char* value) {
    MDB_txn* txn;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return rc;
    MDB_val k{sizeof key, &key};
    MDB_val v{payloadSize, const_cast<char*>(value)};
    rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return rc;
    }
    return mdb_txn_commit(txn);
  }
};

void lmdbLoop(benchmark::State& state, bool sameKey) {
  LmdbEnv lmdb;
  if (!lmdb.error.empty()) {
    state.SkipWithError(lmdb.error.c_str());
    return;
  }
  char value[payloadSize];
  std::memset(value, 0x5A, sizeof value);
  uint64_t key = 0;
  for (auto _ : state) {
    // Big-endian keys keep new ones in ascending order, as ids are.
    uint64_t k = sameKey ? 1 : __builtin_bswap64(++key);
    if (int rc = lmdb.put(k, value); rc != 0) {
      state.SkipWithError(mdb_strerror(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LmdbCommitInsert(benchmark::State& state) { lmdbLoop(state, false); }
BENCHMARK(BM_LmdbCommitInsert)->UseRealTime();

void BM_LmdbCommitUpdate(benchmark::State& state) { lmdbLoop(state, true); }
BENCHMARK(BM_LmdbCommitUpdate)->UseRealTime();

#ifdef VARNEL_BENCH_SQLITE
// Each INSERT in autocommit mode is a transaction: rollback journal and
// synchronous=FULL, SQLite's defaults.
void BM_SqliteCommitInsert(benchmark::State& state) {
  ScratchDir dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_open(dir.path("bench.sqlite").c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &insert, nullptr) != SQLITE_OK) {
    state.SkipWithError(db != nullptr ? sqlite3_errmsg(db) : "cannot open SQLite");
    sqlite3_close(db);
    return;
  }
  char value[payloadSize];
  std::memset(value, 0x5A, sizeof value);
  for (auto _ : state) {
    sqlite3_bind_blob(insert, 1, value, sizeof value, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteCommitInsert)->UseRealTime();
#endif

}  // namespace
}  // namespace varnel::bench

BENCHMARK_MAIN();
