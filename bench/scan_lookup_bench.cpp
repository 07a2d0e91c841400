// One workload of the peer benchmark at a time, on a database file kept
// between runs, so that a profiler or a whole-process timer sees that
// workload and nothing of the load: the unindexed scan and the sort with
// 1 or 2 scan threads, point lookups by c_id with a bound parameter, or the
// buyers of the products whose name holds a text, read as the peer
// benchmark reads them (every contract of each product, with its buyer),
// or the products of 16 buyers (through the buyers' contracts).
//   varnel_scan_lookup_bench FILE CONTRACTS scan|sort|lookup|buyers|bought RUNS [THREADS]
// The first call with a FILE that does not exist makes it (the peer
// benchmark's data, 10,000 buyers and 2,000 products). Prints the time per
// run and a digest of the rows in the order they came, so that answers of
// one and two threads can be compared.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/schema.h"
#include "peers/peers.h"
#include "peers/varnel_load.h"
#include "varnel/cursor.h"
#include "varnel/query.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what, const dbDatabase& db) {
  std::fprintf(stderr, "%s failed: %s\n", what, db.lastErrorMessage().c_str());
  std::exit(1);
}

void make(const std::string& file, size_t contracts) {
  const size_t slash = file.rfind('/');
  peers::Dataset data = peers::makeDataset(10000, 2000, contracts, slash == std::string::npos ? "." : file.substr(0, slash));
  varnelDatabase db(dbAllAccess, 1048576, 4194304, 524288, 1);
  if (!db.open("scanlookupbench", file.c_str())) fail("creating the file", db);
  peers::VarnelLoad().insertAll(data);
  if (!db.commit()) fail("the load's commit", db);
  db.close();
}

// Order-sensitive digest of the ids and contents of the selected rows.
struct Digest {
  uint64_t rows = 0, value = 1469598103934665603ull;
  void add(oid_t id, const rContract& c) {
    rows++;
    for (uint64_t v : {uint64_t{id}, uint64_t(uint32_t(c.c_id)), uint64_t(c.c_price)}) {
      value = (value ^ v) * 1099511628211ull;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FILE CONTRACTS scan|sort|lookup|buyers|bought RUNS [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const size_t contracts = std::strtoul(argv[2], nullptr, 10);
  const std::string mode = argv[3];
  const int runs = std::atoi(argv[4]);
  const unsigned threads = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 1;
  struct stat st;
  if (stat(file.c_str(), &st) != 0) make(file, contracts);

  varnelDatabase db(dbAllAccess, 1048576, 4194304, 524288, threads);
  if (!db.open("scanlookupbench", file.c_str())) fail("opening the file", db);
  varnelCursor<rContract> cursor;
  int32_t factor = mode == "sort" ? 2500 : 20000;
  int32_t key = 0;
  char pattern[32] = "";
  char buyerName[64] = "";
  dbQuery query;
  if (mode == "scan") {
    query = "c_quantity *", factor, "< c_price";
  } else if (mode == "sort") {
    query = "c_quantity *", factor, "< c_price order by buyer";
  } else if (mode == "lookup") {
    query = "c_id =", key;
  } else if (mode == "buyers") {
    query = "p_name like", pattern;
  } else if (mode == "bought") {
    query = "exists i:(contracts[i].buyer.b_name=", buyerName, ") order by p_name";
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  Digest digest;
  const auto start = Clock::now();
  if (mode == "lookup") {
    // runs x 100,000 random keys, as the peer benchmark asks.
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> pick(1, static_cast<int32_t>(contracts));
    for (int r = 0; r < runs; r++) {
      for (int i = 0; i < 100000; i++) {
        key = pick(random);
        if (cursor.select(query) == 0) fail("a lookup", db);
        digest.add(cursor.getOid(), *cursor);
      }
    }
  } else if (mode == "buyers") {
    varnelCursor<rProduct> products;
    varnelCursor<rBuyer> buyers;
    for (int r = 0; r < runs; r++) {
      for (const char* text : {"Vinylon", "Tweed", "Khaki"}) {
        std::snprintf(pattern, sizeof pattern, "%%%s%%", text);
        if (products.select(query) == 0) fail("a select", db);
        do {
          const dbArray<dbReference<rContract>>& list = products->contracts;
          for (uint32_t i = 0; i < list.length(); i++) {
            cursor.positionAt(list[i]);
            buyers.positionAt(cursor->buyer);
            digest.add(cursor.getOid(), *cursor);
            digest.value += std::strlen(buyers->b_name) + std::strlen(buyers->b_email);
          }
        } while (products.next());
      }
    }
  } else if (mode == "bought") {
    varnelCursor<rBuyer> buyers;
    std::vector<std::string> names;
    const uint32_t n = buyers.select();
    for (uint32_t i = 0; i < n; i++, buyers.next()) {
      if (i % (n / 16) == 0) names.push_back(buyers->b_name);
    }
    varnelCursor<rProduct> products;
    for (int r = 0; r < runs; r++) {
      for (const std::string& name : names) {
        std::snprintf(buyerName, sizeof buyerName, "%s", name.c_str());
        if (products.select(query) == 0) fail("a select", db);
        do digest.value = (digest.value ^ products.getOid()) * 1099511628211ull, digest.rows++;
        while (products.next());
      }
    }
  } else {
    for (int r = 0; r < runs; r++) {
      cursor.select(query);
      if (db.transactionFailed()) fail("a select", db);
      Digest d;
      if (cursor.rowCount() != 0) {
        do d.add(cursor.getOid(), *cursor);
        while (cursor.next());
      }
      digest = d;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s threads=%u runs=%d: %.3f ms/run, rows %llu, digest %016llx, plan: %s\n", mode.c_str(), threads, runs,
              seconds * 1000 / runs, static_cast<unsigned long long>(digest.rows),
              static_cast<unsigned long long>(digest.value), cursor.getPlan().c_str());
  db.commit();
  db.close();
  return 0;
}
