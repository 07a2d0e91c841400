// Index use in conditions: every term an index answers must select exactly
// the rows a scan selects. The same rows live in a table without indices
// (kPlain), with hash indices (kHash), with T-trees (kTree) and with both
// (kBoth); each query runs on all four and the answers are compared by row
// number, together with the plan saying which index answered.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/index_use.h"
#include "execution/index_use_support.h"
#include "execution/evaluator.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"

namespace varnel::test {
namespace {

// Texts around the prefixes the LIKE cases use, bytes above 0x7F included.
const char* const words[] = {"",        "ab",   "abc",    "abcd",  "abd",  "abxd",
                             "abzd",    "abbd", "abc_x",  "ab%c",  "b",    "x",
                             "zx",      "ac",   "ab\xFE", "ab\xFF", "ab\xFF\x01",
                             "ab\xFF\xFF\xFF\xFFz", "\xFF", "\xFF\xFF", "abcx", "ab\\%d"};
constexpr int kWords = sizeof words / sizeof words[0];
constexpr int kRows = 240;

// Row i > 0 refers to an earlier row; every ninth row to none.
int refTarget(int i) { return i % 9 == 0 ? -1 : ((i * 37) % 101) % i; }

kPlain makeRow(int i) {
  kPlain r;
  r.n = i;
  r.flag = i % 3 == 0;
  r.i1 = static_cast<int8_t>((i * 7) % 61 - 30);
  r.i2 = static_cast<int16_t>((i * 13) % 401 - 200);
  r.i4 = (i * 31) % 97 - 40;
  r.i8 = (int64_t{(i * 5) % 23} - 11) * 1000000007LL * 1000;
  // Both zeros: an equality with 0 must find -0.0 as the evaluator does.
  r.f4 = i % 11 == 0 ? -0.0f : static_cast<float>((i * 5) % 17 - 8) * 0.25f;
  r.r8 = i % 13 == 0 ? -0.0 : ((i * 3) % 19 - 9) * 0.5;
  r.s = words[(i * 7) % kWords];
  r.raw[0] = static_cast<char>(i % 4);
  r.raw[1] = static_cast<char>(i % 3);
  r.raw[3] = static_cast<char>(i % 2);
  return r;
}

// Rows of one table: ids by row number and back.
struct Loaded {
  std::vector<oid_t> ids;
  std::map<oid_t, int> rowOf;
  std::vector<int> rows(const std::vector<oid_t>& selected) const {
    std::vector<int> out;
    for (oid_t id : selected) out.push_back(rowOf.at(id));
    return out;
  }
};

template <class T>
Loaded load(dbDatabase& db) {
  Loaded l;
  for (int i = 0; i < kRows; i++) {
    kPlain p = makeRow(i);
    T r;
    r.n = p.n;
    r.flag = p.flag;
    r.i1 = p.i1;
    r.i2 = p.i2;
    r.i4 = p.i4;
    r.i8 = p.i8;
    r.f4 = p.f4;
    r.r8 = p.r8;
    r.s = p.s;
    std::memcpy(r.raw, p.raw, sizeof r.raw);
    if (i > 0 && refTarget(i) >= 0) r.ref = dbReference<T>(l.ids[refTarget(i)]);
    oid_t id = insertRecord(engineOf(db), &T::dbDescriptor, &r);
    l.ids.push_back(id);
    l.rowOf[id] = i;
  }
  return l;
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Expected plans on the hash, tree and both tables.
struct Plans {
  std::string hash, tree, both;
};

Plans equality(const std::string& f) { return {"hash index on " + f, "T-tree on " + f, "hash index on " + f}; }
Plans range(const std::string& f) { return {"scan", "T-tree on " + f, "T-tree on " + f}; }
Plans scanned() { return {"scan", "scan", "scan"}; }
Plans operator+(const Plans& a, const Plans& b) {
  return {a.hash + ", " + b.hash, a.tree + ", " + b.tree, a.both + ", " + b.both};
}

class IndexUseTest : public IndexUseFixture {
 protected:
  void SetUp() override {
    IndexUseFixture::SetUp();
    plain = load<kPlain>(db);
    hash = load<kHash>(db);
    tree = load<kTree>(db);
    both = load<kBoth>(db);
  }

  // The answers of the four tables' queries against the scan of kPlain,
  // and, when given, the plans.
  void expectSameAsScan(const std::string& label, dbQuery& qp, dbQuery& qh, dbQuery& qt, dbQuery& qb,
                        const Plans* plans) {
    Selected p = selectWith<kPlain>(db, qp);
    Selected h = selectWith<kHash>(db, qh);
    Selected t = selectWith<kTree>(db, qt);
    Selected b = selectWith<kBoth>(db, qb);
    ASSERT_TRUE(db.errors.empty()) << label << ": " << db.errors[0];
    EXPECT_EQ(p.plan.substr(0, 4), "scan") << label;
    std::vector<int> expected = sorted(plain.rows(p.ids));
    // Duplicates would show up here: the lists are compared with them.
    EXPECT_EQ(sorted(hash.rows(h.ids)), expected) << label << " (hash)";
    EXPECT_EQ(sorted(tree.rows(t.ids)), expected) << label << " (tree)";
    EXPECT_EQ(sorted(both.rows(b.ids)), expected) << label << " (both)";
    if (plans != nullptr) {
      EXPECT_EQ(h.plan, plans->hash) << label;
      EXPECT_EQ(t.plan, plans->tree) << label;
      EXPECT_EQ(b.plan, plans->both) << label;
    }
  }

  void expectSameAsScan(const char* text, const Plans& plans) {
    dbQuery qp(text), qh(text), qt(text), qb(text);
    expectSameAsScan(text, qp, qh, qt, qb, &plans);
  }

  Loaded plain, hash, tree, both;
};

TEST_F(IndexUseTest, ComparisonsWithLiteralsAgreeWithTheScan) {
  struct Case {
    const char* text;
    Plans plans;
  };
  const Case cases[] = {
      {"i4 = 7", equality("i4")},
      {"i4 = 1000", equality("i4")},
      {"i4 > 7", range("i4")},
      {"i4 >= 7", range("i4")},
      {"i4 < -3", range("i4")},
      {"i4 <= -3", range("i4")},
      {"7 < i4", range("i4")},
      {"i4 between -3 and 9", range("i4")},
      {"i4 between 9 and -3", range("i4")},
      // Equal bounds are an equality: the hash index answers.
      {"i4 between 7 and 7", equality("i4")},
      {"i4 <> 7", scanned()},
      // Beyond the field's width a key would be truncated: the scan answers.
      {"i4 = 4294967303", scanned()},
      {"i1 > 300", scanned()},
      {"i1 = -5", equality("i1")},
      {"i1 >= 20", range("i1")},
      {"i2 <= -100", range("i2")},
      {"i2 between -50 and 50", range("i2")},
      {"i8 = -5000000035000", equality("i8")},
      {"i8 > 0", range("i8")},
      {"f4 = 1.5", equality("f4")},
      {"f4 > 0.25", range("f4")},
      {"f4 between -1 and 1", range("f4")},
      // 0.1 has no exact float: the widened stored value never equals it.
      {"f4 = 0.1", scanned()},
      {"f4 <= 0.1", scanned()},
      // The hash compares bytes and would miss -0.0.
      {"f4 = 0", {"scan", "T-tree on f4", "T-tree on f4"}},
      {"r8 = 0", {"scan", "T-tree on r8", "T-tree on r8"}},
      {"r8 = 2.5", equality("r8")},
      {"r8 < -1", range("r8")},
      {"flag = true", equality("flag")},
      {"flag = false", equality("flag")},
      {"s = 'abc'", equality("s")},
      {"s = ''", equality("s")},
      {"s > 'abc'", range("s")},
      {"s between 'ab' and 'abd'", range("s")},
      {"s between 'abd' and 'abd'", equality("s")},
      {"s like 'abc'", equality("s")},
      {"s like ''", equality("s")},
      {"s like 'abc%'", range("s")},
      {"s like 'ab_d%'", range("s")},
      {"s like 'ab%c'", range("s")},
      {"s like 'ab\\%%' escape '\\'", range("s")},
      {"s like 'ab\xFF%'", range("s")},
      {"s like 'ab\xFF_%'", range("s")},
      {"s like '\xFF%'", range("s")},
      {"s like '\xFF\xFF%'", range("s")},
      {"s like '%'", range("s")},
      {"s like '%x'", scanned()},
      {"s like '_'", scanned()},
      {"s like '_b%'", scanned()},
      {"ref = null", scanned()},
      {"n = 5", scanned()},
      // A right operand computed per record is not a constant.
      {"i4 = i1", scanned()},
      {"i4 = 3 + 4", scanned()},
      // AND: the conjunct whose index finds fewest rows (the first of
      // equals), the others filter.
      {"i4 = 7 and i1 > 0", equality("i4")},
      {"i4 > 7 and s like 'ab%'", range("i4")},
      {"s like 'ab%' and i4 > 7", range("i4")},
      {"s like 'abc%' and i2 < 0", range("s")},
      {"s like 'ab_d%' and i2 < 0", range("s")},
      {"n > 100 and i4 = 7", equality("i4")},
      {"n > 100 and i1 > 0 and i4 = 7", equality("i4")},
      {"i4 > -100 and (i2 < 0 and i4 = 7)", {"hash index on i4", "T-tree on i4", "hash index on i4"}},
      // OR chains: indexed terms one by one, the rest to the scan.
      {"i4 = 7 or i4 = 9 or i2 = 3", equality("i4") + equality("i4") + equality("i2")},
      {"i4 = 7 or i1 = -5", equality("i4") + equality("i1")},
      {"i4 in (7, 9, 7, 12)", equality("i4") + equality("i4") + equality("i4") + equality("i4")},
      {"i4 = 7 or n = 5 or i4 = 9", equality("i4") + scanned()},
      {"i4 > 5 or i4 = 2", {"scan", "T-tree on i4, T-tree on i4", "T-tree on i4, hash index on i4"}},
      {"n = 3 or i4 = 2", scanned()},
      // A conjunction in the chain is answered like a whole condition.
      {"(i4 = 7 and i1 > 0) or i4 = 9", equality("i4") + equality("i4")},
      {"i4 = 9 or (n > 10 and i2 = 3)", equality("i4") + equality("i2")},
      {"(n > 10 and i1 = 3) or n = 5", equality("i1") + scanned()},
  };
  for (const Case& c : cases) expectSameAsScan(c.text, c.plans);
}

TEST_F(IndexUseTest, ParametersOfEveryKind) {
  struct Values {
    bool b = true;
    int8_t i1 = -5;
    int16_t i2 = -101;
    int32_t lo = -3, hi = 9;
    int64_t i8 = 0;
    float f4 = 1.5f;
    double r8 = 2.5;
    char s[16] = "abd";
    char pattern[16] = "ab_d%";
    const char* sp = "abcd";
    char raw[4] = {1, 1, 0, 1};
    int refRow = refTarget(100);
  } v;
  // The reference differs per table: each query binds its own table's id.
  oid_t refs[4];
  const Loaded* tables[4] = {&plain, &hash, &tree, &both};
  dbTableDescriptor* descriptors[4] = {&kPlain::dbDescriptor, &kHash::dbDescriptor, &kTree::dbDescriptor,
                                       &kBoth::dbDescriptor};
  auto setRefs = [&] {
    for (int t = 0; t < 4; t++) refs[t] = tables[t]->ids[v.refRow];
  };
  setRefs();
  using Make = std::function<void(dbQuery&, int table)>;
  struct Case {
    const char* label;
    Make make;
    const char* plan;  // on kBoth
  };
  const Case cases[] = {
      {"bool", [&](dbQuery& q, int) { (q = "flag =").add(v.b); }, "hash index on flag"},
      {"int1", [&](dbQuery& q, int) { (q = "i1 =").add(v.i1); }, "hash index on i1"},
      {"int2", [&](dbQuery& q, int) { (q = "i2 >=").add(v.i2); }, "T-tree on i2"},
      {"int4", [&](dbQuery& q, int) { (q = "i4 between").add(v.lo).add("and").add(v.hi); }, "T-tree on i4"},
      {"int8", [&](dbQuery& q, int) { (q = "i8 <").add(v.i8); }, "T-tree on i8"},
      {"float", [&](dbQuery& q, int) { (q = "f4 =").add(v.f4); }, "hash index on f4"},
      {"double", [&](dbQuery& q, int) { (q = "r8 >").add(v.r8); }, "T-tree on r8"},
      {"string", [&](dbQuery& q, int) { (q = "s =").add(v.s); }, "hash index on s"},
      {"pattern", [&](dbQuery& q, int) { (q = "s like").add(v.pattern); }, "T-tree on s"},
      {"string pointer", [&](dbQuery& q, int) { (q = "s =").add(&v.sp); }, "hash index on s"},
      {"bytes", [&](dbQuery& q, int) { (q = "raw =").addBytes(v.raw); }, "hash index on raw"},
      {"reference", [&](dbQuery& q, int t) { (q = "ref =").addReference(refs[t], descriptors[t]); },
       "hash index on ref"},
  };
  // Built and compiled once, run twice: the second run must read the new
  // values.
  std::vector<std::unique_ptr<dbQuery>> queries;
  for (const Case& c : cases) {
    for (int t = 0; t < 4; t++) {
      queries.push_back(std::make_unique<dbQuery>());
      c.make(*queries.back(), t);
    }
  }
  auto runAll = [&](const char* run) {
    for (size_t i = 0; i < std::size(cases); i++) {
      std::string label = std::string(cases[i].label) + run;
      expectSameAsScan(label, *queries[4 * i], *queries[4 * i + 1], *queries[4 * i + 2], *queries[4 * i + 3],
                       nullptr);
      EXPECT_EQ(selectWith<kBoth>(db, *queries[4 * i + 3]).plan, cases[i].plan) << label;
      EXPECT_FALSE(selectWith<kPlain>(db, *queries[4 * i]).ids.empty()) << label;
    }
  };
  runAll(" (first values)");
  v.b = false;
  v.i1 = 0;
  v.i2 = 150;
  v.lo = 20;
  v.hi = 25;
  v.i8 = -1000000007000;
  v.f4 = -2.0f;
  v.r8 = -4;
  std::strcpy(v.s, "ab\xFF");
  std::strcpy(v.pattern, "abc%");
  v.sp = "x";
  v.raw[0] = 3;
  v.raw[1] = 0;
  v.refRow = refTarget(200);
  setRefs();
  runAll(" (second values)");
}

// Sort-key values of rows, for order checks that allow any order among
// equal keys.
std::vector<std::string> keyValues(const std::vector<int>& rows, const std::function<std::string(const kPlain&)>& key) {
  std::vector<std::string> out;
  for (int r : rows) out.push_back(key(makeRow(r)));
  return out;
}

std::string intKey(int64_t v) {
  // Fixed width and offset, so byte order is numeric order.
  char text[32];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(v) ^ (1ull << 63));
  return text;
}

TEST_F(IndexUseTest, OrderByTheIndexedFieldIsNotSortedAgain) {
  struct Case {
    const char* text;
    const char* plan;  // on kBoth
    std::function<std::string(const kPlain&)> key;
    bool descending;
  };
  auto byI4 = [](const kPlain& r) { return intKey(r.i4); };
  auto byI2 = [](const kPlain& r) { return intKey(r.i2); };
  auto byS = [](const kPlain& r) { return std::string(r.s); };
  const Case cases[] = {
      {"i4 > 3 order by i4", "T-tree on i4", byI4, false},
      {"i4 > 3 order by i4 desc", "T-tree on i4", byI4, true},
      {"i4 between -10 and 10 and i1 < 0 order by i4 desc", "T-tree on i4", byI4, true},
      {"s like 'ab%' order by s desc", "T-tree on s", byS, true},
      {"s like 'ab_d%' order by s", "T-tree on s", byS, false},
      {"i4 = 7 order by i4 desc", "hash index on i4", byI4, true},
      // Another key, an OR or a second key: sorted.
      {"i4 > 3 order by i2", "T-tree on i4, sorted", byI2, false},
      {"i4 = 7 or i4 = -9 or i4 = 20 order by i4", "hash index on i4, hash index on i4, hash index on i4, sorted",
       byI4, false},
      {"i4 = 7 or i4 = -9 or i4 = 20 order by i4 desc",
       "hash index on i4, hash index on i4, hash index on i4, sorted", byI4, true},
      {"i4 > 3 order by i4, i2", "T-tree on i4, sorted", byI4, false},
      // The scan of an unindexed condition, then the ordered walk.
      {"n < 50 order by i4 desc", "T-tree walk on i4", byI4, true},
      {"n < 50 order by n", "scan, sorted", [](const kPlain& r) { return intKey(r.n); }, false},
  };
  for (const Case& c : cases) {
    dbQuery qp(c.text), qh(c.text), qt(c.text), qb(c.text);
    Selected p = selectWith<kPlain>(db, qp);
    std::vector<int> expected = plain.rows(p.ids);
    Selected b = selectWith<kBoth>(db, qb);
    EXPECT_EQ(b.plan, c.plan) << c.text;
    for (const auto& [got, table] : {std::pair{b, &both}, std::pair{selectWith<kTree>(db, qt), &tree},
                                     std::pair{selectWith<kHash>(db, qh), &hash}}) {
      std::vector<int> rows = table->rows(got.ids);
      EXPECT_EQ(sorted(rows), sorted(expected)) << c.text;
      std::vector<std::string> keys = keyValues(rows, c.key);
      std::vector<std::string> ordered = keys;
      std::sort(ordered.begin(), ordered.end());
      if (c.descending) std::reverse(ordered.begin(), ordered.end());
      EXPECT_EQ(keys, ordered) << c.text;
      // The scan's order by the same key, for the plain table too.
      EXPECT_EQ(keyValues(expected, c.key), ordered) << c.text;
    }
  }
}

TEST_F(IndexUseTest, RowLimitStopsTheIndexSearch) {
  struct Case {
    const char* text;
    uint32_t limit;
    const char* plan;
  };
  const Case cases[] = {
      {"i4 >= 0", 3, "T-tree on i4"},
      {"flag = true", 3, "hash index on flag"},
      {"flag = true and i1 > 0", 2, "hash index on flag"},
      {"s like 'ab%'", 4, "T-tree on s"},
      {"i4 = 7 or i4 = 9 or i4 = 12", 3, "hash index on i4, hash index on i4"},
      {"i4 = 7 or i4 = 9", 1, "hash index on i4"},
  };
  for (const Case& c : cases) {
    Selected all = selectWith<kBoth>(db, c.text);
    Selected limited = selectWith<kBoth>(db, c.text, c.limit);
    ASSERT_GT(all.ids.size(), c.limit) << c.text;
    EXPECT_EQ(limited.plan, c.plan) << c.text;
    // The first rows the index delivers, not any rows.
    EXPECT_EQ(limited.ids, std::vector<oid_t>(all.ids.begin(), all.ids.begin() + c.limit)) << c.text;
  }
}

TEST_F(IndexUseTest, RandomConditionsAgreeWithTheScan) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* const ops[] = {"=", "<>", ">", ">=", "<", "<="};
  const char* const patterns[] = {"abc%", "ab_d%", "%x",  "%",  "_",   "ab%",   "ab\xFF%", "\xFF%",
                                  "a%c",  "abc",   "",    "ab%d", "x%", "zx", "abcx%", "ab\\\\%%' escape '\\"};
  auto value = [&](const char* field) -> std::string {
    kPlain r = makeRow(pick(kRows));
    std::string f = field;
    if (pick(8) == 0) return std::to_string(pick(200) - 100);
    if (f == "i1") return std::to_string(r.i1);
    if (f == "i2") return std::to_string(r.i2);
    if (f == "i4") return std::to_string(r.i4);
    if (f == "i8") return std::to_string(r.i8);
    if (f == "n") return std::to_string(r.n);
    char text[32];
    std::snprintf(text, sizeof text, "%g", f == "f4" ? static_cast<double>(r.f4) : r.r8);
    return text;
  };
  auto word = [&] { return std::string("'") + words[pick(kWords)] + "'"; };
  std::function<std::string(int)> condition = [&](int depth) -> std::string {
    if (depth > 0 && pick(3) != 0) {
      std::string l = condition(depth - 1), r = condition(depth - 1);
      return pick(2) == 0 ? l + " and " + r : l + " or " + r;
    }
    switch (pick(7)) {
      case 0:
      case 1: {
        const char* fields[] = {"i1", "i2", "i4", "i8", "f4", "r8", "n"};
        const char* f = fields[pick(7)];
        return std::string(f) + " " + ops[pick(6)] + " " + value(f);
      }
      case 2: {
        const char* fields[] = {"i2", "i4", "r8", "f4"};
        const char* f = fields[pick(4)];
        std::string a = value(f), b = value(f);
        return std::string(f) + " between " + a + " and " + b;
      }
      case 3:
        return std::string("s ") + ops[pick(6)] + " " + word();
      case 4:
        return "s between " + word() + " and " + word();
      case 5:
        return std::string("s like '") + patterns[pick(std::size(patterns))] + "'";
      default:
        return pick(2) == 0 ? "flag = true" : "(i4 = " + value("i4") + " or i2 = " + value("i2") + ")";
    }
  };
  const char* const orders[] = {"", "", " order by i4", " order by s desc", " order by i2 desc", " order by n"};
  int nonEmpty = 0;
  for (int round = 0; round < 300; round++) {
    std::string text = condition(2) + orders[pick(std::size(orders))];
    dbQuery qp(text.c_str()), qh(text.c_str()), qt(text.c_str()), qb(text.c_str());
    Selected p = selectWith<kPlain>(db, qp);
    ASSERT_TRUE(db.errors.empty()) << text << ": " << db.errors[0];
    if (!p.ids.empty()) nonEmpty++;
    expectSameAsScan(text, qp, qh, qt, qb, nullptr);
    if (HasFailure()) break;
  }
  EXPECT_GT(nonEmpty, 100);
}

// Buyers, products and contracts as the demo describes them, and orders
// whose references have indices but no inverses.
class PathTest : public IndexUseFixture {
 protected:
  void SetUp() override {
    IndexUseFixture::SetUp();
    const char* names[] = {"anna", "bert", "carl", "dora", "emil", "anna", "fritz", "gerd", "hans", "ilse", "jan", "karl"};
    for (int i = 0; i < 12; i++) {
      uBuyer b;
      b.b_name = names[i];
      b.b_money = i * 10;
      buyers.push_back(insertRecord(engineOf(db), &uBuyer::dbDescriptor, &b));
    }
    for (int i = 0; i < 10; i++) {
      char name[8];
      std::snprintf(name, sizeof name, "p%02d", i);
      uProduct p;
      p.p_name = name;
      p.p_price = i * 7;
      p.p_weight = static_cast<float>(i) * 0.5f;
      products.push_back(insertRecord(engineOf(db), &uProduct::dbDescriptor, &p));
    }
    for (int i = 0; i < 150; i++) {
      uContract c;
      c.c_id = i + 1;
      c.c_delivery.stamp = 1000 + (i * 13) % 50;
      c.c_quantity = i % 17;
      c.c_price = (i * 37) % 1000;
      // No null references: the scan would stop at them with an error.
      c.buyer = dbReference<uBuyer>(buyers[(i * 7) % 12]);
      c.product = dbReference<uProduct>(products[(i * 3) % 10]);
      insertRecord(engineOf(db), &uContract::dbDescriptor, &c);
    }
    for (int i = 0; i < 60; i++) {
      uOrder o;
      o.o_qty = i;
      o.who = dbReference<uBuyer>(buyers[i % 12]);
      o.what = dbReference<uProduct>(products[(i * 7) % 10]);
      insertRecord(engineOf(db), &uOrder::dbDescriptor, &o);
    }
  }

  template <class T>
  void expectAnswer(const char* text, const char* plan) {
    Selected got = selectWith<T>(db, text);
    std::vector<oid_t> expected = scanWithEvaluator<T>(db, text);
    EXPECT_FALSE(expected.empty()) << text;
    EXPECT_EQ(got.plan, plan) << text;
    // Sorted with duplicates kept: each record must come once.
    std::vector<oid_t> ids = got.ids;
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << text;
  }

  std::vector<oid_t> buyers, products;
};

TEST_F(PathTest, InverseReferencesLeadBackToTheQueriedTable) {
  // Two buyers share the name: the contracts of both, each once.
  expectAnswer<uContract>("buyer.b_name = 'anna'", "hash index on b_name via inverse references");
  expectAnswer<uContract>("buyer.b_name like 'an%'", "T-tree on b_name via inverse references");
  expectAnswer<uContract>("buyer.b_name = 'anna' and c_quantity > 5", "hash index on b_name via inverse references");
  expectAnswer<uContract>("buyer.b_money = 30 or buyer.b_name = 'karl'",
                          "hash index on b_money via inverse references, hash index on b_name via inverse references");
  expectAnswer<uContract>("product.p_weight between 1 and 2", "T-tree on p_weight via inverse references");
  // The LIKE tests candidates of the product table, not contracts.
  expectAnswer<uContract>("product.p_name like 'p_1%'", "T-tree on p_name via inverse references");
  expectAnswer<uContract>("product.p_price > 20", "scan");
  // Through an array of references, one EXISTS per array on the path.
  expectAnswer<uBuyer>("exists i: (contracts[i].c_id = 17)", "hash index on c_id via inverse references");
  expectAnswer<uBuyer>("exists i: (contracts[i].c_price > 900)", "T-tree on c_price via inverse references");
  expectAnswer<uProduct>("exists i: (contracts[i].buyer.b_name = 'anna')", "hash index on b_name via inverse references");
  expectAnswer<uProduct>("exists i: (contracts[i].buyer.b_name = 'anna') and p_price > 10",
                         "hash index on b_name via inverse references");
  // Sorted: the order is the referenced table's.
  expectAnswer<uContract>("buyer.b_name like 'an%' order by c_price", "T-tree on b_name via inverse references, sorted");
  Selected limited = selectWith<uContract>(db, "buyer.b_name = 'anna'", 2);
  EXPECT_EQ(limited.ids.size(), 2u);
  EXPECT_NE(limited.ids[0], limited.ids[1]);
}

TEST_F(PathTest, IndexedReferenceFieldLeadsBackToTheQueriedTable) {
  expectAnswer<uOrder>("who.b_name = 'anna'", "hash index on b_name via hash index on who");
  expectAnswer<uOrder>("who.b_name like 'an%' and o_qty > 10", "T-tree on b_name via hash index on who");
  expectAnswer<uOrder>("what.p_name like 'p_1%'", "T-tree on p_name via T-tree on what");
  expectAnswer<uOrder>("what.p_weight < 2", "T-tree on p_weight via T-tree on what");
  // Found in p_weight order, which is not the order of the reference: the
  // selection is sorted by the reference (its id).
  expectAnswer<uOrder>("what.p_weight < 3 order by what", "T-tree on p_weight via T-tree on what, sorted");
  oid_t previous = 0;
  for (oid_t id : selectWith<uOrder>(db, "what.p_weight < 3 order by what").ids) {
    varnelCursor<uOrder> o(dbCursorForReading, &db);
    o.positionAt(dbReference<uOrder>(id));
    EXPECT_GE(o->what.getOid(), previous);
    previous = o->what.getOid();
  }
  Selected limited = selectWith<uOrder>(db, "what.p_weight < 3", 4);
  EXPECT_EQ(limited.ids.size(), 4u);
}

TEST_F(PathTest, ComponentOfAStructure) {
  expectAnswer<uContract>("c_delivery.stamp = 1013", "hash index on c_delivery.stamp");
  expectAnswer<uContract>("c_delivery.stamp between 1010 and 1020 order by c_delivery.stamp desc",
                          "T-tree on c_delivery.stamp");
  Selected got = selectWith<uContract>(db, "c_delivery.stamp between 1010 and 1020 order by c_delivery.stamp desc");
  int32_t previous = INT32_MAX;
  for (oid_t id : got.ids) {
    varnelCursor<uContract> c(dbCursorForReading, &db);
    c.positionAt(dbReference<uContract>(id));
    EXPECT_LE(c->c_delivery.stamp, previous);
    previous = c->c_delivery.stamp;
  }
}

}  // namespace
}  // namespace varnel::test

namespace varnel::test {
namespace {

// Products, buyers and many contracts each: nested and sibling EXISTS
// through the inverse arrays reach the same records many times over.
class ExpansionTest : public IndexUseFixture {
 protected:
  void SetUp() override {
    IndexUseFixture::SetUp();
    std::vector<oid_t> buyers, products;
    for (int i = 0; i < 40; i++) {
      const std::string name = "b" + std::to_string(i);
      uBuyer b;
      b.b_name = name.c_str();
      buyers.push_back(insertRecord(engineOf(db), &uBuyer::dbDescriptor, &b));
    }
    for (int i = 0; i < 16; i++) {
      const std::string name = "p" + std::to_string(i % 8);  // two products per name
      uProduct p;
      p.p_name = name.c_str();
      p.p_price = 100 + i;
      products.push_back(insertRecord(engineOf(db), &uProduct::dbDescriptor, &p));
    }
    for (int i = 0; i < 3200; i++) {
      uContract c;
      c.c_id = i + 1;
      c.buyer = dbReference<uBuyer>(buyers[(i * 7) % 40]);
      c.product = dbReference<uProduct>(products[(i * 5 + i / 16) % 16]);
      insertRecord(engineOf(db), &uContract::dbDescriptor, &c);
    }
    db.commit();
  }
};

// Each query's answer is the scan's, and the inverse references it follows
// stay within a few times the number of references in the file (the old
// walk followed millions for the first query).
TEST_F(ExpansionTest, NestedAndSiblingExistsFollowEachReferenceAFewTimesAtMost) {
  const char* const queries[] = {
      "exists i:(exists j:(exists k:(contracts[i].buyer.contracts[j].product.contracts[k].product.p_name = 'p3'))) "
      "and exists i:(contracts[i].c_id = 25) order by p_price desc",
      "exists i:(exists j:(exists k:(contracts[i].buyer.contracts[j].product.contracts[k].product.p_name = 'p3')))",
      "exists i:(exists j:(contracts[i].buyer.contracts[j].product.p_name = 'p5')) and "
      "exists i:(exists j:(contracts[i].buyer.contracts[j].c_id = 7))",
      "exists i:(exists j:(contracts[i].buyer.contracts[j].c_id = 7)) or "
      "exists i:(exists j:(contracts[i].buyer.contracts[j].product.p_name = 'p6'))",
      "exists i:(contracts[i].c_id = 25) and exists j:(contracts[j].buyer.b_name = 'b3')",
  };
  const uint64_t references = 2 * 3200;
  for (const char* text : queries) {
    SCOPED_TRACE(text);
    dbQuery q(text);
    const uint64_t before = inverseExpansionSteps();
    Selected got = selectWith<uProduct>(db, q);
    const uint64_t steps = inverseExpansionSteps() - before;
    EXPECT_NE(got.plan.find("via inverse references"), std::string::npos) << got.plan;
    EXPECT_LE(steps, 4 * references);
    ASSERT_TRUE(db.errors.empty()) << db.errors[0];
    std::vector<oid_t> expected;
    {
      dbQuery sq(text);
      ASSERT_TRUE(dbCompiler::forThread(db).ensureCompiled(&uProduct::dbDescriptor, sq));
      varnelCursor<uProduct> all(dbCursorForReading, &db);
      ASSERT_NE(all.select(), 0u);
      const auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(uProduct::dbDescriptor.tableId));
      do {
        if (evaluateCondition(engineOf(db), sq.condition, all.getOid(), def, nullptr)) expected.push_back(all.getOid());
      } while (all.next() != nullptr);
    }
    std::vector<oid_t> ids = got.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected);
  }
}

}  // namespace
}  // namespace varnel::test

namespace varnel::test {
namespace {

// Contract i (from 0) has c_id i + 1, buyer b((7i) mod 40) and product
// (5i + i / 16) mod 16; c_id 25 belongs to product 9 ("p1", price 109).
// Of a conjunction, the conjunct whose index finds the fewest records
// answers, the others filter; equal counts keep the first conjunct.
TEST_F(ExpansionTest, ConjunctionIsAnsweredByItsMostSelectiveIndex) {
  const char* const deep =
      "exists i:(exists j:(exists k:(contracts[i].buyer.contracts[j].product.contracts[k].product.p_name = 'p3')))";
  const std::string deepFirst = std::string(deep) + " and exists i:(contracts[i].c_id = 25) order by p_price desc";
  const std::string deepLast = "exists i:(contracts[i].c_id = 25) and " + std::string(deep);
  struct Case {
    std::string text;
    const char* plan;
  };
  const Case cases[] = {
      {deepFirst, "hash index on c_id via inverse references, sorted"},
      {deepLast, "hash index on c_id via inverse references"},
      // The first conjunct has no index: the second answers.
      {"p_price > 100 and exists i:(contracts[i].c_id = 25)", "hash index on c_id via inverse references"},
      {"p_name = 'p1' and exists i:(contracts[i].c_id = 25)", "hash index on c_id via inverse references"},
      {"exists i:(contracts[i].buyer.b_name = 'b8') and p_name like 'p%' and exists i:(contracts[i].c_id = 25)",
       "hash index on c_id via inverse references"},
      {"(p_name like 'p%' and exists i:(contracts[i].c_id = 25)) and p_price >= 0 order by p_name",
       "hash index on c_id via inverse references, sorted"},
      // One record each: the first keeps its place, in key order unsorted.
      {"p_price = 109 and exists i:(contracts[i].c_id = 25) order by p_price", "hash index on p_price"},
      {"p_name = 'p1' and p_price = 109", "hash index on p_price"},
      {"p_price = 109 and p_name = 'p1'", "hash index on p_price"},
      // In an OR chain, each conjunction through its own best index.
      {"(p_name = 'p3' and exists i:(contracts[i].c_id = 25)) or p_price = 100",
       "hash index on c_id via inverse references, hash index on p_price"},
      {"p_price = 100 or (" + std::string(deep) + " and exists i:(contracts[i].c_id = 25)) order by p_price desc",
       "hash index on p_price, hash index on c_id via inverse references, sorted"},
      // Nothing found by one conjunct: nothing at all.
      {"p_name = 'p2' and exists i:(contracts[i].c_id = 99999)", "hash index on c_id via inverse references"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Selected got = selectWith<uProduct>(db, c.text.c_str());
    ASSERT_TRUE(db.errors.empty()) << db.errors[0];
    EXPECT_EQ(got.plan, c.plan);
    std::vector<oid_t> expected = scanWithEvaluator<uProduct>(db, c.text.c_str());
    std::vector<oid_t> ids = got.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected);
    // Ordered answers come in the order of the ORDER BY key.
    std::vector<oid_t> keyOrder = got.ids;
    const bool byName = c.text.find("order by p_name") != std::string::npos;
    const bool byPriceDesc = c.text.find("order by p_price desc") != std::string::npos;
    auto product = [&](oid_t id) {
      varnelCursor<uProduct> p(dbCursorForReading, &db);
      p.positionAt(dbReference<uProduct>(id));
      return std::make_pair(std::string(p->p_name), p->p_price);
    };
    for (size_t k = 1; k < got.ids.size(); k++) {
      if (byName) {
        EXPECT_LE(product(got.ids[k - 1]).first, product(got.ids[k]).first);
      }
      if (byPriceDesc) {
        EXPECT_GE(product(got.ids[k - 1]).second, product(got.ids[k]).second);
      }
    }
  }
}

}  // namespace
}  // namespace varnel::test
