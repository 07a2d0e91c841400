// The engine through the demo's classes: typed cursors, compiled queries
// with bound parameters, the indices and inverse references the classes
// declare. Queries are built once and run again with new parameter values.
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "model/random_data.h"
#include "model/schema.h"
#include "peers.h"
#include "varnel_load.h"
#include "varnel/cursor.h"
#include "varnel/query.h"

namespace peers {
namespace {

using namespace varnel;

// Wraps one open Varnel database file behind the benchmark's Engine calls. Every query is compiled
// once by buildQueries against member variables bound by address. Each workload method therefore
// only writes those members and selects, and the compiled query reads the new values on that
// select. Reopening the database throws the compiled forms and the cursors away and builds them
// again.
class VarnelEngine : public Engine {
 public:
  // The database lives in a single file inside the given directory, and files() reports that file.
  explicit VarnelEngine(const std::string& dir) : file(dir + "/varnel.mem") {}
  ~VarnelEngine() override { close(); }

  std::string name() const override { return "Varnel"; }

  // Deleting the file after close makes open start from an empty database, with one scan thread
  // until setScanThreads asks for more.
  void create() override {
    close();
    std::remove(file.c_str());
    open(1);
  }

  // All rows go in within one transaction; a failed commit throws rather than letting the
  // benchmark time a load that did not happen.
  void load(const Dataset& data) override {
    records.insertAll(data);
    check(db->commit(), "the load's commit");
  }

  void finishReading() override { check(db->commit(), "ending the reads"); }

  // byId reads key by address, so assigning it is the whole of binding the parameter. A select
  // with a nonzero rowCount leaves the cursor on the first row, which is why the loop is a
  // do-while.
  Answer lookup(int32_t cId) override {
    auto& [contracts, products, buyers] = *cursors;
    key = cId;
    Answer a;
    contracts.select(byId);
    check(!db->transactionFailed(), "a select");
    lastPlan = contracts.getPlan();
    // With no match the Answer keeps its initial values and the plan is still recorded.
    if (contracts.rowCount() != 0) {
      do add(a, *contracts);
      while (contracts.next());
    }
    return a;
  }

  // ordered stays true only while prices never rise. previous starts at INT64_MAX, so the first
  // row always passes; prices 900, 700, 700 keep it true, while 700 followed by 800 clears it for
  // good.
  std::optional<Answer> important(int64_t price, int32_t quantity) override {
    auto& [contracts, products, buyers] = *cursors;
    minPrice = price;
    minQuantity = quantity;
    Answer a;
    contracts.select(importantQuery);
    check(!db->transactionFailed(), "a select");
    lastPlan = contracts.getPlan();
    if (contracts.rowCount() != 0) {
      int64_t previous = INT64_MAX;
      do {
        add(a, *contracts);
        a.ordered &= contracts->c_price <= previous;
        previous = contracts->c_price;
      } while (contracts.next());
    }
    return a;
  }

  // The check here runs the other way: delivery stamps must not fall. previous starts at INT32_MIN
  // so the first row passes.
  std::optional<Answer> expensive(int32_t from, int32_t till, int64_t price) override {
    auto& [contracts, products, buyers] = *cursors;
    fromStamp = from;
    tillStamp = till;
    minPrice = price;
    Answer a;
    contracts.select(expensiveQuery);
    check(!db->transactionFailed(), "a select");
    lastPlan = contracts.getPlan();
    if (contracts.rowCount() != 0) {
      int32_t previous = INT32_MIN;
      do {
        add(a, *contracts);
        a.ordered &= contracts->c_delivery.stamp >= previous;
        previous = contracts->c_delivery.stamp;
      } while (contracts.next());
    }
    return a;
  }

  // As the result window draws it: every contract of every selected
  // product, with the contract's buyer.
  std::optional<Answer> buyersOfProducts(const std::string& text) override {
    // The text is wrapped in % on both sides, so the like pattern matches it anywhere in p_name;
    // "Tweed" becomes "%Tweed%". snprintf cuts the result to the buffer's size.
    auto& [contracts, products, buyers] = *cursors;
    std::snprintf(pattern, sizeof pattern, "%%%s%%", text.c_str());
    Answer a;
    products.select(likeQuery);
    check(!db->transactionFailed(), "a select");
    lastPlan = products.getPlan();
    if (products.rowCount() != 0) {
      do {
        // No query runs per product. The cursors are positioned straight from the product's
        // inverse reference array and from each contract's buyer reference. Each row adds the
        // contract digest plus the lengths of the buyer's name and email and the product's name.
        const dbArray<dbReference<rContract>>& list = products->contracts;
        for (uint32_t i = 0; i < list.length(); i++) {
          contracts.positionAt(list[i]);
          buyers.positionAt(contracts->buyer);
          a.rows++;
          a.sum +=
              contractDigest(contracts->c_id, contracts->c_delivery.stamp, contracts->c_quantity, contracts->c_price) +
              std::strlen(buyers->b_name) + std::strlen(buyers->b_email) + std::strlen(products->p_name);
        }
      } while (products.next());
    }
    return a;
  }

  // buyerName is copied into the bound buffer and truncated to its size. The compiled query does
  // the rest: it tests every contract of each product for that buyer name and sorts by p_name.
  std::optional<Answer> productsOfBuyer(const std::string& name) override {
    auto& [contracts, products, buyers] = *cursors;
    std::snprintf(buyerName, sizeof buyerName, "%s", name.c_str());
    Answer a;
    products.select(boughtQuery);
    check(!db->transactionFailed(), "a select");
    lastPlan = products.getPlan();
    if (products.rowCount() != 0) {
      // An empty string compares less than or equal to any name, so the first product always keeps
      // ordered true.
      const char* previous = "";
      do {
        a.rows++;
        a.sum += static_cast<uint64_t>(products->p_price) + std::strlen(products->p_name) +
                 std::strlen(products->p_material) + std::strlen(products->p_color) +
                 static_cast<uint64_t>(products->p_weight);
        a.ordered &= std::strcmp(previous, products->p_name) <= 0;
        previous = products->p_name;  // points into the mapped image
      } while (products.next());
    }
    return a;
  }

  // factor is bound into the query. A contract is selected when c_quantity * factor < c_price;
  // with factor 20000 and quantity 3, the price must exceed 60000.
  std::optional<Answer> scan(int32_t f) override {
    auto& [contracts, products, buyers] = *cursors;
    factor = f;
    Answer a;
    contracts.select(scanQuery);
    check(!db->transactionFailed(), "a select");
    lastPlan = contracts.getPlan();
    if (contracts.rowCount() != 0) {
      do add(a, *contracts);
      while (contracts.next());
    }
    return a;
  }

  // The same filter, sorted by the buyer reference. ordered checks that buyer oids never decrease,
  // starting from 0.
  std::optional<Answer> sortedScan(int32_t f) override {
    auto& [contracts, products, buyers] = *cursors;
    factor = f;
    Answer a;
    contracts.select(sortQuery);
    check(!db->transactionFailed(), "a select");
    lastPlan = contracts.getPlan();
    if (contracts.rowCount() != 0) {
      oid_t previous = 0;
      do {
        add(a, *contracts);
        a.ordered &= contracts->buyer.getOid() >= previous;
        previous = contracts->buyer.getOid();
      } while (contracts.next());
    }
    return a;
  }

  // The thread count is fixed when the database is constructed: reopen.
  bool setScanThreads(unsigned n) override {
    // Asking again for the thread count the open database already has does nothing. Any other
    // count closes the database, which commits pending work, and opens it again with fresh cursors
    // and queries.
    if (db != nullptr && threads == n) return true;
    close();
    open(n);
    return true;
  }

  std::string plan() const override { return lastPlan; }
  std::vector<std::string> files() const override { return {file}; }

  // contractOf resolves the row's buyer and product through the references kept by this engine's
  // last load, so load must have run first. Each insert is committed on its own.
  void insertDurably(const ContractRow& c) override {
    check(!insert(records.contractOf(c)).isNull(), "an insert");
    check(db->commit(), "a commit");
  }

 private:
  // A failed operation would be measured as a fast one.
  void check(bool ok, const char* what) const {
    // The caller must have an open db, because the message is taken from db's last error.
    if (!ok) throw std::runtime_error(std::string(what) + " failed: " + db->lastErrorMessage());
  }

  // The order of steps matters. threads is recorded for setScanThreads; the database is opened;
  // and only then are the cursors made and the queries compiled, so both attach to this database.
  void open(unsigned scanThreads) {
    threads = scanThreads;
    // The demo's sizes: 1 MB at first, growing by 4 MB, 512 K object ids.
    db = std::make_unique<varnelDatabase>(dbAllAccess, 1048576, 4194304, 524288, scanThreads);
    if (!db->open("peers", file.c_str())) throw std::runtime_error("cannot open " + file);
    cursors = std::make_unique<Cursors>();
    buildQueries();
  }

  // A null db returns at once, so the destructor after an explicit close does nothing more. The
  // compiled queries are reset before the cursors, and the cursors go before the database itself
  // is closed and freed.
  void close() {
    if (db == nullptr) return;
    resetQueries();
    db->commit();
    cursors.reset();
    db->close();
    db.reset();
  }

  // Each comma appends either text or the address of a member variable. That is why the queries
  // stay valid across calls and only ever see the members' current values.
  void buildQueries() {
    byId = "c_id =", key;
    importantQuery = "c_price >=", minPrice, "and c_quantity >=", minQuantity, "order by c_price desc";
    // The delivery stamp is a nested field, so the range and the ordering key are built as
    // fragments on a field path. expensiveQuery then starts from an empty string and appends them.
    queryFragment range(fieldPath("c_delivery", "stamp"));
    range, "between", fromStamp, "and", tillStamp;
    queryFragment orderKey(fieldPath("c_delivery", "stamp"));
    expensiveQuery = "", range, "and c_price >", minPrice, "order by", orderKey;
    likeQuery = "p_name like", pattern;
    boughtQuery = "exists i:(contracts[i].buyer.b_name=", buyerName, ") order by p_name";
    scanQuery = "c_quantity *", factor, "< c_price";
    sortQuery = "c_quantity *", factor, "< c_price order by buyer";
  }

  // Compiled forms point into the closed database's tables.
  void resetQueries() {
    for (dbQuery* q : {&byId, &importantQuery, &expensiveQuery, &likeQuery, &boughtQuery, &scanQuery, &sortQuery}) {
      q->reset();
    }
  }

  // Shared by every method that selects contracts: it counts the row and adds its digest to the
  // sum.
  static void add(Answer& a, const rContract& c) {
    a.rows++;
    a.sum += contractDigest(c.c_id, c.c_delivery.stamp, c.c_quantity, c.c_price);
  }

  std::string file;
  std::string lastPlan;
  std::unique_ptr<varnelDatabase> db;
  unsigned threads = 0;  // the scan threads db was constructed with
  // Holds the buyer and product references from the last insertAll; insertDurably reads them.
  VarnelLoad records;
  // Made for each opened database: a cursor keeps the database it first
  // worked on.
  struct Cursors {
    varnelCursor<rContract> contracts;
    varnelCursor<rProduct> products;
    varnelCursor<rBuyer> buyers;
  };
  // Recreated on each open, so no cursor outlives the database it first used.
  std::unique_ptr<Cursors> cursors;

  // Bound by address into the queries.
  int32_t key = 0;
  int64_t minPrice = 0;
  int32_t minQuantity = 0;
  int32_t fromStamp = 0, tillStamp = 0;
  // Filled by snprintf in buyersOfProducts and read by likeQuery on each select.
  demoTextBuffer pattern{};
  // Filled by productsOfBuyer and read by boughtQuery.
  demoTextBuffer buyerName{};
  int32_t factor = 1;
  dbQuery byId, importantQuery, expensiveQuery, likeQuery, boughtQuery, scanQuery, sortQuery;
};

}  // namespace

// The only way out of this file to an engine; the class itself stays inside the unnamed namespace.
std::unique_ptr<Engine> makeVarnelEngine(const std::string& dir) { return std::make_unique<VarnelEngine>(dir); }

}  // namespace peers
