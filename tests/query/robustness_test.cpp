// Text a user can supply never stops or hangs the compiler: unterminated
// clauses end with an error, deep nesting is bounded, and random input of
// any shape only ever produces a tree or one reported error.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/query_fixture.h"

namespace varnel::test {
namespace {

// Concatenates n copies of s, reserving the full length first so the long inputs below are built
// without repeated regrowth.
std::string repeat(const std::string& s, int n) {
  std::string r;
  r.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// All the tests in a fixture share one harness, and its error list accumulates across outcome
// calls.
class Robustness : public ::testing::Test {
 protected:
  CompilerHarness h;

  // Compiles text; returns the error message, or "" on success.
  std::string outcome(const std::string& text, dbTableDescriptor* table = nullptr) {
    dbQuery q(text.c_str());
    // A null table means the schema's all table.
    bool ok = h.compile(table != nullptr ? *table : h.schema.all, q);
    // Expects no error on success and exactly one on failure. This holds only if the list was
    // empty on entry, so tests that inspect errors afterwards clear them.
    EXPECT_EQ(h.db.errors.size(), ok ? 0u : 1u) << text.substr(0, 60);
    // Returns the latest message, which the check above makes the only one.
    return ok ? "" : h.db.errors.back().message;
  }
};

TEST_F(Robustness, DeepNestingIsReportedInsteadOfOverflowingTheStack) {
  const std::string tooDeep = "Expression is nested too deeply";
  const int n = 200000;
  // Each input repeats a single nesting construct 200000 times, and each must stop at the depth
  // bound with the same message.
  EXPECT_EQ(outcome(repeat("(", n) + "flag" + repeat(")", n)), tooDeep);
  EXPECT_EQ(outcome(repeat("not ", n) + "flag"), tooDeep);
  EXPECT_EQ(outcome("i4 = " + repeat("- ", n) + "1"), tooDeep);
  EXPECT_EQ(outcome("i4 = " + repeat("1 ^ ", n) + "1"), tooDeep);
  EXPECT_EQ(outcome("i4 = " + repeat("1 + ", n) + "1"), tooDeep);
  EXPECT_EQ(outcome("i4 = " + repeat("1 * ", n) + "1"), tooDeep);
  EXPECT_EQ(outcome(repeat("nums[", n) + "1" + repeat("]", n) + " = 1"), tooDeep);
  // Nested EXISTS has its own limit and its own message, which ends in a newline.
  EXPECT_EQ(outcome(repeat("exists i: ", n) + "flag"), "Too many nested EXISTS clauses\n");
  EXPECT_EQ(outcome("i4 = " + repeat("abs ", n) + "1"), tooDeep);
  // Open parentheses alone, never closed, still reach the depth bound first.
  EXPECT_EQ(outcome(repeat("(", n)), tooDeep);

  // Up to the bound, nesting is fine: a parenthesis costs four, a chain
  // link one.
  const int levels = dbCompiler::maxNestingDepth / 4 - 2;
  // At four per parenthesis, levels parentheses stay under the bound; levels + 2 cost 4 *
  // (maxNestingDepth / 4), which reaches it.
  EXPECT_EQ(outcome(repeat("(", levels) + "flag" + repeat(")", levels)), "");
  EXPECT_EQ(outcome(repeat("(", levels + 2) + "flag" + repeat(")", levels + 2)), tooDeep);
  // Chain links cost one each, so maxNestingDepth - 10 additions leave room for the term around
  // them.
  EXPECT_EQ(outcome("i4 = " + repeat("1 + ", dbCompiler::maxNestingDepth - 10) + "1"), "");
}

// A path is parsed in a loop, but each step stacks nodes on the tree the
// evaluator walks recursively: ten thousand steps once overflowed its stack.
TEST_F(Robustness, LongReferencePathIsAnErrorAtTheStepBeyondTheBound) {
  const std::string tooLong = "Expression is nested too deeply";
  // Four path shapes of ten thousand steps each: references through arrays, plain self steps,
  // indexed steps, and a path used as an array index.
  for (const std::string& text : {"buyer" + repeat(".contracts[0].buyer", 10000) + " is null",
                                  "self" + repeat(".self", 10000) + " is null",
                                  "selves[0]" + repeat(".selves[0]", 10000) + " is null",
                                  "nums[" + repeat("selves[0].", 10000) + "i4] = 1"}) {
    EXPECT_EQ(outcome(text), tooLong) << text.substr(0, 40);
    ASSERT_FALSE(h.db.errors.empty());
    // Reported where the bound was passed, some way into the path.
    const int position = h.db.errors.back().position;
    // The texts run to tens of thousands of characters, so this window places the error near the
    // bound rather than at the end of the text.
    EXPECT_GT(position, 1000);
    EXPECT_LT(position, 4000);
    // Cleared so the next outcome call starts with an empty list.
    h.db.errors.clear();
  }
  // Without indices the error points at the first step too many.
  const std::string selves = "self" + repeat(".self", 10000) + " is null";
  outcome(selves);
  ASSERT_FALSE(h.db.errors.empty());
  // "self" is four characters and each ".self" is five, so this offset is where the 499th step
  // begins.
  EXPECT_EQ(h.db.errors.back().position, 4 + 5 * 498);
  h.db.errors.clear();
  // Within the bound: each step costs 2, the term around the path 4.
  const int steps = (dbCompiler::maxNestingDepth - 4) / 2;
  EXPECT_EQ(outcome("self" + repeat(".self", steps) + " is null"), "");
  EXPECT_EQ(outcome("self" + repeat(".self", steps + 1) + " is null"), tooLong);
  // Budgets three steps for each ".contracts[0].buyer" and one for ".b_name", so 3k + 1 stays
  // within steps.
  EXPECT_EQ(outcome("buyer" + repeat(".contracts[0].buyer", (steps - 1) / 3) + ".b_name = 'x'"), "");
}

TEST_F(Robustness, LongChainsAndListsCompileWithoutDeepRecursion) {
  const int n = 100000;
  // Or and and chains of 100001 operands, a list of 100000 items and an order by with 100001 keys
  // all compile without reaching the depth bound.
  EXPECT_EQ(outcome("flag" + repeat(" or flag", n)), "");
  EXPECT_EQ(outcome("flag" + repeat(" and flag", n)), "");
  std::string list = "i4 in (0";
  for (int i = 1; i < n; i++) list += "," + std::to_string(i);
  EXPECT_EQ(outcome(list + ")"), "");
  // Without the closing parenthesis the whole list is read before the error is reported.
  EXPECT_EQ(outcome(list), "')' expected");
  EXPECT_EQ(outcome("order by s" + repeat(", s desc", n)), "");
}

// Each text ends inside a clause. The compiler must report that clause's message, compared
// character for character, instead of reading past the end.
TEST_F(Robustness, UnterminatedClausesEndWithAnError) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"order", "BY expected after ORDER"},
      {"order by", "Field name expected"},
      {"order by s,", "Field name expected"},
      {"order by (((", "Field name expected"},
      {"order by length", "Field name expected"},
      {"order by s desc,", "Field name expected"},
      {"start", "FROM expected after START"},
      {"start from", "FIRST, LAST or reference varaible expected"},
      {"start from first follow", "BY expected after FOLLOW"},
      {"start from first follow by", "Field name expected"},
      {"start from first follow by selves,", "Field name expected"},
      {"exists", "Free variable name expected"},
      {"exists i", "':' expected"},
      {"exists i:", "Expresion in EXISTS clause should be of boolean type"},
      {"(", "')' expected"},
      {"i4 in (1,", "')' expected"},
      {"i4 between", "AND expected"},
      {"s like 'a' escape", "String literal espected after ESCAPE"},
      {"self is", "[NOT] NULL expected"},
      {"self.", "identifier expected"},
      {"nums[", "']' expected"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

// Deterministic random texts built from the language's own pieces and from
// raw bytes, split over several elements with parameters between them.
TEST_F(Robustness, RandomTextsNeverCrashOrHang) {
  static const char* const pieces[] = {
      "(", ")", "[", "]", ".", ",", "^", "+", "||", "-", "*", "/", ":", "=", "<>", "!=", ">", ">=", "<", "<=",
      "and", "or", "not", "null", "between", "escape", "exists", "like", "in", "length", "lower", "upper", "abs",
      "is", "integer", "real", "string", "first", "last", "current", "true", "false", "where", "follow", "start",
      "from", "order", "by", "asc", "desc", "flag", "i1", "i2", "i4", "i8", "f4", "r8", "s", "self", "buyer",
      "nums", "names", "flags", "reals", "selves", "points", "raw", "raw2", "pos", "inner", "x", "y", "z", "w",
      "score", "owner", "b_name", "i", "j", "0", "1", "42", "2.5", "1e3", "99999999999", "'a'", "'%b_'", "'",
      "--", "\n", " ", "!", "|", "#", "\xff", "nosuch"};
  // A fixed seed makes the 20000 rounds the same on every run.
  std::mt19937 rng(12345);
  bool b = false;
  int32_t i4 = 0;
  double r8 = 0;
  char chars[8] = "x";
  oid_t ref = 0;
  dbAnyArray refs;
  char bytes[16] = {};
  int compiled = 0;
  for (int round = 0; round < 20000; round++) {
    // One to three text elements, each made of up to 23 pieces.
    int nElements = 1 + static_cast<int>(rng() % 3);
    std::vector<std::string> texts(static_cast<size_t>(nElements));
    for (std::string& t : texts) {
      int n = static_cast<int>(rng() % 24);
      for (int k = 0; k < n; k++) {
        if (rng() % 8 == 0) {
          // One piece in eight is a raw byte from 1 to 255, never zero, so each text still ends at
          // its terminator.
          t += static_cast<char>(1 + rng() % 255);
        } else {
          t += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
          // Two pieces in three are followed by a space; the rest run straight into the next
          // piece.
          if (rng() % 3 != 0) t += ' ';
        }
      }
    }
    dbQuery q;
    for (size_t e = 0; e < texts.size(); e++) {
      // The texts vector lives until the round ends, so the appended pointers stay valid through
      // the compile.
      q.append(dbQueryElement::elementText, texts[e].c_str());
      // Parameters go only between texts, never after the last one.
      if (e + 1 == texts.size()) break;
      switch (rng() % 7) {
        case 0:
          q.append(dbQueryElement::paramBoolean, &b);
          break;
        case 1:
          q.append(dbQueryElement::paramInteger4, &i4);
          break;
        case 2:
          q.append(dbQueryElement::paramReal8, &r8);
          break;
        case 3:
          q.append(dbQueryElement::paramString, chars);
          break;
        case 4:
          // References name one of two tables, chosen at random.
          q.addReference(ref, rng() % 2 ? &h.schema.all : &h.schema.buyer);
          break;
        case 5:
          q.addReferenceArray(refs, &h.schema.all);
          break;
        default:
          q.addBytes(bytes);
          break;
      }
    }
    h.db.errors.clear();
    // Three rounds in four compile against all and the rest against contract.
    bool ok = h.compiler.compile(rng() % 4 ? &h.schema.all : &h.schema.contract, q);
    // Every outcome is either a tree with no error or exactly one error.
    ASSERT_EQ(h.db.errors.size(), ok ? 0u : 1u) << texts[0];
    if (ok) {
      compiled++;
      ASSERT_NE(q.condition, nullptr);
      // A compiled condition is boolean or has no type.
      ASSERT_TRUE(q.condition->type == exprBoolean || q.condition->type == exprNone);
    } else {
      // A failed compile leaves no condition and reports a position of zero or more.
      ASSERT_EQ(q.condition, nullptr);
      ASSERT_GE(h.db.errors[0].position, 0);
    }
  }
  // At least one random text must compile, so a run is not made of errors alone.
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace varnel::test
