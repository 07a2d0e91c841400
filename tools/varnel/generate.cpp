// varnel generate: fill a database with the demo's buyers, products and
// contracts the way the demo does. The only command that binds the demo's
// classes: every other command opens files without them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "inspect.h"
#include "model/random_data.h"
#include "model/schema.h"
#include "varnel/cursor.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace {

// Descriptors parked here are skipped by every database that opens.
char parkedMarker;
// Only the address matters: it is a non-null owner that differs from every real database, and it
// is never used as a database object.
dbDatabase* const parked = reinterpret_cast<dbDatabase*>(&parkedMarker);

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Progress goes to a terminal only, on one line that each update rewrites.
class Progress {
 public:
  // Enabled only when stdout is a terminal, so redirected output holds just the result lines.
  Progress() : enabled(isatty(STDOUT_FILENO) == 1) {}
  void show(const char* phase, uint64_t done, uint64_t total) {
    if (!enabled) return;
    auto now = Clock::now();
    // The first update (done 0) and the last (done == total) always print; the others print at
    // most every 100 ms.
    if (done != 0 && done != total && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    // \r returns to column 0 and ESC[K erases the rest of the line, so a shorter line leaves no
    // remnant. The percentage comes from integer division, e.g. 250/1000 gives 25%; a total of 0
    // shows 100%.
    std::printf("\r%s: %llu/%llu (%llu%%)\x1b[K", phase, static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(total == 0 ? 100 : done * 100 / total));
    std::fflush(stdout);
  }
  void status(const char* text) {
    if (!enabled) return;
    std::printf("\r%s\x1b[K", text);
    std::fflush(stdout);
  }
  // Clears the progress line before the phase's result is printed.
  void done() {
    if (enabled) std::printf("\r\x1b[K");
  }

 private:
  bool enabled;
  Clock::time_point last{};
};

// The contract batch of the demo's insertion thread: its own attachment,
// one transaction, committed by detaching.
struct ContractBatch {
  // Shared with the polling main thread. inserted, writing and finished are atomics. The plain
  // fields are read by the main thread only after join.
  ToolDatabase* db = nullptr;
  uint64_t target = 0;
  std::atomic<uint64_t> inserted{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> finished{false};
  bool failed = false;  // nothing of the batch was committed
  int32_t firstId = 0;
  double insertSeconds = 0;
  double commitSeconds = 0;
  std::string error;

  // Runs on the worker thread. It attaches, selects all three tables, checks that buyers and
  // products exist, then inserts target contracts numbered from firstContractIdOfBatch. It then
  // commits, or rolls back on any error, and detaches.
  void run() {
    db->attachThread();
    {
      varnelCursor<rBuyer> buyers;
      varnelCursor<rProduct> products;
      varnelCursor<rContract> contracts;
      buyers.select();
      products.select();
      contracts.select();
      // A failed select leaves the transaction failed; this is tested before the row counts are
      // trusted.
      if (db->transactionFailed()) {
        error = "contracts: cannot read the tables: " + db->lastErrorMessage();
      } else if (buyers.rowCount() == 0) {
        error = "No Buyer record. (contracts need buyers: add --buyers)";
      } else if (products.rowCount() == 0) {
        error = "No product record. (contracts need products: add --products)";
      } else {
        int32_t nextId = firstContractIdOfBatch(contracts);
        firstId = nextId;
        // Numbers nextId..nextId+target-1 must stay within INT32_MAX. The test is done in 64 bits
        // so it cannot overflow; e.g. nextId = INT32_MAX allows a target of exactly 1.
        if (target > static_cast<uint64_t>(INT32_MAX) - static_cast<uint64_t>(nextId) + 1) {
          error = "contract numbers would pass " + std::to_string(INT32_MAX) + " (the next one is " +
                  std::to_string(nextId) + ")";
        } else {
          auto start = Clock::now();
          // The first failed insert ends the batch: its transaction is
          // gone already, and none of it is committed.
          for (uint64_t i = 0; i < target; i++) {
            rContract c = makeRandomContract(buyers, products, nextId);
            if (insert(c).isNull()) {
              error = "contracts: insert " + std::to_string(i + 1) + " of " + std::to_string(target) +
                      " failed, nothing of the batch was committed: " + db->lastErrorMessage();
              break;
            }
            // Relaxed ordering is enough: the value only feeds the progress display.
            inserted.store(i + 1, std::memory_order_relaxed);
          }
          insertSeconds = secondsSince(start);
        }
      }
    }
    // Switches the main thread's display from the insert counter to the "writing" status while the
    // commit runs.
    writing = true;
    auto start = Clock::now();
    if (!error.empty()) {
      db->rollback();
    } else if (!db->commit()) {
      error = "contracts: the commit failed, nothing of the batch was committed: " + db->lastErrorMessage();
    }
    // Set on every path where error holds text, including a refused precondition, a failed insert
    // and a failed commit.
    failed = !error.empty();
    db->detachThread();
    commitSeconds = secondsSince(start);
    // Stored last, after the detach and the timing, so the main loop ends only once the batch is
    // done. The sequentially consistent store also orders the earlier plain writes before it.
    finished = true;
  }
};

// One transaction: `make` inserts a row and says whether it could. The
// first failure ends the phase and rolls it back; false then, with the
// failure printed.
template <class Make>
bool insertPhase(ToolDatabase& db, const char* phase, uint64_t n, Progress& progress, Make make, double& seconds) {
  // Progress is shown after each successful insert. The status line switches to "committing" only
  // when every insert succeeded. The engine's last message is appended to the printed failure.
  auto start = Clock::now();
  std::string error;
  for (uint64_t i = 0; i < n; i++) {
    if (!make()) {
      error = "insert " + std::to_string(i + 1) + " of " + std::to_string(n) + " failed";
      break;
    }
    progress.show(phase, i + 1, n);
  }
  if (error.empty()) {
    progress.status((std::string(phase) + ": committing").c_str());
    if (!db.commit()) error = "the commit failed";
  } else {
    db.rollback();
  }
  progress.done();
  seconds = secondsSince(start);
  if (error.empty()) return true;
  printError(generateCommand.name, db.file() + ": " + phase + ": " + error +
                                       ", nothing of the phase was committed: " + db.lastErrorMessage());
  return false;
}

// Checks the options and makes sure an existing FILE is a formatted database. It binds the demo's
// three descriptors to a ToolDatabase and opens it. It then runs the buyer, product and contract
// phases (each skipped when its count is 0), prints the row counts and closes. Exit 3 when the
// engine reported damage.
int runGenerate(const ParsedArgs& args) {
  const Command& cmd = generateCommand;
  std::string path;
  if (!singleFile(cmd, args, path)) return exitUsage;
  uint64_t nBuyers = 0, nProducts = 0, nContracts = 0, seed = 0;
  uint64_t initialSize = defaultInitialFileSize, indexCapacity = defaultIndexCapacity;
  // Presence is tracked separately because 0 is a valid seed.
  bool seeded = args.values.count("seed") != 0;
  // Row counts are capped at INT32_MAX, and the seed at UINT32_MAX so that it fits the uint32_t
  // cast below.
  if (!countOption(cmd, args, "buyers", INT32_MAX, nBuyers) ||
      !countOption(cmd, args, "products", INT32_MAX, nProducts) ||
      !countOption(cmd, args, "contracts", INT32_MAX, nContracts) || !countOption(cmd, args, "seed", UINT32_MAX, seed) ||
      !countOption(cmd, args, "initial-size", UINT32_MAX, initialSize) ||
      !countOption(cmd, args, "index-capacity", UINT32_MAX, indexCapacity)) {
    return exitUsage;
  }
  std::string name = args.values.count("name") != 0 ? args.values.at("name") : databaseNameFor(path);
  if (name.empty()) {
    printError(cmd.name, "--name: the database name must not be empty");
    return exitUsage;
  }

  // An existing file must be a database: the engine would format anything
  // else. A missing one is created with the demo's sizes.
  struct stat st;
  // errno is consulted only when stat fails; ENOENT means a new file will be created.
  bool existed = stat(path.c_str(), &st) == 0;
  if (existed) {
    dbFileHeader header;
    std::string error;
    if (!readDatabaseHeader(path, header, error)) {
      printError(cmd.name, error);
      return exitFailure;
    }
  } else if (errno != ENOENT) {
    printError(cmd.name, "cannot read " + path + ": " + std::strerror(errno));
    return exitFailure;
  }

  ToolDatabase db(cmd.name, path, static_cast<uint32_t>(initialSize), static_cast<uint32_t>(indexCapacity));
  // Bound before open so that opening binds, and creates if needed, exactly these tables.
  // Descriptors parked by parkDescribedClasses stay away from the databases of the other commands.
  rProduct::dbDescriptor.ownerDatabase = &db;
  rBuyer::dbDescriptor.ownerDatabase = &db;
  rContract::dbDescriptor.ownerDatabase = &db;
  if (!db.open(name.c_str(), path.c_str())) {
    // Only a file this command made is removed; an existing one is left as it was.
    if (!existed) ::unlink(path.c_str());
    return exitFailure;
  }
  // The demo's main window seeds its thread with the time; the contract
  // thread never seeds, so its draws are the same in every run.
  seedRandom31(seeded ? static_cast<uint32_t>(seed) : static_cast<uint32_t>(std::time(nullptr)));
  Progress progress;

  // A failed phase ends the command: the later phases would build on
  // rows that are not there.
  auto failed = [&] {
    db.close();
    return db.damageReported ? exitDamaged : exitFailure;
  };
  if (nBuyers != 0) {
    double s = 0;
    // The lambdas capture nothing; each insert gets fresh local buffers for the random strings.
    if (!insertPhase(db, "buyers", nBuyers, progress, [] {
          demoTextBuffer name, email;
          demoPasswordBuffer password;
          return !insert(makeRandomBuyer(name, email, password)).isNull();
        }, s)) {
      return failed();
    }
    std::printf("buyers: %llu inserted and committed in %.3f s\n", static_cast<unsigned long long>(nBuyers), s);
    std::fflush(stdout);
  }
  if (nProducts != 0) {
    double s = 0;
    if (!insertPhase(db, "products", nProducts, progress, [] {
          demoTextBuffer name;
          return !insert(makeRandomProduct(name)).isNull();
        }, s)) {
      return failed();
    }
    std::printf("products: %llu inserted and committed in %.3f s\n", static_cast<unsigned long long>(nProducts), s);
    std::fflush(stdout);
  }

  int rc = exitOk;
  if (nContracts != 0) {
    ContractBatch batch;
    batch.db = &db;
    batch.target = nContracts;
    // The batch runs on its own thread, which attaches separately; the main thread only polls its
    // atomics every 50 ms.
    std::thread worker([&batch] { batch.run(); });
    while (!batch.finished) {
      if (batch.writing) {
        progress.status(("contracts: writing " + std::to_string(batch.inserted.load()) + " records").c_str());
      } else {
        progress.show("contracts", batch.inserted.load(std::memory_order_relaxed), nContracts);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Joined before batch.error and the timings are read.
    worker.join();
    progress.done();
    if (!batch.error.empty()) {
      printError(cmd.name, path + ": " + batch.error);
      return failed();
    } else {
      // The last number is computed in long long; e.g. firstId 5 and 3 contracts print 5..7.
      std::printf("contracts: %llu inserted in %.3f s (numbers %d..%lld), committed in %.3f s\n",
                  static_cast<unsigned long long>(nContracts), batch.insertSeconds, batch.firstId,
                  static_cast<long long>(batch.firstId) + static_cast<long long>(nContracts) - 1, batch.commitSeconds);
    }
  }

  {
    // Counts the rows in a new transaction after the phases; a failure there rolls it back and
    // ends like a failed phase.
    varnelCursor<rBuyer> buyers;
    varnelCursor<rProduct> products;
    varnelCursor<rContract> contracts;
    const uint32_t nb = buyers.select(), np = products.select(), nc = contracts.select();
    if (db.transactionFailed()) {
      printError(cmd.name, path + ": cannot count the rows: " + db.lastErrorMessage());
      db.rollback();
      return failed();
    }
    std::printf("rows: rBuyer=%u rProduct=%u rContract=%u\n", nb, np, nc);
  }
  db.close();
  // rc stays exitOk on every path that reaches here; only reported damage changes the status.
  return db.damageReported ? exitDamaged : rc;
}

}  // namespace

// Keeps the demo's classes (linked into the tool for this command) away
// from the databases that other commands open.
void parkDescribedClasses() {
  // Walks the whole descriptor chain but parks only descriptors without an owner, so one already
  // bound keeps its database.
  for (dbTableDescriptor* t = dbTableDescriptor::chain(); t != nullptr; t = t->chainNext) {
    if (t->ownerDatabase == nullptr) t->ownerDatabase = parked;
  }
}

const Command generateCommand = {
    "generate",
    "generate FILE [--buyers N] [--products N] [--contracts N] [--seed N]",
    "Fill a database with the demo's tables and random buyers, products, contracts.",
    "\n"
    "Opens FILE as the demo does, binding the demo's three classes (rBuyer,\n"
    "rProduct, rContract: their tables are created when missing). A missing FILE is\n"
    "created (default sizes: those of the demo); an existing file that is not a\n"
    "database file is refused. Then, like the demo:\n"
    "  - N buyers inserted in one transaction, committed;\n"
    "  - N products inserted in one transaction, committed;\n"
    "  - N contracts inserted by a separate thread that attaches to the database,\n"
    "    selects all buyers, products and contracts, and inserts in one transaction\n"
    "    committed when it detaches. Each contract walks the buyer and product\n"
    "    cursors; numbers continue after the c_id of the last contract row (1 for an\n"
    "    empty table). The contracts' random draws are the same in every run.\n"
    "Killing the command loses only the phase in progress. Prints the time of each\n"
    "phase and the row counts; progress is shown on a terminal only. The first\n"
    "operation that fails (a full disk, a full database, damage) ends the command\n"
    "with status 1 (3 for damage): its phase is rolled back, nothing of it is\n"
    "committed, and the phases after it are not run.\n"
    "\n"
    "Options:\n"
    "  --buyers N, --products N, --contracts N   rows to add (default 0)\n"
    "  --seed N            seed of the buyers' and products' draws (default: the time)\n"
    "  --name NAME         database name (default: FILE's name without directory and\n"
    "                      extension)\n"
    "  --initial-size BYTES, --index-capacity N  for a new file (defaults 1048576 and\n"
    "                      524288; growth quantum 4194304)\n",
    {"buyers", "products", "contracts", "seed", "name", "initial-size", "index-capacity"},
    runGenerate,
};

}  // namespace varnel::cli
