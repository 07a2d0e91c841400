// The demo's workload on the engine, SQLite (WAL file and in memory) and
// LMDB, all in the same run: bulk load, point lookup, the Query tab's four
// queries, small durable transactions, an unindexed scan and a sort. Each
// timed part runs several times and the best run counts; every engine's
// answers are checked against the engine's before a figure is shown.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "peers.h"

namespace peers {
namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds since start, from the steady clock.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system time of the process: on a shared machine the steadier
// figure for work that waits on the disk.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Seconds plus nanoseconds as one double.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Defaults for every flag; `wants` tests a comma list by wrapping both sides in commas, so
// wants("varnel,wal", "wal") finds ",wal," while a fragment such as "al" never matches.
struct Options {
  size_t contracts = 1000000, buyers = 10000, products = 2000;
  int repeat = 3;
  int loadRepeat = 3;
  int transactions = 100;
  double minSeconds = 0.3;
  size_t verifyKeys = 200;
  std::string json = "bench/peers/results.json";
  std::string engines = "varnel,wal,memory,lmdb";         // Varnel always runs: it is the reference
  std::string only = "load,lookup,queries,scan,durable";  // the load always runs
  bool wants(const std::string& list, const char* item) const {
    return ("," + list + ",").find("," + std::string(item) + ",") != std::string::npos;
  }
};

// Prints the reason and the usage text, then exits with status 2.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: varnel_peers_bench [--contracts N] [--buyers N] [--products N] [--repeat N]\n"
               "         [--load-repeat N] [--transactions N] [--min-time SECONDS] [--json PATH]\n"
               "         [--engines varnel,wal,memory,lmdb] [--only load,lookup,queries,scan,durable]\n",
               why);
  std::exit(2);
}

// Every flag takes exactly one value. Numeric values are read as doubles, so "1e6" works for
// --contracts; fractions are truncated, and --repeat, --load-repeat and --transactions are raised
// to at least 1.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") usage("The demo's workload on the engine, SQLite and LMDB.");
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    char* end = nullptr;
    double number = std::strtod(v, &end);
    // Numeric only when strtod consumed the whole string and the result is not negative.
    bool numeric = end != v && *end == '\0' && number >= 0;
    if (a == "--json" || a == "--engines" || a == "--only") {
      (a == "--json" ? o.json : a == "--engines" ? o.engines : o.only) = v;
      continue;
    }
    if (!numeric) usage(("not a number: " + std::string(v)).c_str());
    if (a == "--contracts")
      o.contracts = static_cast<size_t>(number);
    else if (a == "--buyers")
      o.buyers = static_cast<size_t>(number);
    else if (a == "--products")
      o.products = static_cast<size_t>(number);
    else if (a == "--repeat")
      o.repeat = std::max(1, static_cast<int>(number));
    else if (a == "--load-repeat")
      o.loadRepeat = std::max(1, static_cast<int>(number));
    else if (a == "--transactions")
      o.transactions = std::max(1, static_cast<int>(number));
    else if (a == "--min-time")
      o.minSeconds = number;
    else
      usage(("unknown option " + a).c_str());
  }
  // Zero rows in any table would leave the generators and the benchmark's modulo arithmetic with
  // nothing to pick from.
  if (o.buyers == 0 || o.products == 0 || o.contracts == 0) usage("every table needs rows");
  return o;
}

// Array positions for per-engine data; varnelIx must stay at 0 as the reference engine, and
// engineNames follows the same order.
enum EngineIndex { varnelIx, walIx, memoryIx, lmdbIx, engineCount };

// One line of the table: a figure per engine (absent: not measured).
struct Line {
  // A line starts with every engine's value absent; only engines that were measured get a figure.
  Line(std::string w, std::string u, bool higher)
      : workload(std::move(w)), unit(std::move(u)), higherIsBetter(higher) {}
  std::string workload, unit;
  bool higherIsBetter;
  std::optional<double> value[engineCount];
  double rows = 0;        // per query, from the engine's answer
  std::string plan;       // how Varnel found the rows
  bool mismatch = false;  // an engine answered differently
};

// Set by any mismatch; it makes main exit with status 3 and writes answers_match as false into the
// JSON.
bool anyMismatch = false;

// Checks every engine's answers against the engine's; loud on a difference.
bool compareAnswers(const std::string& workload, Engine* const* engines,
                    const std::vector<std::vector<Answer>>& answers) {
  // Engines with no answers are skipped. Varnel is checked against itself too, so an out-of-order
  // answer of its own is still reported. An answer past the end of the reference list is compared
  // with an empty Answer.
  bool bad = false;
  const std::vector<Answer>& ref = answers[varnelIx];
  for (int e = 0; e < engineCount; e++) {
    const std::vector<Answer>& got = answers[e];
    if (got.empty()) continue;
    for (size_t i = 0; i < got.size(); i++) {
      bool differs = i >= ref.size() || !(got[i] == ref[i]) || !got[i].ordered;
      if (!differs) continue;
      bad = true;
      const Answer& r = i < ref.size() ? ref[i] : Answer{};
      std::printf("!!! MISMATCH in %s, case %zu: %s gave %llu rows (sum %llu%s), Varnel %llu rows (sum %llu%s)\n",
                  workload.c_str(), i, engines[e]->name().c_str(), static_cast<unsigned long long>(got[i].rows),
                  static_cast<unsigned long long>(got[i].sum), got[i].ordered ? "" : ", OUT OF ORDER",
                  static_cast<unsigned long long>(r.rows), static_cast<unsigned long long>(r.sum),
                  r.ordered ? "" : ", OUT OF ORDER");
    }
  }
  if (bad) {
    std::fflush(stdout);
    anyMismatch = true;
  }
  return bad;
}

// Runs op(0), op(1), ... until minSeconds have passed; seconds per op.
double timePerOp(double minSeconds, const std::function<void(size_t)>& op) {
  // At least one op always runs, even with minSeconds at 0. The mean is returned: at 0.3 s and 0.1
  // ms per op, about 3,000 ops run and the result is about 0.0001 s.
  auto start = Clock::now();
  size_t n = 0;
  double elapsed;
  do {
    op(n++);
    elapsed = since(start);
  } while (elapsed < minSeconds);
  return elapsed / static_cast<double>(n);
}

class Bench {
 public:
  // Varnel is always built and the others only when --engines names them; active keeps the built
  // engines in index order. The dataset is generated once and the same rows go to every engine.
  Bench(const Options& o, const std::string& dir) : opt(o) {
    owned[varnelIx] = makeVarnelEngine(dir);
    if (o.wants(o.engines, "wal")) owned[walIx] = makeSqliteEngine(dir, false);
    if (o.wants(o.engines, "memory")) owned[memoryIx] = makeSqliteEngine(dir, true);
    if (o.wants(o.engines, "lmdb")) owned[lmdbIx] = makeLmdbEngine(dir);
    for (int e = 0; e < engineCount; e++) {
      engines[e] = owned[e].get();
      if (engines[e] != nullptr) active.push_back(e);
    }
    std::fprintf(stderr, "generating %zu buyers, %zu products, %zu contracts...\n", o.buyers, o.products, o.contracts);
    auto start = Clock::now();
    data = makeDataset(o.buyers, o.products, o.contracts, dir);
    params = makeParams(data, 100000);
    std::fprintf(stderr, "  %.1f s\n", since(start));
  }

  // The load always runs first, since every later part reads the loaded rows; the durable inserts
  // come last so their extra contracts cannot change the answers of the earlier workloads.
  void run() {
    bulkLoad();
    if (opt.wants(opt.only, "lookup")) pointLookup();
    if (opt.wants(opt.only, "queries")) queries();
    if (opt.wants(opt.only, "scan")) scans();
    if (opt.wants(opt.only, "durable")) durableTransactions();
  }

  std::vector<Line> lines;

 private:
  // Prints 0 decimals from 100 ms up, 2 from 1 ms, and 4 below that.
  void progress(const char* what, int e, double seconds) {
    double ms = seconds * 1000;
    std::fprintf(stderr, "  %-28s %-14s %12.*f ms\n", what, engines[e]->name().c_str(),
                 ms >= 100 ? 0
                 : ms >= 1 ? 2
                           : 4,
                 ms);
  }

  // Each repeat rebuilds every engine from empty and keeps its best load time; file sizes come
  // from whatever the last repeat left, and the peak is the largest growth over all repeats.
  void bulkLoad() {
    Line l{"bulk load: " + std::to_string(data.buyers.size()) + " buyers, " + std::to_string(data.products.size()) +
               " products, " + std::to_string(data.contracts.size()) + " contracts, committed",
           "rows/s", true};
    Line size{"file size after the load (database and log files)", "MB", false};
    Line used{"disk space allocated to those files", "MB", false};
    Line peak{"peak resident memory added by the load (process high-water mark)", "MB", false};
    double best[engineCount];
    std::fill(best, best + engineCount, std::numeric_limits<double>::infinity());
    for (int r = 0; r < opt.loadRepeat; r++) {
      for (int e : active) {
        engines[e]->create();
        // The high-water mark is the process's: it is reset to what is
        // resident now, and the load's growth above that is the figure.
        const double before = residentBytes(true);
        auto start = Clock::now();
        engines[e]->load(data);
        double t = since(start);
        const double grown = highWaterBytes() - before;
        progress("bulk load", e, t);
        best[e] = std::min(best[e], t);
        if (!peak.value[e] || grown > *peak.value[e]) peak.value[e] = grown;
      }
    }
    for (int e : active) {
      // Total rows over the best load time: for example 1,012,000 rows in 2 s gives 506,000
      // rows/s.
      l.value[e] = static_cast<double>(data.rows()) / best[e];
      double bytes = 0, blocks = 0;
      for (const std::string& f : engines[e]->files()) {
        struct stat st {};
        // Files that do not exist are skipped; st_blocks counts 512-byte units, which gives the
        // space actually allocated.
        if (::stat(f.c_str(), &st) != 0) continue;
        bytes += static_cast<double>(st.st_size);
        blocks += static_cast<double>(st.st_blocks) * 512;
      }
      // With no file found, both size figures stay absent for that engine.
      if (bytes > 0) {
        size.value[e] = bytes / 1e6;
        used.value[e] = blocks / 1e6;
      }
      // Bytes to MB, after every repeat has been considered.
      if (peak.value[e]) *peak.value[e] /= 1e6;
    }
    l.rows = static_cast<double>(data.rows());
    size.rows = used.rows = peak.rows = l.rows;
    lines.push_back(l);
    lines.push_back(size);
    lines.push_back(used);
    lines.push_back(peak);
  }

  // VmRSS, after resetting VmHWM to it when `reset`; VmHWM. In bytes, 0
  // when the kernel does not tell.
  static double residentBytes(bool reset) {
    // Writing 5 to clear_refs resets the process's VmHWM to its current resident size, on Linux.
    if (reset) {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5\n";
    }
    return statusBytes("VmRSS:");
  }
  static double highWaterBytes() { return statusBytes("VmHWM:"); }
  // /proc/self/status gives these fields in kB, hence the factor 1024; the field name must begin
  // the line.
  static double statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) * 1024;
    }
    return 0;
  }

  // The first verifyKeys keys are checked across engines before any timing; the timed loop then
  // cycles through all lookup keys by index modulo their count.
  void pointLookup() {
    Line l{"point lookup of a contract by c_id", "lookups/s", true};
    std::vector<std::vector<Answer>> answers(engineCount);
    size_t nVerify = std::min(opt.verifyKeys, params.lookupKeys.size());
    for (int e : active) {
      for (size_t i = 0; i < nVerify; i++) answers[e].push_back(engines[e]->lookup(params.lookupKeys[i]));
      // Called after each engine's batch of reads, as in every workload here.
      engines[e]->finishReading();
    }
    l.mismatch = compareAnswers(l.workload, engines, answers);
    l.plan = engines[varnelIx]->plan();
    l.rows = 1;
    const std::vector<int32_t>& keys = params.lookupKeys;
    double best[engineCount];
    std::fill(best, best + engineCount, std::numeric_limits<double>::infinity());
    uint64_t sink = 0;
    for (int r = 0; r < opt.repeat; r++) {
      for (int e : active) {
        Engine* engine = engines[e];
        // Summing the row counts keeps each lookup's result in use; the total is tested after the
        // loop.
        double t = timePerOp(opt.minSeconds, [&](size_t i) { sink += engine->lookup(keys[i % keys.size()]).rows; });
        engine->finishReading();
        progress("point lookup", e, t);
        best[e] = std::min(best[e], t);
      }
    }
    if (sink == 0) std::fprintf(stderr, "no lookup found anything\n");
    // Lookups per second from seconds per lookup.
    for (int e : active) l.value[e] = 1 / best[e];
    lines.push_back(l);
  }

  using QueryRun = std::function<std::optional<Answer>(Engine&, size_t variant)>;

  // Times a query over its parameter variants, taking turns between the
  // engines; the first pass over the variants is checked. Seconds per query
  // (best run) per engine, absent when the engine cannot express it.
  void timeQuery(Line& l, size_t variants, const QueryRun& query, const std::vector<int>& which) {
    // An engine whose query returns no answer for a variant stops there; with no answers at all it
    // gets no timing and no figure. The plan kept is the one after Varnel's last variant.
    std::vector<std::vector<Answer>> answers(engineCount);
    for (int e : which) {
      for (size_t v = 0; v < variants; v++) {
        std::optional<Answer> a = query(*engines[e], v);
        if (!a) break;
        answers[e].push_back(*a);
        if (e == varnelIx) l.plan = engines[e]->plan();
      }
      engines[e]->finishReading();
    }
    l.mismatch = compareAnswers(l.workload, engines, answers);
    double rows = 0;
    for (const Answer& a : answers[varnelIx]) rows += static_cast<double>(a.rows);
    // Mean rows per variant of Varnel's answers, or 0 when it gave none.
    l.rows = answers[varnelIx].empty() ? 0 : rows / static_cast<double>(answers[varnelIx].size());
    double best[engineCount];
    std::fill(best, best + engineCount, std::numeric_limits<double>::infinity());
    for (int r = 0; r < opt.repeat; r++) {
      for (int e : which) {
        if (answers[e].empty()) continue;
        Engine& engine = *engines[e];
        // The timed runs discard the answers; variants repeat in turn through the modulo.
        double t = timePerOp(opt.minSeconds, [&](size_t i) { query(engine, i % variants); });
        engine.finishReading();
        // Only the first 28 characters fit the progress column.
        progress(l.workload.substr(0, 28).c_str(), e, t);
        best[e] = std::min(best[e], t);
      }
    }
    for (int e : which) {
      if (!answers[e].empty()) l.value[e] = best[e];
    }
  }

  // ms per query from seconds per query.
  static void inMilliseconds(Line& l) {
    for (auto& v : l.value) {
      if (v) *v *= 1000;
    }
  }

  // Each query gets its own line; timeQuery yields seconds, turned into milliseconds afterwards.
  void queries() {
    const Params& p = params;
    {
      Line l{"query \"important\": c_price >= 900000 and c_quantity >= 500 order by c_price desc", "ms/query", false};
      timeQuery(
          l, 1, [&](Engine& e, size_t) { return e.important(p.importantPrice, p.importantQuantity); }, active);
      inMilliseconds(l);
      lines.push_back(l);
    }
    {
      Line l{"query \"expensive\": delivery in one year, c_price > 800000, order by delivery", "ms/query", false};
      timeQuery(
          l, 1, [&](Engine& e, size_t) { return e.expensive(p.expensiveFrom, p.expensiveTill, p.expensivePrice); },
          active);
      inMilliseconds(l);
      lines.push_back(l);
    }
    {
      Line l{"query: buyers of the products whose p_name contains a text (Vinylon, Tweed, Khaki)", "ms/query", false};
      timeQuery(
          l, p.productTexts.size(), [&](Engine& e, size_t v) { return e.buyersOfProducts(p.productTexts[v]); }, active);
      inMilliseconds(l);
      lines.push_back(l);
    }
    {
      Line l{"query: products of a buyer, exists i:(contracts[i].buyer.b_name = name) order by p_name", "ms/query",
             false};
      timeQuery(
          l, p.buyerNames.size(), [&](Engine& e, size_t v) { return e.productsOfBuyer(p.buyerNames[v]); }, active);
      inMilliseconds(l);
      lines.push_back(l);
    }
  }

  void scans() {
    const Params& p = params;
    double contracts = static_cast<double>(data.contracts.size());
    // Seconds per query become records per second: the scan is credited with every contract, the
    // sort only with the rows it returned.
    auto toRate = [](Line& l, double records) {
      for (auto& v : l.value) {
        if (v) *v = records / *v;
      }
    };
    std::string scanName = "unindexed scan: c_quantity * " + std::to_string(p.scanFactor) + " < c_price";
    Line scan1{scanName + ", 1 thread", "records/s", true};
    timeQuery(
        scan1, 1, [&](Engine& e, size_t) { return e.scan(p.scanFactor); }, active);
    toRate(scan1, contracts);
    lines.push_back(scan1);

    std::string sortName = "sort by buyer (unindexed) of c_quantity * " + std::to_string(p.sortFactor) + " < c_price";
    Line sort1{sortName + ", 1 thread", "records/s", true};
    timeQuery(
        sort1, 1, [&](Engine& e, size_t) { return e.sortedScan(p.sortFactor); }, active);
    toRate(sort1, sort1.rows);
    lines.push_back(sort1);

    // Two scan threads for the engine, set against the peers' single
    // thread measured above.
    if (engines[varnelIx]->setScanThreads(2)) {
      Line scan2{scanName + ", Varnel 2 scan threads", "records/s", true};
      timeQuery(scan2, 1, [&](Engine& e, size_t) { return e.scan(p.scanFactor); }, {varnelIx});
      toRate(scan2, contracts);
      for (int e : {walIx, memoryIx, lmdbIx}) scan2.value[e] = scan1.value[e];
      // The answer is checked once more against the single-thread line's row count.
      scan2.mismatch |= checkAgainst(scan2.workload, scan1, [&] { return *engines[varnelIx]->scan(p.scanFactor); });
      lines.push_back(scan2);

      Line sort2{sortName + ", Varnel 2 scan threads", "records/s", true};
      timeQuery(sort2, 1, [&](Engine& e, size_t) { return e.sortedScan(p.sortFactor); }, {varnelIx});
      toRate(sort2, sort2.rows);
      for (int e : {walIx, memoryIx, lmdbIx}) sort2.value[e] = sort1.value[e];
      sort2.mismatch |=
          checkAgainst(sort2.workload, sort1, [&] { return *engines[varnelIx]->sortedScan(p.sortFactor); });
      lines.push_back(sort2);
      engines[varnelIx]->finishReading();
      // Back to one thread, so any later workload sees the engine as it was.
      engines[varnelIx]->setScanThreads(1);
    }
  }

  // The parallel answer must be the single-threaded one.
  bool checkAgainst(const std::string& workload, const Line& single, const std::function<Answer()>& again) {
    Answer a = again();
    engines[varnelIx]->finishReading();
    // Only the row count and order are compared here, not the sum.
    if (static_cast<double>(a.rows) == single.rows && a.ordered) return false;
    std::printf("!!! MISMATCH in %s: %llu rows%s, one thread gave %.0f\n", workload.c_str(),
                static_cast<unsigned long long>(a.rows), a.ordered ? "" : " OUT OF ORDER", single.rows);
    anyMismatch = true;
    return true;
  }

  // The insert rows are built up front with ids after the loaded ones, and each repeat takes its
  // own slice: with 3 repeats of 100, repeat r uses rows r*100 to r*100+99, so no id is inserted
  // twice.
  void durableTransactions() {
    Line median{"durable transaction: one contract inserted with its indices, committed: median", "ms", false};
    Line p90{"durable transaction: the same, 90th percentile", "ms", false};
    Line cpu{"durable transaction: CPU time of the process per transaction (mean, kernel included)", "ms", false};
    std::vector<int> durable;  // SQLite in memory has no durability
    for (int e : active) {
      if (e != memoryIx) durable.push_back(e);
    }
    double bestMedian[engineCount], itsP90[engineCount], bestCpu[engineCount];
    std::fill(bestCpu, bestCpu + engineCount, std::numeric_limits<double>::infinity());
    std::fill(bestMedian, bestMedian + engineCount, std::numeric_limits<double>::infinity());
    // The first fresh c_id is contracts.size() + 1, because of the pre-increment below.
    int32_t nextId = static_cast<int32_t>(data.contracts.size());
    std::vector<ContractRow> fresh;
    for (int i = 0; i < opt.repeat * opt.transactions; i++) {
      uint32_t u = static_cast<uint32_t>(i);
      // Delivery goes back u % 1000 days from midnight, quantity runs 1 to 1000 and price 1 to
      // 1,000,000; the modulo keeps the product and buyer indices inside their tables.
      fresh.push_back({++nextId, data.midnight - static_cast<int32_t>(u % 1000) * 86400,
                       static_cast<int32_t>(1 + u % 1000), static_cast<int64_t>(1 + (u * 7919u) % 1000000u),
                       static_cast<uint32_t>((u * 13u) % data.products.size()),
                       static_cast<uint32_t>((u * 17u) % data.buyers.size())});
    }
    for (int r = 0; r < opt.repeat; r++) {
      for (int e : durable) {
        std::vector<double> samples;
        double cpuStart = cpuSeconds();
        for (int i = 0; i < opt.transactions; i++) {
          auto start = Clock::now();
          engines[e]->insertDurably(fresh[static_cast<size_t>(r * opt.transactions + i)]);
          samples.push_back(since(start));
        }
        bestCpu[e] = std::min(bestCpu[e], (cpuSeconds() - cpuStart) / opt.transactions);
        std::sort(samples.begin(), samples.end());
        // With 100 samples the median is sample 50 and the 90th percentile is sample 90; min()
        // keeps the index valid for very small counts.
        double m = samples[samples.size() / 2];
        double q = samples[std::min(samples.size() - 1, samples.size() * 9 / 10)];
        progress("durable insert (median)", e, m);
        // The percentile reported is the one from the run with the best median, not the best
        // percentile seen.
        if (m < bestMedian[e]) {
          bestMedian[e] = m;
          itsP90[e] = q;
        }
      }
    }
    // Every engine must now find every contract inserted.
    std::vector<std::vector<Answer>> answers(engineCount);
    // Each engine looks up every contract inserted, and the summed rows and digests are compared
    // with Varnel's.
    for (int e : durable) {
      Answer total;
      for (const ContractRow& c : fresh) {
        Answer a = engines[e]->lookup(c.id);
        total.rows += a.rows;
        total.sum += a.sum;
      }
      engines[e]->finishReading();
      answers[e].push_back(total);
    }
    median.mismatch = p90.mismatch = compareAnswers("durable transactions (contracts found after)", engines, answers);
    median.rows = p90.rows = cpu.rows = 1;
    cpu.mismatch = median.mismatch;
    for (int e : durable) {
      median.value[e] = bestMedian[e] * 1000;
      p90.value[e] = itsP90[e] * 1000;
      cpu.value[e] = bestCpu[e] * 1000;
    }
    lines.push_back(median);
    lines.push_back(p90);
    lines.push_back(cpu);
  }

  const Options& opt;
  std::unique_ptr<Engine> owned[engineCount];
  Engine* engines[engineCount];
  std::vector<int> active;
  Dataset data;
  Params params;
};

std::string figure(double v) {
  char buf[32];
  double a = std::fabs(v);
  if (a >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2f M", v / 1e6);
  else if (a >= 1e4)
    std::snprintf(buf, sizeof buf, "%.1f k", v / 1e3);
  else if (a >= 100)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (a >= 1)
    std::snprintf(buf, sizeof buf, "%.2f", v);
  else
    std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// Varnel's speed-up over a peer: the peer's time over Varnel's (above 1:
// Varnel is faster).
std::optional<double> speedUp(const Line& l, int peer) {
  // Absent unless both values exist and are positive. For example, Varnel at 2 ms against a peer
  // at 5 ms gives 2.5 when lower is better.
  if (!l.value[varnelIx] || !l.value[peer] || *l.value[varnelIx] <= 0 || *l.value[peer] <= 0) return std::nullopt;
  return l.higherIsBetter ? *l.value[varnelIx] / *l.value[peer] : *l.value[peer] / *l.value[varnelIx];
}

const char* const engineNames[engineCount] = {"Varnel", "SQLite WAL", "SQLite memory", "LMDB"};

// Prints a Markdown table: one value column per engine, then speed-ups against each peer starting
// at walIx, then each line's Varnel plan.
void printTable(const std::vector<Line>& lines) {
  std::printf(
      "\n| workload | unit | Varnel | SQLite WAL | SQLite memory | LMDB | rows per query |"
      " speed-up vs SQLite WAL | vs SQLite memory | vs LMDB |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Line& l : lines) {
    std::printf("| %s%s | %s", l.mismatch ? "**MISMATCH** " : "", l.workload.c_str(), l.unit.c_str());
    for (int e = 0; e < engineCount; e++) std::printf(" | %s", l.value[e] ? figure(*l.value[e]).c_str() : "—");
    std::printf(" | %s", figure(l.rows).c_str());
    for (int e = walIx; e < engineCount; e++) {
      std::optional<double> s = speedUp(l, e);
      if (s)
        std::printf(" | %.2f×", *s);
      else
        std::printf(" | —");
    }
    std::printf(" |\n");
  }
  std::printf("\nHow Varnel found the rows:\n");
  for (const Line& l : lines) {
    if (!l.plan.empty()) std::printf("  %s: %s\n", l.workload.c_str(), l.plan.c_str());
  }
  std::printf(
      "\nspeed-up = the peer's time / Varnel's time for the same work (best of the runs each);"
      " above 1 Varnel is faster.\n");
}

// Escapes only quotes and backslashes; other characters are copied unchanged.
std::string jsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The whole document is built in memory before writing, with a comma after every workload but the
// last; a write failure is reported but does not change the exit status.
void writeJson(const std::string& path, const Options& o, const std::vector<Line>& lines, const std::string& machine) {
  std::ostringstream j;
  j << "{\n  \"machine\": \"" << jsonEscape(machine) << "\",\n";
  j << "  \"buyers\": " << o.buyers << ", \"products\": " << o.products << ", \"contracts\": " << o.contracts
    << ", \"repeat\": " << o.repeat << ", \"load_repeat\": " << o.loadRepeat << ", \"transactions\": " << o.transactions
    << ",\n";
  j << "  \"speed_up\": \"peer time / Varnel time, above 1 Varnel is faster\",\n";
  j << "  \"answers_match\": " << (anyMismatch ? "false" : "true") << ",\n  \"workloads\": [\n";
  for (size_t i = 0; i < lines.size(); i++) {
    const Line& l = lines[i];
    j << "    {\"workload\": \"" << jsonEscape(l.workload) << "\", \"unit\": \"" << l.unit
      << "\", \"higher_is_better\": " << (l.higherIsBetter ? "true" : "false") << ", \"rows_per_query\": " << l.rows
      << ", \"answers_match\": " << (l.mismatch ? "false" : "true");
    if (!l.plan.empty()) j << ", \"varnel_plan\": \"" << jsonEscape(l.plan) << "\"";
    j << ",\n      \"values\": {";
    bool first = true;
    for (int e = 0; e < engineCount; e++) {
      if (!l.value[e]) continue;
      j << (first ? "" : ", ") << "\"" << engineNames[e] << "\": " << *l.value[e];
      first = false;
    }
    j << "}, \"speed_up\": {";
    first = true;
    for (int e = walIx; e < engineCount; e++) {
      std::optional<double> s = speedUp(l, e);
      if (!s) continue;
      j << (first ? "" : ", ") << "\"" << engineNames[e] << "\": " << *s;
      first = false;
    }
    j << "}}" << (i + 1 < lines.size() ? "," : "") << "\n";
  }
  j << "  ]\n}\n";
  std::ofstream f(path);
  f << j.str();
  if (!f)
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  else
    std::printf("results written to %s\n", path.c_str());
}

// CPU model from the first "model name" line, taking the text after ": ", with the 1, 5 and
// 15-minute load averages.
std::string machineLine() {
  std::string cpu = "?";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::ifstream loadFile("/proc/loadavg");
  std::string l1, l5, l15;
  loadFile >> l1 >> l5 >> l15;
  return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + cpu + ", load " + l1 + " " + l5 + " " + l15;
}

}  // namespace
}  // namespace peers

// Exit status: 2 for bad usage (from parse), 1 for an exception, 3 when any answers differed, 0
// otherwise. The machine line is taken before and after so that a change in load shows up in the
// results.
int main(int argc, char** argv) {
  using namespace peers;
  Options o = parse(argc, argv);
  std::string before = machineLine();
  try {
    varnel::bench::ScratchDir dir;
    std::printf("machine at start: %s\nfiles: %s\n", before.c_str(), dir.directory().c_str());
    std::fflush(stdout);
    Bench bench(o, dir.directory());
    bench.run();
    std::string after = machineLine();
    std::printf("machine at end:   %s\n", after.c_str());
    printTable(bench.lines);
    writeJson(o.json, o, bench.lines, before + "; at end: " + after);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  if (anyMismatch) {
    std::printf("\n!!! Some engines gave different answers: see MISMATCH above.\n");
    return 3;
  }
  return 0;
}
