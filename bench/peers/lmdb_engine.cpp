// LMDB where a key-value store can express the workload: the three tables
// as sub-databases keyed by row number (contracts by c_id, their natural
// key, which also stands for the c_id index) and every secondary index of
// the demo's classes, plus contract(product) and contract(buyer), as
// sorted-duplicate sub-databases from the key to the primary key. Default
// (durable) commits. Of the queries only "important" is expressed, as a
// cursor walk over the c_price index.
#include <lmdb.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers.h"

namespace peers {
namespace {

// Byte image of a contract as stored in the contract sub-database and read back with memcpy: three
// int32 fields (12 bytes), two uint32 row indices (20), the unused int32 (24), then price at
// offset 24, 32 bytes in all.
struct StoredContract {
  int32_t id, delivery, quantity;
  uint32_t product, buyer;
  int32_t unused;
  int64_t price;
};

// Positions in subDatabases and dbi; the enumerators must stay in the same order as the table
// below, and subCount sizes both arrays and the environment's database limit.
enum Sub : unsigned {
  buyerTable,
  buyerName,
  buyerMoney,
  productTable,
  productName,
  productPrice,
  productMaterial,
  productColor,
  productWeight,
  contractTable,
  contractDelivery,
  contractQuantity,
  contractPrice,
  contractProduct,
  contractBuyer,
  subCount
};

struct SubDatabase {
  const char* name;
  unsigned flags;
};

// Index sub-databases map one key to many primary keys, kept as sorted fixed-size integer
// duplicates; integerIndex also compares its keys as native integers, while textIndex compares
// them as bytes.
constexpr unsigned integerIndex = MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP;
constexpr unsigned textIndex = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP;

const SubDatabase subDatabases[subCount] = {
    {"buyer", MDB_INTEGERKEY},          {"buyer.b_name", textIndex},           {"buyer.b_money", integerIndex},
    {"product", MDB_INTEGERKEY},        {"product.p_name", textIndex},         {"product.p_price", integerIndex},
    {"product.p_material", textIndex},  {"product.p_color", textIndex},        {"product.p_weight", integerIndex},
    {"contract", MDB_INTEGERKEY},       {"contract.c_delivery", integerIndex}, {"contract.c_quantity", integerIndex},
    {"contract.c_price", integerIndex}, {"contract.product", integerIndex},    {"contract.buyer", integerIndex},
};

class LmdbEngine : public Engine {
 public:
  explicit LmdbEngine(const std::string& dir) : path(dir + "/lmdb") {}
  ~LmdbEngine() override { close(); }

  std::string name() const override { return "LMDB"; }

  // Starts from an empty directory each time, then opens every sub-database inside one committed
  // write transaction so the dbi handles stay usable by every later transaction.
  void create() override {
    close();
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    check(mdb_env_create(&env), "env");
    check(mdb_env_set_maxdbs(env, subCount), "maxdbs");
    check(mdb_env_set_mapsize(env, size_t{64} << 30), "mapsize");  // address space only
    check(mdb_env_open(env, path.c_str(), 0, 0644), "open");
    MDB_txn* txn = begin();
    for (unsigned i = 0; i < subCount; i++)
      check(mdb_dbi_open(txn, subDatabases[i].name, subDatabases[i].flags | MDB_CREATE, &dbi[i]), subDatabases[i].name);
    check(mdb_txn_commit(txn), "commit");
  }

  // Writes all three tables and their indices in one write transaction with a single commit. Buyer
  // values hold money in the first 4 bytes, then name, password and email, each with its
  // terminating NUL.
  void load(const Dataset& data) override {
    MDB_txn* txn = begin();
    std::vector<char> value;
    uint32_t row = 0;
    for (const BuyerRow& b : data.buyers) {
      value.assign(sizeof(int32_t), 0);
      std::memcpy(value.data(), &b.money, sizeof b.money);
      for (const std::string* s : {&b.name, &b.passwd, &b.email})
        value.insert(value.end(), s->c_str(), s->c_str() + s->size() + 1);
      // Row numbers arrive in ascending order, which is what MDB_APPEND requires for the primary
      // table.
      put(txn, buyerTable, &row, sizeof row, value.data(), value.size(), MDB_APPEND);
      put(txn, buyerName, b.name.data(), b.name.size(), &row, sizeof row);
      // Integer keys compare unsigned, so this index order matches the signed order only for
      // non-negative amounts.
      uint32_t money = static_cast<uint32_t>(b.money);
      put(txn, buyerMoney, &money, sizeof money, &row, sizeof row);
      row++;
    }
    row = 0;
    for (const ProductRow& p : data.products) {
      // Product values put weight at offset 0 and price at offset 4, then name, material and
      // colour, each NUL-terminated.
      value.assign(2 * sizeof(int32_t), 0);
      std::memcpy(value.data(), &p.weight, sizeof p.weight);
      std::memcpy(value.data() + 4, &p.price, sizeof p.price);
      for (const std::string* s : {&p.name, &p.material, &p.color})
        value.insert(value.end(), s->c_str(), s->c_str() + s->size() + 1);
      put(txn, productTable, &row, sizeof row, value.data(), value.size(), MDB_APPEND);
      put(txn, productName, p.name.data(), p.name.size(), &row, sizeof row);
      put(txn, productMaterial, p.material.data(), p.material.size(), &row, sizeof row);
      put(txn, productColor, p.color.data(), p.color.size(), &row, sizeof row);
      uint32_t price = static_cast<uint32_t>(p.price);
      put(txn, productPrice, &price, sizeof price, &row, sizeof row);
      uint32_t weight;  // positive floats order as their bit patterns
      std::memcpy(&weight, &p.weight, sizeof weight);
      put(txn, productWeight, &weight, sizeof weight, &row, sizeof row);
      row++;
    }
    // MDB_APPEND on the contract table needs the contracts in ascending c_id order; a key out of
    // order makes mdb_put fail and the load throws.
    for (const ContractRow& c : data.contracts) addContract(txn, c, MDB_APPEND);
    check(mdb_txn_commit(txn), "commit");
  }

  // Reads one contract in a read-only transaction; a missing c_id gives an Answer with no rows,
  // while any other error throws.
  Answer lookup(int32_t cId) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
    uint32_t key = static_cast<uint32_t>(cId);
    MDB_val k{sizeof key, &key}, v;
    Answer a;
    int rc = mdb_get(txn, dbi[contractTable], &k, &v);
    if (rc == 0) {
      StoredContract c;
      std::memcpy(&c, v.mv_data, sizeof c);
      a.rows = 1;
      a.sum = contractDigest(c.id, c.delivery, c.quantity, c.price);
    } else if (rc != MDB_NOTFOUND) {
      check(rc, "get");
    }
    mdb_txn_abort(txn);
    return a;
  }

  // "important" as a cursor walk: the c_price index from its highest key
  // down to the bound, each contract read by its c_id and filtered.
  std::optional<Answer> important(int64_t price, int32_t quantity) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
    MDB_cursor* cursor;
    check(mdb_cursor_open(txn, dbi[contractPrice], &cursor), "cursor");
    Answer a;
    int64_t previous = INT64_MAX;
    MDB_val k, v;
    // MDB_LAST then MDB_PREV visits every duplicate too, so prices come out from highest to
    // lowest; since keys are sorted, the first key below the bound ends the walk.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_PREV)) {
      uint64_t key;
      // c_price keys are 8 bytes wide, unlike the 4-byte keys of the other integer indices.
      std::memcpy(&key, k.mv_data, sizeof key);
      if (static_cast<int64_t>(key) < price) break;
      MDB_val row, found;
      row = v;
      // The index value is the 4-byte c_id, used unchanged as the key into the contract table.
      check(mdb_get(txn, dbi[contractTable], &row, &found), "get");
      StoredContract c;
      std::memcpy(&c, found.mv_data, sizeof c);
      if (c.quantity < quantity) continue;
      a.rows++;
      a.sum += contractDigest(c.id, c.delivery, c.quantity, c.price);
      // Stays true only while each accepted price is no higher than the one before it.
      a.ordered &= c.price <= previous;
      previous = c.price;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return a;
  }

  // One write transaction per contract, committed with the environment's default flags; no
  // MDB_APPEND here, so the c_id may land anywhere in the key order.
  void insertDurably(const ContractRow& c) override {
    MDB_txn* txn = begin();
    addContract(txn, c, 0);
    check(mdb_txn_commit(txn), "commit");
  }

 private:
  // Stores the contract under its c_id and adds five index entries, each mapping its key to that
  // c_id.
  void addContract(MDB_txn* txn, const ContractRow& c, unsigned primaryFlags) {
    StoredContract s{c.id, c.delivery, c.quantity, c.product, c.buyer, 0, c.price};
    uint32_t key = static_cast<uint32_t>(c.id);
    put(txn, contractTable, &key, sizeof key, &s, sizeof s, primaryFlags);
    uint32_t delivery = static_cast<uint32_t>(c.delivery), quantity = static_cast<uint32_t>(c.quantity);
    uint64_t price = static_cast<uint64_t>(c.price);
    put(txn, contractDelivery, &delivery, sizeof delivery, &key, sizeof key);
    put(txn, contractQuantity, &quantity, sizeof quantity, &key, sizeof key);
    put(txn, contractPrice, &price, sizeof price, &key, sizeof key);
    put(txn, contractProduct, &c.product, sizeof c.product, &key, sizeof key);
    put(txn, contractBuyer, &c.buyer, sizeof c.buyer, &key, sizeof key);
  }

  // On failure the whole transaction is aborted before the exception, so callers must not touch
  // txn after put throws.
  void put(MDB_txn* txn, Sub sub, const void* key, size_t keySize, const void* data, size_t dataSize,
           unsigned flags = 0) {
    MDB_val k{keySize, const_cast<void*>(key)};
    MDB_val v{dataSize, const_cast<void*>(data)};
    int rc = mdb_put(txn, dbi[sub], &k, &v, flags);
    if (rc != 0) {
      mdb_txn_abort(txn);
      check(rc, subDatabases[sub].name);
    }
  }

  MDB_txn* begin() {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    return txn;
  }

  // Any non-zero LMDB return code becomes a std::runtime_error carrying mdb_strerror's text.
  static void check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string("LMDB ") + what + ": " + mdb_strerror(rc));
  }

  // Safe to call twice: env is cleared after closing, and create() reopens every dbi handle.
  void close() {
    if (env != nullptr) mdb_env_close(env);
    env = nullptr;
  }

  // The only file the load's size and allocated-space figures are read from.
  std::vector<std::string> files() const override { return {path + "/data.mdb"}; }
  std::string path;
  MDB_env* env = nullptr;
  MDB_dbi dbi[subCount] = {};
};

}  // namespace

// Builds the engine without touching the disk; files appear only on create().
std::unique_ptr<Engine> makeLmdbEngine(const std::string& dir) { return std::make_unique<LmdbEngine>(dir); }

}  // namespace peers
