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
dbDatabase* const parked = reinterpret_cast<dbDatabase*>(&parkedMarker);

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Progress goes to a terminal only, on one line that each update rewrites.
class Progress {
 public:
  Progress() : enabled(isatty(STDOUT_FILENO) == 1) {}
  void show(const char* phase, uint64_t done, uint64_t total) {
    if (!enabled) return;
    auto now = Clock::now();
    if (done != 0 && done != total && now - last < std::chrono::milliseconds(100)) return;
    last = now;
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
  ToolDatabase* db = nullptr;
  uint64_t target = 0;
  std::atomic<uint64_t> inserted{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> finished{false};
  int32_t firstId = 0;
  double insertSeconds = 0;
  double commitSeconds = 0;
  std::string error;

  void run() {
    db->attachThread();
    {
      varnelCursor<rBuyer> buyers;
      varnelCursor<rProduct> products;
      varnelCursor<rContract> contracts;
      buyers.select();
      products.select();
      contracts.select();
      if (buyers.rowCount() == 0) {
        error = "No Buyer record. (contracts need buyers: add --buyers)";
      } else if (products.rowCount() == 0) {
        error = "No product record. (contracts need products: add --products)";
      } else {
        int32_t nextId = firstContractIdOfBatch(contracts);
        firstId = nextId;
        if (target > static_cast<uint64_t>(INT32_MAX) - static_cast<uint64_t>(nextId) + 1) {
          error = "contract numbers would pass " + std::to_string(INT32_MAX) + " (the next one is " +
                  std::to_string(nextId) + ")";
        } else {
          auto start = Clock::now();
          // Damage ends the batch: its transaction is gone already.
          for (uint64_t i = 0; i < target && !db->damageReported; i++) {
            rContract c = makeRandomContract(buyers, products, nextId);
            insert(c);
            inserted.store(i + 1, std::memory_order_relaxed);
          }
          insertSeconds = secondsSince(start);
        }
      }
    }
    writing = true;
    auto start = Clock::now();
    db->detachThread();  // commits the batch
    commitSeconds = secondsSince(start);
    finished = true;
  }
};

template <class Make>
double insertPhase(ToolDatabase& db, const char* phase, uint64_t n, Progress& progress, Make make) {
  auto start = Clock::now();
  for (uint64_t i = 0; i < n && !db.damageReported; i++) {
    make();
    progress.show(phase, i + 1, n);
  }
  progress.status((std::string(phase) + ": committing").c_str());
  db.commit();
  progress.done();
  return secondsSince(start);
}

int runGenerate(const ParsedArgs& args) {
  const Command& cmd = generateCommand;
  std::string path;
  if (!singleFile(cmd, args, path)) return exitUsage;
  uint64_t nBuyers = 0, nProducts = 0, nContracts = 0, seed = 0;
  uint64_t initialSize = defaultInitialFileSize, indexCapacity = defaultIndexCapacity;
  bool seeded = args.values.count("seed") != 0;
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
  rProduct::dbDescriptor.ownerDatabase = &db;
  rBuyer::dbDescriptor.ownerDatabase = &db;
  rContract::dbDescriptor.ownerDatabase = &db;
  if (!db.open(name.c_str(), path.c_str())) {
    if (!existed) ::unlink(path.c_str());
    return exitFailure;
  }
  // The demo's main window seeds its thread with the time; the contract
  // thread never seeds, so its draws are the same in every run.
  seedRandom31(seeded ? static_cast<uint32_t>(seed) : static_cast<uint32_t>(std::time(nullptr)));
  Progress progress;

  if (nBuyers != 0) {
    double s = insertPhase(db, "buyers", nBuyers, progress, [] {
      demoTextBuffer name, email;
      demoPasswordBuffer password;
      insert(makeRandomBuyer(name, email, password));
    });
    std::printf("buyers: %llu inserted and committed in %.3f s\n", static_cast<unsigned long long>(nBuyers), s);
    std::fflush(stdout);
  }
  if (nProducts != 0) {
    double s = insertPhase(db, "products", nProducts, progress, [] {
      demoTextBuffer name;
      insert(makeRandomProduct(name));
    });
    std::printf("products: %llu inserted and committed in %.3f s\n", static_cast<unsigned long long>(nProducts), s);
    std::fflush(stdout);
  }

  int rc = exitOk;
  if (nContracts != 0) {
    ContractBatch batch;
    batch.db = &db;
    batch.target = nContracts;
    std::thread worker([&batch] { batch.run(); });
    while (!batch.finished) {
      if (batch.writing) {
        progress.status(("contracts: writing " + std::to_string(batch.inserted.load()) + " records").c_str());
      } else {
        progress.show("contracts", batch.inserted.load(std::memory_order_relaxed), nContracts);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    progress.done();
    if (!batch.error.empty()) {
      printError(cmd.name, path + ": " + batch.error);
      rc = exitFailure;
    } else {
      std::printf("contracts: %llu inserted in %.3f s (numbers %d..%lld), committed in %.3f s\n",
                  static_cast<unsigned long long>(nContracts), batch.insertSeconds, batch.firstId,
                  static_cast<long long>(batch.firstId) + static_cast<long long>(nContracts) - 1, batch.commitSeconds);
    }
  }

  {
    varnelCursor<rBuyer> buyers;
    varnelCursor<rProduct> products;
    varnelCursor<rContract> contracts;
    std::printf("rows: rBuyer=%u rProduct=%u rContract=%u\n", buyers.select(), products.select(), contracts.select());
  }
  db.close();
  return db.damageReported ? exitDamaged : rc;
}

}  // namespace

// Keeps the demo's classes (linked into the tool for this command) away
// from the databases that other commands open.
void parkDescribedClasses() {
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
    "phase and the row counts; progress is shown on a terminal only.\n"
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
