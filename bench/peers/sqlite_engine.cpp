// SQLite with the indices the demo's classes declare (one B-tree stands for
// a field's hash and T-tree pair) plus the indices on contract(product) and
// contract(buyer) that stand for the inverse references; foreign keys on;
// prepared statements throughout. The file variant is WAL with
// synchronous=FULL (durable commits); both variants get a 1 GiB page cache,
// so that the file one reads from memory as the engine does.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "peers.h"

namespace peers {
namespace {

// Three tables whose integer primary keys load assigns as 1-based positions in the dataset's
// lists. A contract's id is left to SQLite, while c_id carries the dataset's id. Every column the
// prepared queries filter on, join on or look up by has its own index.
const char* const schema =
    "CREATE TABLE buyer(id INTEGER PRIMARY KEY, b_name TEXT, b_passwd TEXT, b_email TEXT, b_money INTEGER);"
    "CREATE INDEX buyer_name ON buyer(b_name);"
    "CREATE INDEX buyer_money ON buyer(b_money);"
    "CREATE TABLE product(id INTEGER PRIMARY KEY, p_name TEXT, p_material TEXT, p_color TEXT, p_weight REAL,"
    " p_price INTEGER);"
    "CREATE INDEX product_name ON product(p_name);"
    "CREATE INDEX product_price ON product(p_price);"
    "CREATE INDEX product_material ON product(p_material);"
    "CREATE INDEX product_color ON product(p_color);"
    "CREATE INDEX product_weight ON product(p_weight);"
    "CREATE TABLE contract(id INTEGER PRIMARY KEY, c_id INTEGER, c_delivery INTEGER, c_quantity INTEGER,"
    " c_price INTEGER, product INTEGER NOT NULL REFERENCES product(id),"
    " buyer INTEGER NOT NULL REFERENCES buyer(id));"
    "CREATE INDEX contract_delivery ON contract(c_delivery);"
    "CREATE INDEX contract_quantity ON contract(c_quantity);"
    "CREATE INDEX contract_id ON contract(c_id);"
    "CREATE INDEX contract_price ON contract(c_price);"
    "CREATE INDEX contract_product ON contract(product);"
    "CREATE INDEX contract_buyer ON contract(buyer);";

// The position of each column matters. add feeds columns 0 to 3 into contractDigest, sortedScan
// reads the buyer reference at 5, and likeQuery's extra columns start at 6. Reordering this list
// changes what the Answers hold.
#define CONTRACT_COLUMNS "c.c_id, c.c_delivery, c.c_quantity, c.c_price, c.product, c.buyer"

// Owns one prepared statement. Copying is deleted, so a handle is finalized by one owner only, and
// the conversion operator lets it be passed straight to the sqlite3 calls.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }
  void prepare(sqlite3* db, const char* sql) {
    finalize();
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times. A failed
    // prepare throws with the SQL text appended.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db) + " in " + sql);
    }
  }
  void finalize() {
    // sqlite3_finalize accepts a null handle, so finalize is harmless on a statement never
    // prepared or already finalized.
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  operator sqlite3_stmt*() const { return stmt; }

 private:
  sqlite3_stmt* stmt = nullptr;
};

class SqliteEngine : public Engine {
 public:
  SqliteEngine(const std::string& dir, bool memory)
      : file(memory ? ":memory:" : dir + "/sqlite.db"), inMemory(memory) {}
  ~SqliteEngine() override { close(); }

  std::string name() const override { return inMemory ? "SQLite memory" : "SQLite WAL"; }

  void create() override {
    // create can run again on a used engine. close finalizes every statement before closing the
    // connection, because SQLite will not close a connection whose statements are still live.
    close();
    if (!inMemory) {
      // Removing the database with its WAL and shared-memory files starts from an empty store. A
      // missing file makes std::remove fail, and that result is ignored.
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
    }
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("open");
    // A negative cache_size is in KiB, so -1048576 is the 1 GiB cache. case_sensitive_like makes
    // the LIKE in buyersOfProducts compare letters with their case.
    exec(inMemory ? "PRAGMA foreign_keys=ON; PRAGMA cache_size=-1048576; PRAGMA temp_store=MEMORY;"
                    " PRAGMA case_sensitive_like=ON;"
                  : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                    " PRAGMA cache_size=-1048576; PRAGMA temp_store=MEMORY; PRAGMA case_sensitive_like=ON;");
    exec(schema);
    insertBuyer.prepare(db, "INSERT INTO buyer VALUES(?,?,?,?,?)");
    insertProduct.prepare(db, "INSERT INTO product VALUES(?,?,?,?,?,?)");
    insertContract.prepare(db,
                           "INSERT INTO contract(c_id, c_delivery, c_quantity, c_price, product, buyer)"
                           " VALUES(?,?,?,?,?,?)");
    // Every statement is prepared once, after the schema exists. Each call binds fresh values into
    // numbered parameters.
    byId.prepare(db, "SELECT " CONTRACT_COLUMNS " FROM contract c WHERE c.c_id = ?1");
    importantQuery.prepare(db, "SELECT " CONTRACT_COLUMNS
                               " FROM contract c WHERE c.c_price >= ?1 AND c.c_quantity >= ?2 ORDER BY c.c_price DESC");
    expensiveQuery.prepare(db, "SELECT " CONTRACT_COLUMNS
                               " FROM contract c WHERE c.c_delivery BETWEEN ?1 AND ?2 AND c.c_price > ?3"
                               " ORDER BY c.c_delivery");
    likeQuery.prepare(db, "SELECT " CONTRACT_COLUMNS
                          ", b.b_name, b.b_email, p.p_name FROM product p JOIN contract c ON c.product = p.id"
                          " JOIN buyer b ON b.id = c.buyer WHERE p.p_name LIKE ?1");
    // The engine's exists over the products' contracts, as SQL puts it.
    boughtQuery.prepare(db,
                        "SELECT p_name, p_material, p_color, p_weight, p_price FROM product WHERE id IN"
                        " (SELECT c.product FROM contract c JOIN buyer b ON b.id = c.buyer WHERE b.b_name = ?1)"
                        " ORDER BY p_name");
    // The predicate compares an expression over two columns, so each contract row is tested.
    scanQuery.prepare(db, "SELECT " CONTRACT_COLUMNS " FROM contract c WHERE c.c_quantity * ?1 < c.c_price");
    // The unary plus keeps the index on contract(buyer) out: the rows are sorted.
    sortQuery.prepare(
        db, "SELECT " CONTRACT_COLUMNS " FROM contract c WHERE c.c_quantity * ?1 < c.c_price ORDER BY +c.buyer");
  }

  // One transaction around the whole load gives a single commit. Buyer and product ids count from
  // 1 in list order, which is what addContract's +1 relies on.
  void load(const Dataset& data) override {
    exec("BEGIN");
    int64_t row = 0;
    for (const BuyerRow& b : data.buyers) {
      sqlite3_bind_int64(insertBuyer, 1, ++row);
      // SQLITE_STATIC is enough here because the dataset's strings stay alive until step has
      // finished with them.
      sqlite3_bind_text(insertBuyer, 2, b.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insertBuyer, 3, b.passwd.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insertBuyer, 4, b.email.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(insertBuyer, 5, b.money);
      step(insertBuyer);
    }
    row = 0;
    for (const ProductRow& p : data.products) {
      sqlite3_bind_int64(insertProduct, 1, ++row);
      sqlite3_bind_text(insertProduct, 2, p.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insertProduct, 3, p.material.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insertProduct, 4, p.color.c_str(), -1, SQLITE_STATIC);
      // The float weight is widened to double, the type SQLite's REAL stores.
      sqlite3_bind_double(insertProduct, 5, p.weight);
      sqlite3_bind_int(insertProduct, 6, p.price);
      step(insertProduct);
    }
    for (const ContractRow& c : data.contracts) addContract(c);
    exec("COMMIT");
  }

  // Every contract whose c_id matches is added, so a duplicated c_id would count twice.
  Answer lookup(int32_t cId) override {
    sqlite3_bind_int(byId, 1, cId);
    Answer a;
    while (row(byId)) add(a, byId);
    return a;
  }

  std::optional<Answer> important(int64_t price, int32_t quantity) override {
    sqlite3_bind_int64(importantQuery, 1, price);
    sqlite3_bind_int(importantQuery, 2, quantity);
    Answer a;
    // INT64_MAX lets the first row pass. For example, prices 950000, 920000, 930000 clear ordered
    // at the third row.
    int64_t previous = INT64_MAX;
    while (row(importantQuery)) {
      add(a, importantQuery);
      int64_t p = sqlite3_column_int64(importantQuery, 3);
      a.ordered &= p <= previous;
      previous = p;
    }
    return a;
  }

  std::optional<Answer> expensive(int32_t from, int32_t till, int64_t price) override {
    sqlite3_bind_int(expensiveQuery, 1, from);
    sqlite3_bind_int(expensiveQuery, 2, till);
    sqlite3_bind_int64(expensiveQuery, 3, price);
    Answer a;
    // INT32_MIN lets the first row pass, and each later delivery must be no earlier than the one
    // before.
    int32_t previous = INT32_MIN;
    while (row(expensiveQuery)) {
      add(a, expensiveQuery);
      int32_t d = sqlite3_column_int(expensiveQuery, 1);
      a.ordered &= d >= previous;
      previous = d;
    }
    return a;
  }

  std::optional<Answer> buyersOfProducts(const std::string& text) override {
    // The % on both sides asks for the text anywhere in p_name. SQLITE_TRANSIENT makes SQLite copy
    // the pattern, since it is a local string.
    std::string pattern = "%" + text + "%";
    sqlite3_bind_text(likeQuery, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    Answer a;
    while (row(likeQuery)) {
      add(a, likeQuery);
      // The byte lengths of b_name, b_email and p_name are added too, so the joined columns count
      // in the sum. No order is requested, so ordered stays true.
      a.sum += static_cast<uint64_t>(sqlite3_column_bytes(likeQuery, 6)) + sqlite3_column_bytes(likeQuery, 7) +
               sqlite3_column_bytes(likeQuery, 8);
    }
    return a;
  }

  std::optional<Answer> productsOfBuyer(const std::string& name) override {
    sqlite3_bind_text(boughtQuery, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    Answer a;
    std::string previous;
    while (row(boughtQuery)) {
      // These rows are products, not contracts, so the sum is built here from the price, the
      // name's length, the material and color bytes and the weight truncated toward zero (2.7 adds
      // 2).
      const char* pName = reinterpret_cast<const char*>(sqlite3_column_text(boughtQuery, 0));
      a.rows++;
      a.sum += static_cast<uint64_t>(sqlite3_column_int(boughtQuery, 4)) + std::strlen(pName) +
               sqlite3_column_bytes(boughtQuery, 1) + sqlite3_column_bytes(boughtQuery, 2) +
               static_cast<uint64_t>(sqlite3_column_double(boughtQuery, 3));
      // The empty starting string compares below any name. Each name is then compared byte by byte
      // with the one before.
      a.ordered &= previous.compare(pName) <= 0;
      previous = pName;
    }
    return a;
  }

  std::optional<Answer> scan(int32_t factor) override {
    sqlite3_bind_int(scanQuery, 1, factor);
    Answer a;
    while (row(scanQuery)) add(a, scanQuery);
    return a;
  }

  std::optional<Answer> sortedScan(int32_t factor) override {
    sqlite3_bind_int(sortQuery, 1, factor);
    Answer a;
    // Buyer ids start at 1, so 0 lets the first row pass.
    int64_t previous = 0;
    while (row(sortQuery)) {
      add(a, sortQuery);
      int64_t b = sqlite3_column_int64(sortQuery, 5);
      a.ordered &= b >= previous;
      previous = b;
    }
    return a;
  }

  // Outside load no transaction is open, so this insert commits on its own. With WAL and
  // synchronous=FULL, the file variant makes that commit durable.
  void insertDurably(const ContractRow& c) override { addContract(c); }  // autocommit

 private:
  void addContract(const ContractRow& c) {
    sqlite3_bind_int(insertContract, 1, c.id);
    sqlite3_bind_int(insertContract, 2, c.delivery);
    sqlite3_bind_int(insertContract, 3, c.quantity);
    sqlite3_bind_int64(insertContract, 4, c.price);
    // The +1 turns 0-based list positions into the ids load gave. With foreign keys on, a position
    // past the end of the list makes the insert fail and throw.
    sqlite3_bind_int64(insertContract, 5, c.product + 1);
    sqlite3_bind_int64(insertContract, 6, c.buyer + 1);
    step(insertContract);
  }

  // Works for any statement that starts with CONTRACT_COLUMNS, since it reads columns 0 to 3 by
  // position.
  static void add(Answer& a, sqlite3_stmt* s) {
    a.rows++;
    a.sum += contractDigest(sqlite3_column_int(s, 0), sqlite3_column_int(s, 1), sqlite3_column_int(s, 2),
                            sqlite3_column_int64(s, 3));
  }

  // Steps a query: true on a row; at the end the statement is reset.
  bool row(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail("query");
    // The reset at SQLITE_DONE lets the statement run again with new bindings. Every caller here
    // steps until false, so each query is reset before its next use.
    sqlite3_reset(s);
    return false;
  }

  void step(sqlite3_stmt* s) {
    // An insert returns no rows, so anything but SQLITE_DONE, such as a constraint failure,
    // throws.
    if (sqlite3_step(s) != SQLITE_DONE) fail("insert");
    sqlite3_reset(s);
  }

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("SQLite: " + text + " in " + sql);
    }
  }

  [[noreturn]] void fail(const char* what) {
    // Reports the connection's latest error message, or "?" before a connection exists.
    throw std::runtime_error(std::string("SQLite ") + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "?"));
  }

  void close() {
    for (Statement* s : {&insertBuyer, &insertProduct, &insertContract, &byId, &importantQuery, &expensiveQuery,
                         &likeQuery, &boughtQuery, &scanQuery, &sortQuery}) {
      s->finalize();
    }
    // Statements are finalized first, then the connection is closed. db is nulled, so a second
    // close does nothing.
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }

  // The memory variant has no files. The file variant lists the database and its WAL file but not
  // the -shm file.
  std::vector<std::string> files() const override {
    if (inMemory) return {};
    return {file, file + "-wal"};
  }
  std::string file;
  bool inMemory;
  sqlite3* db = nullptr;
  Statement insertBuyer, insertProduct, insertContract;
  Statement byId, importantQuery, expensiveQuery, likeQuery, boughtQuery, scanQuery, sortQuery;
};

}  // namespace

// dir is used only by the file variant, which keeps sqlite.db there.
std::unique_ptr<Engine> makeSqliteEngine(const std::string& dir, bool inMemory) {
  return std::make_unique<SqliteEngine>(dir, inMemory);
}

}  // namespace peers
