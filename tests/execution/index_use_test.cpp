// Index use in conditions: every term an index answers must select exactly
// the rows a scan selects. The same rows live in a table without indices
// (kPlain), with hash indices (kHash), with T-trees (kTree) and with both
// (kBoth); each query runs on all four and the answers are compared by row
// number, together with the plan saying which index answered.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/index_use_support.h"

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
    oid_t id = insertRecord(db, &T::dbDescriptor, &r);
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

  // The query's answer on every table against the scan of kPlain, and the
  // plans; `make` builds the query for a table (parameters may differ).
  using Builder = std::function<void(dbQuery&, dbTableDescriptor*, const Loaded&)>;
  void expectSameAsScan(const std::string& label, const Builder& make, const Plans* plans) {
    dbQuery qp, qh, qt, qb;
    make(qp, &kPlain::dbDescriptor, plain);
    make(qh, &kHash::dbDescriptor, hash);
    make(qt, &kTree::dbDescriptor, tree);
    make(qb, &kBoth::dbDescriptor, both);
    expectSameAsScan(label, qp, qh, qt, qb, plans);
  }

  void expectSameAsScan(const std::string& label, dbQuery& qp, dbQuery& qh, dbQuery& qt, dbQuery& qb,
                        const Plans* plans) {
    Selected p = selectWith<kPlain>(db, qp);
    Selected h = selectWith<kHash>(db, qh);
    Selected t = selectWith<kTree>(db, qt);
    Selected b = selectWith<kBoth>(db, qb);
    ASSERT_TRUE(db.errors.empty()) << label << ": " << db.errors[0];
    EXPECT_EQ(p.plan, "scan") << label;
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
    expectSameAsScan(text, [&](dbQuery& q, dbTableDescriptor*, const Loaded&) { q = text; }, &plans);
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
      // AND: the left conjunct through the index, the right one filters.
      {"i4 = 7 and i1 > 0", equality("i4")},
      {"i4 > 7 and s like 'ab%'", range("i4")},
      {"s like 'abc%' and i2 < 0", range("s")},
      {"s like 'ab_d%' and i2 < 0", range("s")},
      {"n > 100 and i4 = 7", scanned()},
      // OR chains: indexed terms one by one, the rest to the scan.
      {"i4 = 7 or i4 = 9 or i2 = 3", equality("i4") + equality("i4") + equality("i2")},
      {"i4 = 7 or i1 = -5", equality("i4") + equality("i1")},
      {"i4 in (7, 9, 7, 12)", equality("i4") + equality("i4") + equality("i4") + equality("i4")},
      {"i4 = 7 or n = 5 or i4 = 9", equality("i4") + scanned()},
      {"i4 > 5 or i4 = 2", {"scan", "T-tree on i4, T-tree on i4", "T-tree on i4, hash index on i4"}},
      {"n = 3 or i4 = 2", scanned()},
      {"(i4 = 7 and i1 > 0) or i4 = 9", scanned()},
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

}  // namespace
}  // namespace varnel::test
