// The specialised scan conditions against the general evaluator: random
// arithmetic and comparisons over every numeric field kind, constants and
// parameters, with extreme values where wrapping and NaN decide the answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "execution/fast_condition.h"
#include "execution/select.h"
#include "execution/select_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {
namespace {

class FastConditionTest : public ::testing::Test {
 protected:
  OpenDatabase db;
  std::vector<oid_t> ids;
  int64_t p8 = std::numeric_limits<int64_t>::min();
  int32_t p4 = -7;
  double pr = 0.5;
  bool pb = true;

  void SetUp() override {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t extremes[] = {0, 1, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                1LL << 40, -(1LL << 33)};
    const double reals[] = {0.0, -0.0, 1.5, -2.25, inf, -inf, nan, 1e300};
    for (int i = 0; i < 64; i++) {
      eItem item;
      item.flag = i % 3 == 0;
      // The casts wrap out-of-range values, so the 64 rows cover the whole int8_t range: i = 10
      // gives 242, which is stored as -14.
      item.i1 = static_cast<int8_t>(i * 37 - 128);
      item.i2 = static_cast<int16_t>(i * 1999 - 32768);
      // Every ninth row sits just above INT32_MIN (i = 9 gives INT32_MIN + 9), where negation and
      // multiplication overflow; other rows stay small, for example i = 1 gives -387.
      item.i4 = i % 9 == 0 ? std::numeric_limits<int32_t>::min() + i : i * 13 - 400;
      // The addition is done unsigned so it can wrap without signed overflow: for i = 3, INT64_MAX
      // + 3 becomes INT64_MIN + 2.
      item.i8 = static_cast<int64_t>(static_cast<uint64_t>(extremes[i % 7]) + static_cast<uint64_t>(i));
      item.f4 = static_cast<float>(reals[i % 8]);
      // The multiplier i % 5 is zero on every fifth row, so infinities turn into NaN there: for i
      // = 10, -inf * 0 is NaN.
      item.r8 = reals[(i + 3) % 8] * (i % 5);
      ids.push_back(insertInto(*db, item));
    }
    db->commit();
  }

  dbExprNode* compile(dbQuery& q) {
    dbTableDescriptor* table = tableIn(*db, &eItem::dbDescriptor);
    // Compilation failure yields null, which every caller treats as a test failure.
    if (!dbCompiler::forThread(*db).ensureCompiled(table, q)) return nullptr;
    return q.condition;
  }

  // Every row: the specialised form must agree with the evaluator, which
  // must not fail where the specialised form was built.
  void expectSameAnswers(dbQuery& q, const std::string& text) {
    dbExprNode* condition = compile(q);
    ASSERT_NE(condition, nullptr) << text;
    dbFastCondition fast;
    // A condition the specialised form does not accept is skipped and left uncounted, so
    // `prepared` measures how much of the random mix was really compared.
    if (!fast.prepare(condition, nullptr)) return;
    prepared++;
    for (oid_t id : ids) {
      bool expected;
      // An evaluator error on a row the specialised form accepted counts as a disagreement; FAIL()
      // leaves this helper at once.
      try {
        expected = testRecord(engineOf(*db), condition, id, nullptr, nullptr);
      } catch (const dbEvaluationError& e) {
        FAIL() << text << ": the evaluator failed (" << e.message << ") where the specialised form was built";
      }
      // The specialised form reads the raw record in place, while the evaluator works from the
      // object id, so both paths are checked on the same stored bytes.
      ASSERT_EQ(fast.test(engineOf(*db).recordAddress(id)), expected) << text << " on row " << id;
    }
  }
  int prepared = 0;
};

TEST_F(FastConditionTest, CommonShapesAreSpecialisedAndOthersAreNot) {
  struct Case {
    const char* text;
    bool specialised;
  };
  // The unspecialised shapes are expected to go to the general evaluator: a string field, division
  // by a field or by a zero constant, length(), a field read through a reference, and ^.
  const Case cases[] = {
      {"i4 > 5 and r8 < 2.5", true},
      {"i8 * 2 + i1 between -3 and 9", true},
      {"not flag or i2 <> 7", true},
      {"i4 / 3 = 1 or abs(i8) > 0", true},
      {"f4 >= -1 and r8 / 2 <= 1", true},
      {"flag = (i4 > 0)", true},
      {"s = 'abc'", false},
      {"i4 / i2 > 1", false},
      {"i4 / 0 > 1", false},
      {"r8 / 0.0 > 1", false},
      {"length(s) > 2", false},
      {"i4 > 0 and ref.i4 > 0", false},
      {"i4 ^ 2 > 9", false},
  };
  for (const Case& c : cases) {
    dbQuery q(c.text);
    dbExprNode* condition = compile(q);
    ASSERT_NE(condition, nullptr) << c.text;
    dbFastCondition fast;
    EXPECT_EQ(fast.prepare(condition, nullptr), c.specialised) << c.text;
  }
}

TEST_F(FastConditionTest, ParametersAreReadWhenPrepared) {
  dbQuery q;
  // The parameters are bound by address, so later assignments to p8, p4, pr and pb change the
  // condition without compiling it again.
  q = "i8 >", p8, "and i4 <>", p4, "and r8 <", pr, "and flag =", pb;
  dbExprNode* condition = compile(q);
  ASSERT_NE(condition, nullptr);
  // The same compiled condition is prepared twice. Round 1 can only agree with the evaluator if
  // prepare reads the values changed at the end of round 0, rather than values kept at compile
  // time.
  for (int round = 0; round < 2; round++) {
    dbFastCondition fast;
    ASSERT_TRUE(fast.prepare(condition, nullptr));
    int matches = 0;
    for (oid_t id : ids) {
      bool expected = testRecord(engineOf(*db), condition, id, nullptr, nullptr);
      EXPECT_EQ(fast.test(engineOf(*db).recordAddress(id)), expected);
      matches += expected;
    }
    EXPECT_GT(matches, 0);
    p8 = -5;
    p4 = 12;
    pr = 1e301;
    pb = false;
  }
}

TEST_F(FastConditionTest, RandomConditionsAgreeWithTheEvaluator) {
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* intFields[] = {"i1", "i2", "i4", "i8"};
  const char* realFields[] = {"f4", "r8"};
  const char* intConsts[] = {"0", "1", "-1", "7", "9223372036854775807", "-9223372036854775807", "40000"};
  const char* realConsts[] = {"0.0", "1.5", "-2.25", "1e300", "0.1"};
  const char* relations[] = {"=", "<>", ">", ">=", "<", "<="};
  std::function<std::string(int)> intExpr = [&](int depth) -> std::string {
    // Past depth 2 only fields and constants are chosen, which bounds the recursion; the same
    // cut-off appears in realExpr and condition.
    int k = depth > 2 ? pick(2) : pick(7);
    switch (k) {
      case 0: return intFields[pick(4)];
      case 1: return intConsts[pick(7)];
      case 2: return "(" + intExpr(depth + 1) + " + " + intExpr(depth + 1) + ")";
      case 3: return "(" + intExpr(depth + 1) + " * " + intExpr(depth + 1) + ")";
      case 4: return "(" + intExpr(depth + 1) + " - " + intExpr(depth + 1) + ")";
      case 5: return "abs(" + intExpr(depth + 1) + ")";
      // The divisor skips intConsts[0], so integer division by the constant zero is never
      // generated; that shape is checked separately above.
      default: return "(" + intExpr(depth + 1) + " / " + intConsts[1 + pick(6)] + ")";
    }
  };
  std::function<std::string(int)> realExpr = [&](int depth) -> std::string {
    int k = depth > 2 ? pick(2) : pick(5);
    switch (k) {
      case 0: return realFields[pick(2)];
      case 1: return realConsts[pick(5)];
      case 2: return "(" + realExpr(depth + 1) + " * " + intExpr(depth + 1) + ")";
      case 3: return "(" + realExpr(depth + 1) + " - " + realExpr(depth + 1) + ")";
      default: return "-(" + realExpr(depth + 1) + ")";
    }
  };
  std::function<std::string(int)> condition = [&](int depth) -> std::string {
    // Past depth 2 only the four comparison forms are chosen, so and, or, not and flag = stop
    // nesting.
    int k = depth > 2 ? pick(4) : pick(8);
    switch (k) {
      case 0: return intExpr(depth + 1) + " " + relations[pick(6)] + " " + intExpr(depth + 1);
      case 1: return realExpr(depth + 1) + " " + relations[pick(6)] + " " + realExpr(depth + 1);
      case 2: return intExpr(depth + 1) + " between " + intExpr(depth + 1) + " and " + intExpr(depth + 1);
      case 3: return intFields[pick(4)] + std::string(" ") + relations[pick(6)] + " " + intConsts[pick(7)];
      case 4: return "(" + condition(depth + 1) + " and " + condition(depth + 1) + ")";
      case 5: return "(" + condition(depth + 1) + " or " + condition(depth + 1) + ")";
      case 6: return "not (" + condition(depth + 1) + ")";
      default: return "flag = (" + condition(depth + 1) + ")";
    }
  };
  for (int i = 0; i < 600; i++) {
    std::string text = condition(0);
    dbQuery q(text.c_str());
    expectSameAnswers(q, text);
    // The loop stops at the first fatal mismatch, so one bad shape does not produce hundreds of
    // failures.
    if (HasFatalFailure()) return;
  }
  // This requires most of the 600 random conditions to have been specialised, so the agreement
  // check is not passing by skipping them.
  EXPECT_GT(prepared, 500);
}

}  // namespace
}  // namespace varnel::test
