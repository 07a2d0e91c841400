// Differential tests: random rows and random conditions in the part of the
// query language SQLite shares (comparisons, BETWEEN, LIKE with and without
// ESCAPE, IN lists, AND/OR/NOT, arithmetic, string functions, ORDER BY),
// run by both engines over the same data (SQLite is loaded at run time, so
// the test needs only its shared library); and random conditions along
// references and their inverses, answered by whatever plan select chooses
// and by the evaluator testing every row.
#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/index_use.h"
#include "execution/index_use_support.h"
#include "execution/select_support.h"
#include "execution/records.h"
#include "storage/engine_access.h"

namespace varnel::test {
namespace {

// The few SQLite entry points used, looked up in the shared library.
struct Sqlite {
  // Each pointer takes its type from the sqlite3.h declaration, so calls through it are
  // type-checked. A pointer stays null if its symbol is not found.
  void* lib = nullptr;
  decltype(&sqlite3_open) open = nullptr;
  decltype(&sqlite3_close) close = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_prepare_v2) prepare = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_column_int64) columnInt64 = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_errmsg) errmsg = nullptr;
  decltype(&sqlite3_bind_int64) bindInt64 = nullptr;
  decltype(&sqlite3_bind_double) bindDouble = nullptr;
  decltype(&sqlite3_bind_text) bindText = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;

  // Tries the versioned runtime name first, then the plain one. RTLD_LOCAL keeps SQLite's symbols
  // out of the global namespace.
  Sqlite() {
    for (const char* name : {"libsqlite3.so.0", "libsqlite3.so"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib != nullptr) break;
    }
    if (lib == nullptr) return;
    load(open, "sqlite3_open");
    load(close, "sqlite3_close");
    load(exec, "sqlite3_exec");
    load(prepare, "sqlite3_prepare_v2");
    load(step, "sqlite3_step");
    load(columnInt64, "sqlite3_column_int64");
    load(finalize, "sqlite3_finalize");
    load(errmsg, "sqlite3_errmsg");
    load(bindInt64, "sqlite3_bind_int64");
    load(bindDouble, "sqlite3_bind_double");
    load(bindText, "sqlite3_bind_text");
    load(reset, "sqlite3_reset");
  }
  ~Sqlite() {
    if (lib != nullptr) dlclose(lib);
  }
  // Requires the library and the last symbol looked up; the other pointers are not checked one by
  // one.
  bool ready() const { return lib != nullptr && reset != nullptr; }

  template <class F>
  void load(F& f, const char* name) {
    // A missing symbol makes `dlsym` return null, which becomes a null function pointer.
    f = reinterpret_cast<F>(dlsym(lib, name));
  }
};

// Random expressions; every text is valid in both languages.
class ConditionGenerator {
 public:
  // A fixed seed gives the same stream of conditions on every run.
  explicit ConditionGenerator(uint32_t seed) : rng(seed) {}

  std::string condition(int depth) {
    // At depth 0 only the nine leaf kinds (0..8) can be picked, so the AND/OR/NOT recursion always
    // ends. `condition(2)` nests at most two combinator levels.
    switch (pick(depth > 0 ? 12 : 9)) {
      case 0: return intExpr(1) + " " + relation() + " " + intExpr(1);
      case 1: return realExpr(1) + " " + relation() + " " + (coin() ? realExpr(1) : intExpr(0));
      case 2: return strExpr(1) + " " + relation() + " " + strExpr(1);
      case 3: return intExpr(1) + not_() + " between " + intExpr(0) + " and " + intExpr(0);
      case 4: return realExpr(0) + not_() + " between " + realLiteral() + " and " + realLiteral();
      case 5: return strExpr(0) + not_() + " between " + stringLiteral() + " and " + stringLiteral();
      case 6: return like();
      case 7: return intExpr(0) + not_() + " in " + list([this] { return intLiteral(); });
      case 8: return strExpr(0) + not_() + " in " + list([this] { return stringLiteral(); });
      case 9: return "(" + condition(depth - 1) + ") and (" + condition(depth - 1) + ")";
      case 10: return "(" + condition(depth - 1) + ") or (" + condition(depth - 1) + ")";
      default: return "not (" + condition(depth - 1) + ")";
    }
  }

  // One to three keys, each possibly descending; the same column may be picked twice.
  std::string orderBy() {
    static const char* const columns[] = {"num", "grp", "big", "val", "name", "key"};
    int n = 1 + pick(3);
    std::string text = " order by ";
    for (int i = 0; i < n; i++) {
      if (i != 0) text += ", ";
      text += columns[pick(6)];
      if (coin()) text += " desc";
    }
    return text;
  }

  // Uniform over 0..n-1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool coin() { return pick(2) == 0; }

  // Words are 0..4 characters long and may be empty. They may contain %, _ and #, so stored names
  // exercise LIKE wildcards and the escape character. Index 7 is the last real character, not the
  // terminator.
  std::string word() {
    static const char alphabet[] = "abcAB%_#";
    std::string w;
    for (int n = pick(5); n > 0; n--) w += alphabet[pick(8)];
    return w;
  }

 private:
  std::string relation() {
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    return ops[pick(6)];
  }
  std::string not_() { return pick(3) == 0 ? " not" : ""; }
  // Integer literals span -20..20; real ones span -20.5..20.5 in steps of 1, always ending in .5.
  std::string intLiteral() { return std::to_string(pick(41) - 20); }
  std::string realLiteral() { return std::to_string(pick(41) - 20) + ".5"; }
  // The alphabet holds no quote, so literals need no quoting inside.
  std::string stringLiteral() { return "'" + word() + "'"; }

  std::string intExpr(int depth) {
    static const char* const columns[] = {"num", "grp", "big", "key"};
    // At depth 0 only a column, a literal or `length(name)` can be chosen.
    switch (pick(depth > 0 ? 9 : 3)) {
      case 0: return columns[pick(4)];
      case 1: return intLiteral();
      case 2: return "length(name)";
      case 3: return "(" + intExpr(depth - 1) + " + " + intExpr(depth - 1) + ")";
      case 4: return "(" + intExpr(depth - 1) + " - " + intExpr(depth - 1) + ")";
      case 5: return "(" + intExpr(depth - 1) + " * " + intExpr(depth - 1) + ")";
      // The divisor is 3, 1 or 7. `pick(9)` is called again for the second test, and no branch
      // yields zero.
      case 6: return "(" + intExpr(depth - 1) + " / " + std::to_string(pick(9) - 4 == 0 ? 3 : pick(9) - 4 == 0 ? 1 : 7) + ")";
      case 7: return "abs(" + intExpr(depth - 1) + ")";
      default: return "(-" + std::string(columns[pick(4)]) + ")";
    }
  }

  std::string realExpr(int depth) {
    // At depth 0 only the `val` column or a literal.
    switch (pick(depth > 0 ? 6 : 2)) {
      case 0: return "val";
      case 1: return realLiteral();
      case 2: return "(" + realExpr(depth - 1) + " + " + realExpr(depth - 1) + ")";
      case 3: return "(" + realExpr(depth - 1) + " * " + intExpr(0) + ")";
      case 4: return "(" + realExpr(depth - 1) + " / 2.5)";
      default: return "abs(" + realExpr(depth - 1) + ")";
    }
  }

  std::string strExpr(int depth) {
    // At depth 0 only `name` or a literal.
    switch (pick(depth > 0 ? 5 : 2)) {
      case 0: return "name";
      case 1: return stringLiteral();
      case 2: return "(" + strExpr(depth - 1) + " || " + strExpr(depth - 1) + ")";
      case 3: return "upper(" + strExpr(depth - 1) + ")";
      default: return "lower(" + strExpr(depth - 1) + ")";
    }
  }

  std::string like() {
    // '#' escapes only where the next character exists.
    static const char patternChars[] = "abcAB%_";
    std::string p;
    bool escaped = coin();
    for (int n = pick(6); n > 0; n--) {
      // An escape is always followed by one of %, _, # or a, so '#' never ends the pattern.
      // Without ESCAPE, '#' cannot occur, since patternChars lacks it.
      if (escaped && pick(4) == 0) {
        p += '#';
        p += "%_#a"[pick(4)];
      } else {
        p += patternChars[pick(7)];
      }
    }
    // One pattern in four is matched against a string expression instead of the name column.
    std::string text = (pick(4) == 0 ? strExpr(1) : std::string("name")) + not_() + " like '" + p + "'";
    if (escaped) text += " escape '#'";
    return text;
  }

  template <class F>
  std::string list(F element) {
    // Lists hold two to five elements: one, then one to four more.
    std::string text = "(" + element();
    for (int n = 1 + pick(4); n > 0; n--) text += ", " + element();
    return text + ")";
  }

  std::mt19937 rng;
};

TEST(DifferentialTest, RandomConditionsAgreeWithSqlite) {
  Sqlite lite;
  if (!lite.ready()) GTEST_SKIP() << "SQLite shared library not found";
  sqlite3* sql = nullptr;
  // An in-memory SQLite database, separate from the two engine databases.
  ASSERT_EQ(lite.open(":memory:", &sql), SQLITE_OK);
  ASSERT_EQ(lite.exec(sql, "PRAGMA case_sensitive_like = ON;"
                           "CREATE TABLE t(num INTEGER, grp INTEGER, big INTEGER, val REAL, name TEXT, key INTEGER)",
                      nullptr, nullptr, nullptr),
            SQLITE_OK);

  OpenDatabase one(1), three(3);
  ConditionGenerator gen(20240611);
  const int rowCount = 1200;
  std::vector<std::string> names;
  // Rows hold pointers into these strings. Reserving up front means `push_back` never reallocates
  // and moves them, which could change `c_str()` for short strings.
  names.reserve(rowCount);
  std::vector<eRow> rows(rowCount);
  std::vector<oid_t> idsOne, idsThree;
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(lite.prepare(sql, "INSERT INTO t VALUES(?, ?, ?, ?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
  for (int i = 0; i < rowCount; i++) {
    names.push_back(gen.word());
    eRow& r = rows[i];
    // num is -30..30, grp 0..5, big -1000000..1000000, val -10..10 in steps of 0.5, key 0..9.
    r.num = gen.pick(61) - 30;
    r.grp = gen.pick(6);
    r.big = static_cast<int64_t>(gen.pick(2000001)) - 1000000;
    r.val = (gen.pick(41) - 20) * 0.5;
    r.name = names.back().c_str();
    r.key = gen.pick(10);
    idsOne.push_back(insertInto(*one, r));
    idsThree.push_back(insertInto(*three, r));
    // The one prepared insert is reset before each row's values are bound again.
    lite.reset(insert);
    lite.bindInt64(insert, 1, r.num);
    lite.bindInt64(insert, 2, r.grp);
    lite.bindInt64(insert, 3, r.big);
    lite.bindDouble(insert, 4, r.val);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    lite.bindText(insert, 5, r.name, -1, SQLITE_TRANSIENT);
    lite.bindInt64(insert, 6, r.key);
    ASSERT_EQ(lite.step(insert), SQLITE_DONE);
  }
  lite.finalize(insert);

  // Maps each engine's ids to the row's insertion index. SQLite gives the rows rowids 1..1200 in
  // order, so `rowid - 1` is the same index.
  std::map<oid_t, int> rowOfOne, rowOfThree;
  for (int i = 0; i < rowCount; i++) {
    rowOfOne[idsOne[i]] = i;
    rowOfThree[idsThree[i]] = i;
  }
  // `map.at` throws on an id not inserted, so a stray id fails loudly.
  auto rowsOf = [](const std::vector<oid_t>& got, std::map<oid_t, int>& map) {
    std::vector<int> out;
    for (oid_t id : got) out.push_back(map.at(id));
    return out;
  };
  // The sort-key values of the rows in order: rows equal in every key may
  // come in any order.
  auto keyValues = [&](const std::string& order, const std::vector<int>& result) {
    std::vector<std::string> out;
    for (int i : result) {
      const eRow& r = rows[i];
      char text[160];
      // Only columns named in the order text are printed; the rest print as 0 or empty. Example:
      // for " order by grp desc", a row with grp 3 gives "0|3|0|0||0".
      std::snprintf(text, sizeof text, "%d|%d|%" PRId64 "|%g|%s|%d", order.find("num") != std::string::npos ? r.num : 0,
                    order.find("grp") != std::string::npos ? r.grp : 0,
                    order.find("big") != std::string::npos ? r.big : 0,
                    order.find("val") != std::string::npos ? r.val : 0.0,
                    order.find("name") != std::string::npos ? r.name : "",
                    order.find("key") != std::string::npos ? r.key : 0);
      out.push_back(text);
    }
    return out;
  };
  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  int nonEmpty = 0;
  // Even rounds add an ORDER BY; odd rounds have none.
  for (int round = 0; round < 400; round++) {
    std::string condition = gen.condition(2);
    std::string order = round % 2 == 0 ? gen.orderBy() : "";
    std::string text = condition + order;
    // Without ORDER BY, SQLite orders by rowid, giving insertion order to compare a scan's order
    // against.
    std::string query = "SELECT rowid - 1 FROM t WHERE " + condition + (order.empty() ? " ORDER BY rowid" : order);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(lite.prepare(sql, query.c_str(), -1, &stmt, nullptr), SQLITE_OK) << query << ": " << lite.errmsg(sql);
    std::vector<int> expected;
    int rc;
    while ((rc = lite.step(stmt)) == SQLITE_ROW) expected.push_back(static_cast<int>(lite.columnInt64(stmt, 0)));
    lite.finalize(stmt);
    ASSERT_EQ(rc, SQLITE_DONE) << query;

    dbQuery q(text.c_str());
    std::vector<oid_t> idsOne;
    std::string plan;
    {
      // The cursor lives in its own block, so it is gone before the error list is read. The plan
      // is saved first.
      varnelCursor<eRow> cursor(dbCursorForReading, one.get());
      if (cursor.select(q) != 0) {
        do idsOne.push_back(cursor.getOid());
        while (cursor.next() != nullptr);
      }
      plan = cursor.getPlan();
    }
    std::vector<int> gotOne = rowsOf(idsOne, rowOfOne);
    // The streamed message reads `errors[0]` only when the assertion fails, that is, when the list
    // is not empty.
    ASSERT_TRUE(one->errors.empty()) << text << ": " << one->errors[0].message;
    dbQuery q3(text.c_str());
    std::vector<int> gotThree = rowsOf(selectIds<eRow>(*three, q3), rowOfThree);
    ASSERT_TRUE(three->errors.empty()) << text;

    if (!expected.empty()) nonEmpty++;
    // The sets of rows must always match. Order is checked separately below.
    EXPECT_EQ(sorted(gotOne), sorted(expected)) << text;
    EXPECT_EQ(sorted(gotThree), sorted(expected)) << text;
    if (order.empty()) {
      // A scan keeps the row order; indices deliver theirs.
      if (plan == "scan") {
        EXPECT_EQ(gotOne, expected) << text;
      }
    } else {
      // Rows tied on every sort key may come in any order, so the sequences of key values are
      // compared, not the row indices.
      EXPECT_EQ(keyValues(order, gotOne), keyValues(order, expected)) << text;
      EXPECT_EQ(keyValues(order, gotThree), keyValues(order, expected)) << text;
    }
  }
  // The generator must produce conditions that select something.
  EXPECT_GT(nonEmpty, 100);
  lite.close(sql);
}

// Conditions on buyers, products and contracts along references and their
// inverses: nested EXISTS over the inverse arrays, sibling EXISTS reusing
// their variable names, ANDs and ORs of them with terms on the record's own
// fields, with and without ORDER BY.
class PathConditionGenerator {
 public:
  explicit PathConditionGenerator(uint32_t seed) : rng(seed) {}

  enum Table { buyer, product, contract };

  // One to three terms joined by AND or OR, now and then parenthesised.
  std::string condition(Table table) {
    // One term plus zero to two more. Each join is OR one time in three, otherwise AND. One time
    // in four the text so far is parenthesised first.
    std::string text = term(table);
    for (int n = pick(3); n > 0; n--) {
      const char* join = pick(3) == 0 ? " or " : " and ";
      text = pick(4) == 0 ? "(" + text + ")" + join + term(table) : text + join + term(table);
    }
    return text;
  }

  std::string orderBy(Table table) {
    static const char* const keys[][3] = {{"b_money", "b_name desc", "b_money desc, b_name"},
                                          {"p_price desc", "p_name", "p_weight, p_price desc"},
                                          {"c_id", "c_price desc", "c_quantity, c_id desc"}};
    // Half the time there is no ORDER BY. Otherwise one of three key lists for the table, indexed
    // by the enum value.
    return pick(2) == 0 ? "" : std::string(" order by ") + keys[table][pick(3)];
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

 private:
  // Every term starts its EXISTS variables at i, so siblings reuse names.
  std::string term(Table table) {
    std::vector<std::string> vars;
    // `tail` builds the path and collects the EXISTS variables it used.
    std::string path = tail(table, vars);
    std::string text = path;
    // Wraps from the last variable out, so "i" is outermost. Example: vars {i, j} and path
    // "contracts[i].product.contracts[j].c_id = 5" become "exists i:(exists
    // j:(contracts[i].product.contracts[j].c_id = 5))".
    for (size_t v = vars.size(); v-- > 0;) text = "exists " + vars[v] + ":(" + text + ")";
    return text;
  }

  // A comparison reached from a record of `table`, going through arrays
  // (one EXISTS variable each, at most three) and references.
  std::string tail(Table table, std::vector<std::string>& vars) {
    // A step deeper happens two times in three.
    const bool deeper = pick(3) != 0;
    switch (table) {
      case buyer:
        // Buyers and products step into their contracts array only while fewer than three
        // variables are used. Contracts follow a reference without taking one. So after three
        // array steps the path must end at a field.
        if (deeper && vars.size() < 3) {
          const std::string step = element(vars);
          return step + tail(contract, vars);
        }
        return own(table);
      case product:
        if (deeper && vars.size() < 3) {
          const std::string step = element(vars);
          return step + tail(contract, vars);
        }
        return own(table);
      default:
        // A contract goes on through its buyer or product reference, each half the time.
        if (deeper) return pick(2) == 0 ? "buyer." + tail(buyer, vars) : "product." + tail(product, vars);
        return own(table);
    }
  }

  // "contracts[v]." with the next variable v (call it before building the
  // rest of the path, which takes the following ones).
  std::string element(std::vector<std::string>& vars) {
    static const char* const names[] = {"i", "j", "k"};
    // The variable is named by how many are already taken: i, then j, then k.
    vars.push_back(names[vars.size()]);
    return "contracts[" + vars.back() + "].";
  }

  std::string own(Table table) {
    // `n` is 0..11 and serves the weight and quantity comparisons.
    const std::string n = std::to_string(pick(12));
    switch (table) {
      case buyer: {
        // Names b0..b11 and money 0..110 in tens fall in the ranges the fixture stores.
        const std::string forms[] = {"b_name = 'b" + n + "'", "b_money = " + std::to_string(10 * pick(12)),
                                     "b_name like 'b1%'", "b_money > " + std::to_string(10 * pick(12))};
        return forms[pick(4)];
      }
      case product: {
        // Product names p0..p7, prices 100..107 and weights 0..11 match the fixture's ranges.
        const std::string forms[] = {"p_name = 'p" + std::to_string(pick(8)) + "'",
                                     "p_price = " + std::to_string(100 + pick(8)), "p_weight < " + n,
                                     "p_price > " + std::to_string(100 + pick(8))};
        return forms[pick(4)];
      }
      default: {
        // c_id 1..96 covers every inserted contract. The last form compares the same field through
        // an expression instead of directly.
        const std::string forms[] = {"c_id = " + std::to_string(1 + pick(96)), "c_price > " + std::to_string(pick(1000)),
                                     "c_quantity = " + n, "c_id + 0 = " + std::to_string(1 + pick(96))};
        return forms[pick(4)];
      }
    }
  }

  std::mt19937 rng;
};

class PathDifferentialTest : public IndexUseFixture {
 protected:
  // With a fixed seed, the file holds 16 buyers b0..b15 with money 0..110 in tens, and 12 products
  // named from p0..p7 (names may repeat) with prices 100..107 and weights 0..11.
  void SetUp() override {
    IndexUseFixture::SetUp();
    std::mt19937 rng(99);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::vector<oid_t> buyers, products;
    for (int i = 0; i < 16; i++) {
      const std::string name = "b" + std::to_string(i);
      uBuyer b;
      b.b_name = name.c_str();
      b.b_money = 10 * pick(12);
      buyers.push_back(insertRecord(engineOf(db), &uBuyer::dbDescriptor, &b));
    }
    for (int i = 0; i < 12; i++) {
      const std::string name = "p" + std::to_string(pick(8));
      uProduct p;
      p.p_name = name.c_str();
      p.p_price = 100 + pick(8);
      p.p_weight = static_cast<float>(pick(12));
      products.push_back(insertRecord(engineOf(db), &uProduct::dbDescriptor, &p));
    }
    // No null references: the evaluator would stop at them with an error.
    for (int i = 0; i < contracts; i++) {
      uContract c;
      c.c_id = i + 1;
      c.c_quantity = pick(12);
      c.c_price = pick(1000);
      // Each contract's buyer and product are drawn from the records just inserted.
      c.buyer = dbReference<uBuyer>(buyers[pick(16)]);
      c.product = dbReference<uProduct>(products[pick(12)]);
      insertRecord(engineOf(db), &uContract::dbDescriptor, &c);
    }
    db.commit();
  }

  // The plan's answer against the evaluator's: the same rows, each once, in
  // ORDER BY order when there is one; and the inverse references followed
  // stay a small multiple of those in the file (a scan follows none).
  template <class T>
  void expectSameAsEvaluator(const std::string& text, const std::function<std::string(oid_t)>& keyOf,
                             int& indexed) {
    SCOPED_TRACE(text);
    // The counter difference is bounded by 32 * 2 * 96 = 6144 inverse steps per query.
    const uint64_t before = inverseExpansionSteps();
    Selected got = selectWith<T>(db, text.c_str());
    EXPECT_LE(inverseExpansionSteps() - before, 32u * 2 * contracts);
    ASSERT_TRUE(db.errors.empty()) << db.errors[0];
    // Any plan whose text lacks "scan" counts as having used an index.
    if (got.plan.find("scan") == std::string::npos) indexed++;
    std::vector<oid_t> ids = got.ids;
    std::sort(ids.begin(), ids.end());
    // The plan's ids are sorted before comparing, since the plan may return them in any order.
    EXPECT_EQ(ids, scanWithEvaluator<T>(db, text.c_str())) << got.plan;
    const size_t order = text.find(" order by ");
    if (order == std::string::npos) return;
    // The sort keys of the rows in order equal those of the evaluator's
    // rows sorted by the same keys (rows equal in every key in any order).
    const std::string sortOnly = text.substr(order + 1);
    Selected bySort = selectWith<T>(db, sortOnly.c_str());
    std::vector<std::string> gotKeys, expectedKeys;
    for (oid_t id : got.ids) gotKeys.push_back(keyOf(id));
    for (oid_t id : bySort.ids) {
      // Keeps, in sort order, only the records the condition selected. `binary_search` needs `ids`
      // sorted, as done above.
      if (std::binary_search(ids.begin(), ids.end(), id)) expectedKeys.push_back(keyOf(id));
    }
    EXPECT_EQ(gotKeys, expectedKeys) << got.plan;
  }

  // The values of the ORDER BY fields named in `text` of record `id`.
  template <class T>
  std::function<std::string(oid_t)> keys(const std::string& text,
                                         const std::vector<std::pair<const char*, std::function<std::string(const T&)>>>& fields) {
    // `text` and `fields` are captured by value, so the returned function stays valid after this
    // call. Each call opens a reading cursor on the record.
    return [this, text, fields](oid_t id) {
      varnelCursor<T> c(dbCursorForReading, &db);
      c.positionAt(dbReference<T>(id));
      std::string out;
      for (const auto& [name, value] : fields) {
        // Each named field's value is followed by "|". Fields are matched by a substring of the
        // order text.
        if (text.find(name) != std::string::npos) out += value(*c.get()) + "|";
      }
      return out;
    };
  }

  static constexpr int contracts = 96;  // c_id 1..96
};

TEST_F(PathDifferentialTest, RandomPathConditionsAgreeWithTheEvaluator) {
  PathConditionGenerator gen(20261216);
  int indexed = 0;
  // Stops at the first failing round, so a fault is not repeated across the remaining rounds.
  for (int round = 0; round < 240 && !HasFailure(); round++) {
    // The three tables take turns, 80 rounds each.
    const auto table = static_cast<PathConditionGenerator::Table>(round % 3);
    const std::string order = gen.orderBy(table);
    const std::string text = gen.condition(table) + order;
    switch (table) {
      case PathConditionGenerator::buyer:
        expectSameAsEvaluator<uBuyer>(text, keys<uBuyer>(order, {{"b_money", [](const uBuyer& b) { return std::to_string(b.b_money); }},
                                                                  {"b_name", [](const uBuyer& b) { return std::string(b.b_name); }}}),
                                      indexed);
        break;
      case PathConditionGenerator::product:
        expectSameAsEvaluator<uProduct>(
            text,
            keys<uProduct>(order, {{"p_price", [](const uProduct& p) { return std::to_string(p.p_price); }},
                                   {"p_name", [](const uProduct& p) { return std::string(p.p_name); }},
                                   {"p_weight", [](const uProduct& p) { return std::to_string(p.p_weight); }}}),
            indexed);
        break;
      default:
        expectSameAsEvaluator<uContract>(
            text,
            keys<uContract>(order, {{"c_id", [](const uContract& c) { return std::to_string(c.c_id); }},
                                    {"c_price", [](const uContract& c) { return std::to_string(c.c_price); }},
                                    {"c_quantity", [](const uContract& c) { return std::to_string(c.c_quantity); }}}),
            indexed);
        break;
    }
  }
  // Most conditions must reach the indices, not only the scan.
  EXPECT_GT(indexed, 100);
}

}  // namespace
}  // namespace varnel::test
