// The demo's workload on the engine and on its peers: the data every engine
// loads, the parameters every engine is asked with, and the interface each
// engine implements. Each workload's answer is summarised in an Answer so
// that the engines can be checked against each other: a comparison of
// different answers would be worthless.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peers {

struct BuyerRow {
  std::string name, passwd, email;
  int32_t money;
};

struct ProductRow {
  std::string name, material, color;
  float weight;
  int32_t price;
};

// product and buyer are positions in the dataset's product and buyer lists.
struct ContractRow {
  int32_t id;
  int32_t delivery;
  int32_t quantity;
  int64_t price;
  uint32_t product;
  uint32_t buyer;
};

struct Dataset {
  std::vector<BuyerRow> buyers;
  std::vector<ProductRow> products;
  std::vector<ContractRow> contracts;
  int32_t midnight = 0;  // the local midnight the contract dates count back from
  size_t rows() const { return buyers.size() + products.size() + contracts.size(); }
};

// Makes the rows with the demo's generators: buyers and products from a
// fixed seed, contracts as the demo's insertion thread makes them (its
// random source from the initial state, cursors walking the two tables).
// `scratch` is a directory for the generators' temporary database.
Dataset makeDataset(size_t buyers, size_t products, size_t contracts, const std::string& scratch);

// Parameters of the workloads, the same for every engine.
struct Params {
  std::vector<int32_t> lookupKeys;  // c_id values, all present
  int64_t importantPrice = 900000;  // the Query tab's defaults
  int32_t importantQuantity = 500;
  int32_t expensiveFrom = 0, expensiveTill = 0;  // a year inside the data's 1000 days
  int64_t expensivePrice = 800000;
  std::vector<std::string> productTexts;  // substrings of p_name
  std::vector<std::string> buyerNames;    // b_name of buyers spread over the table
  int32_t scanFactor = 20000;             // c_quantity * f < c_price: about 2.5 % of the contracts
  int32_t sortFactor = 2500;              // about 20 %
};

Params makeParams(const Dataset& data, size_t lookupKeys);

// A query's answer in brief: the row count, an order-insensitive sum over
// the rows, and whether the rows came in the requested order.
struct Answer {
  uint64_t rows = 0;
  uint64_t sum = 0;
  bool ordered = true;
  bool operator==(const Answer& o) const { return rows == o.rows && sum == o.sum && ordered == o.ordered; }
};

// A contract as the workloads read it (every engine reads all its columns;
// the references are left out, their values differ between engines).
inline uint64_t contractDigest(int32_t id, int32_t delivery, int32_t quantity, int64_t price) {
  return static_cast<uint64_t>(id) * 3 + static_cast<uint32_t>(delivery) + static_cast<uint64_t>(quantity) * 7 +
         static_cast<uint64_t>(price);
}

// One engine. Workloads an engine cannot express return nullopt.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;
  // A fresh, empty store with the schema and every index (not timed).
  virtual void create() = 0;
  // All buyers, products and contracts with their indices, committed.
  virtual void load(const Dataset& data) = 0;
  // Ends any read transaction left open (not timed).
  virtual void finishReading() {}

  virtual Answer lookup(int32_t cId) = 0;
  virtual std::optional<Answer> important(int64_t, int32_t) { return std::nullopt; }
  virtual std::optional<Answer> expensive(int32_t, int32_t, int64_t) { return std::nullopt; }
  virtual std::optional<Answer> buyersOfProducts(const std::string&) { return std::nullopt; }
  virtual std::optional<Answer> productsOfBuyer(const std::string&) { return std::nullopt; }
  virtual std::optional<Answer> scan(int32_t) { return std::nullopt; }
  virtual std::optional<Answer> sortedScan(int32_t) { return std::nullopt; }
  // Number of threads for scans; false when the engine has no such setting.
  virtual bool setScanThreads(unsigned n) { return n == 1; }
  // How the last query found its rows, when the engine tells.
  virtual std::string plan() const { return ""; }
  // One contract inserted with its indices in its own durable transaction.
  virtual void insertDurably(const ContractRow& c) = 0;
  // The files holding the store (none for one in memory).
  virtual std::vector<std::string> files() const { return {}; }
};

std::unique_ptr<Engine> makeVarnelEngine(const std::string& dir);
// inMemory: ":memory:"; otherwise a WAL file with synchronous=FULL.
std::unique_ptr<Engine> makeSqliteEngine(const std::string& dir, bool inMemory);
std::unique_ptr<Engine> makeLmdbEngine(const std::string& dir);

}  // namespace peers
