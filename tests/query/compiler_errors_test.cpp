// Every compiler message with the position it is reported at.
#include <string>

#include <gtest/gtest.h>

#include "query/query_fixture.h"
#include "varnel/error.h"

namespace varnel::test {
namespace {

// One expected failure: the query text, the exact message, and the character position the compiler
// reports it at.
struct ErrorCase {
  const char* text;
  const char* message;
  int position;
};

class CompilerErrors : public ::testing::Test {
 protected:
  CompilerHarness h;

  // Every case must fail with one recorded error of kind ErrQuerySyntax, with the given message
  // and position. It must also leave the query with no condition, keys, follow fields or table,
  // and with startAnywhere, so none of these failures leaves a half-compiled query.
  void expectCases(dbTableDescriptor& table, std::initializer_list<ErrorCase> cases) {
    for (const ErrorCase& c : cases) {
      dbQuery q(c.text);
      EXPECT_FALSE(h.compile(table, q)) << c.text;
      // ASSERT rather than EXPECT: with another count, errors[0] might not exist for the checks
      // below.
      ASSERT_EQ(h.db.errors.size(), 1u) << c.text;
      EXPECT_EQ(h.db.errors[0].kind, ErrQuerySyntax);
      EXPECT_EQ(h.db.errors[0].message, c.message) << c.text;
      EXPECT_EQ(h.db.errors[0].position, c.position) << c.text << " / " << c.message;
      EXPECT_EQ(q.condition, nullptr) << c.text;
      EXPECT_EQ(q.sortKeys, nullptr) << c.text;
      EXPECT_EQ(q.followFields, nullptr) << c.text;
      EXPECT_EQ(q.queryTable, nullptr) << c.text;
      EXPECT_EQ(q.startMode, dbCompiledQuery::startAnywhere) << c.text;
    }
  }
};

TEST_F(CompilerErrors, LexicalErrorsPointAtTheOffendingToken) {
  // The limit is 4096 characters for both a string constant and a name. 4097 is refused, while
  // 4096 passes the lexer, so those cases fail later for another reason. In maxString the closing
  // quote is at 4101, and " and i4 = )" puts ")" at 4112.
  static const std::string longString = "s = '" + std::string(4097, 'x') + "'";
  static const std::string longName = std::string(4097, 'n') + " = 1";
  static const std::string maxString = "s = '" + std::string(4096, 'x') + "' and i4 = )";
  static const std::string maxName = std::string(4096, 'n') + " = 1";
  // Lexical errors point at the start of the bad token: the opening quote at 4 for an unterminated
  // string, '!' at 8, '|' at 3, '#' and the non-ASCII byte at 5, the first digit of the too large
  // number at 5, and the too long name at 0.
  expectCases(h.schema.all, {
                                {"s = 'abc", "Unterminated character constant", 4},
                                {"s = 'x' ! 'y'", "Invalid token '!'", 8},
                                {"i4 | 1", "Invalid token '|'", 3},
                                {"i4 = #", "Invalid symbol", 5},
                                {"i4 = \xe9", "Invalid symbol", 5},
                                {"i8 = 99999999999999999999", "Bad integer constant", 5},
                                {longString.c_str(), "String constant too long", 4},
                                {longName.c_str(), "Name too long", 0},
                                // The limits themselves are accepted.
                                {maxString.c_str(), "operand expected", 4112},
                                {maxName.c_str(), "Field not found", 0},
                            });
}

// Messages are compared exactly, so each wording here is fixed, including small differences
// between similar reports.
TEST_F(CompilerErrors, OperatorsAndOperands) {
  // Most operator errors point at the last character of the right operand: "5" at 8 in "flag or
  // 5", and "nums" ending at 8 in "s in nums". In "i4 in (1, 2.5, 'x')" the third element is named
  // and ")" at 18 is given. Where a string on the left meets a real, as in "s + 1.5 = 0", the
  // report carries the left operand's start, 0 here.
  expectCases(h.schema.all, {
                                {"flag or 5", "Bad operands for OR operator", 8},
                                {"flag or i4 = 1 or 5", "Bad operands for OR operator", 18},
                                {"flag and s", "Bad operands for AND operator", 9},
                                {"s not = 'a'", "LIKE, BETWEEN or IN expected", 6},
                                {"i4 is null", "IS [NOT] NULL predicate can be applied only to references", 4},
                                {"self is not 5", "NULL expected", 12},
                                {"self is 5", "[NOT] NULL expected", 8},
                                {"s in nums", "Type of selective expression of IN operator doesn't match type of the array",
                                 8},
                                {"r8 in nums", "Type of selective expression of IN operator doesn't match type of the array",
                                 9},
                                {"i4 in points", "Type of selective expression of IN operator doesn't match type of the array",
                                 11},
                                {"i4 in s", "Left operand of IN expression hasn't string type", 6},
                                {"i4 in 5", "List of expressions or array expected", 6},
                                {"i4 in (1, 2.5, 'x')", "Expression 3 in right part of IN operator have incompatible type",
                                 18},
                                {"i4 between 1 or 2", "AND expected", 14},
                                {"r8 between 1 and 's'", "operand of BETWEEN operator should be of integer, real or string type",
                                 17},
                                {"s between 1.5 and 2", "operand of BETWEEN operator should be of integer, real or string type",
                                 0},
                                {"i4 between 's' and 2", "operands of BETWEEN operator should be of integer, real or string type",
                                 19},
                                {"i4 like 'a'", "operands of LIKE operator should be of string type", 10},
                                {"s like 'a' escape 5", "String literal espected after ESCAPE", 18},
                                {"r8 = 'a'", "operands of relation operator should be of intger, real or string type", 5},
                                {"'a' < r8", "operands of relation operator should be of intger, real or string type", 0},
                                {"self > self", "References can be checked only for equality", 10},
                                {"flag < true", "Boolean variables can be checked only for equality", 10},
                                {"i4 = s", "operands of relation operator should be of integer, real or string type", 5},
                                {"s + 1.5 = 0", "operands of arithmetic operators should be of integer or real type", 0},
                                {"1.5 + s = 0", "operands of arithmetic operator should be of integer or real type", 6},
                                {"s * 2.5 = 0", "operands of arithmetic operators should be of integer or real type", 0},
                                {"s - s = ''", "Operation - is not defined for strings", 6},
                                {"s * s = ''", "operands of arithmentic operator should be of integer or real type", 4},
                                {"flag + 1 = 1", "operands of arithmentic operator should be of integer or real type", 7},
                                {"s ^ 2.5 = 0", "operands of arithmetic operators should be of integer or real type", 0},
                                {"r8 ^ s = 0", "operands of arithmetic operator should be of integer or real type", 5},
                                {"i4 ^ s = 0", "operands of arithmentic operator should be of integer or real type", 5},
                                {"raw < 'x'", "operands of relation operator should be of integer, real or string type", 8},
                            });
}

// A first name that is not found is reported at its start (0, or 9 after "flag and "), while a
// name after '.' is reported at its last character ("nosuch" ends at 10 in "self.nosuch"). EXISTS
// nests only three deep: the fourth variable "d" at 37 is refused, and that message ends in a
// newline.
TEST_F(CompilerErrors, NamesPathsAndTerms) {
  // A structure such as pos or pos.inner must be followed by '.'. Because "follow" is a keyword,
  // "follow by selves" has no operand and is reported at 5, the end of "follow".
  expectCases(h.schema.all,
              {
                  {"self.(", "identifier expected", 5},
                  {"nosuch = 1", "Field not found", 0},
                  {"flag and nosuch = 1", "Field not found", 9},
                  {"self.nosuch = 1", "Field not found", 10},
                  {"pos.nosuch = 1", "Field not found", 9},
                  {"i4.x = 1", "Left operand of '.' should be structure or reference", 3},
                  {"i4[0] = 1", "Index can be applied only to arrays", 2},
                  {"pos[0] = 1", "Index can be applied only to arrays", 3},
                  {"nums[0) = 1", "']' expected", 6},
                  {"nums['a'] = 1", "Index should have integer type", 8},
                  {"pos = 1", "'.' expected", 4},
                  {"pos.inner = 1", "'.' expected", 10},
                  {"points[0] = 1", "'.' expected", 10},
                  {"exists a: exists b: exists c: exists d: true", "Too many nested EXISTS clauses\n", 37},
                  {"exists i true", "':' expected", 8},
                  {"exists i: nums[i]", "Expresion in EXISTS clause should be of boolean type", 16},
                  {"exists 5: true", "Free variable name expected", 7},
                  {"length(i4) = 1", "LENGTH function is defined only for arrays and strings", 6},
                  {"lower(i4) = 's'", "LOWER function can be applied only to string argument", 5},
                  {"upper(1) = 's'", "UPPER function can be applied only to string argument", 5},
                  {"abs('a') = 1", "ABS function can be applied only to integer or real expression", 3},
                  {"integer(1) = 1", "INTEGER function can be applied only to expression of real type", 7},
                  {"real(1.5) = 1", "REAL function can be applied only to expression of integer type", 4},
                  {"string(s) = 's'", "STRING function can be applied only to integer or real expression", 6},
                  {"(flag]", "')' expected", 5},
                  {"not s", "NOT operator can be applied only to integer or boolean expressions", 4},
                  {"+1 = 1", "Using of unary plus operator has no sence", 0},
                  {"-s = 1", "Unary minus can be applied only to integer or real expressions", 1},
                  {"i4 = )", "operand expected", 5},
                  {"follow by selves", "operand expected", 5},
              });
}

// A condition that is not boolean, a parenthesized list included, is reported at 0 whatever its
// length, and this message ends in a newline.
TEST_F(CompilerErrors, NonBooleanConditionIsReportedAtPositionZero) {
  expectCases(h.schema.contract, {
                                     {"c_price + 1", "Conditional expression should have boolean type\n", 0},
                                     {"c_quantity and 3", "Conditional expression should have boolean type\n", 0},
                                     {"(1, 2)", "Conditional expression should have boolean type\n", 0},
                                 });
}

// When the text ends where a sort key is expected, the position is the text's last character: 7
// for the eight characters of "order by", 10 for "order by s,", and 12 for "order by ((( ". The
// two parenthesis wordings differ by a trailing space, and each is matched exactly.
TEST_F(CompilerErrors, ClauseMessages) {
  expectCases(h.schema.all,
              {
                  {"start first", "FROM expected after START", 10},
                  {"start from 5", "FIRST, LAST or reference varaible expected", 11},
                  {"start from first follow selves", "BY expected after FOLLOW", 29},
                  {"start from first follow by 5", "Field name expected", 27},
                  {"start from first follow by nosuch", "Field not found", 32},
                  {"start from first follow by pos", "'.' expected", 29},
                  {"start from first follow by pos.5", "Field name expected", 31},
                  {"start from first follow by buyer", "Follow field should be of compatibale reference or array of reference type",
                   31},
                  {"start from first follow by nums", "Follow field should be of compatibale reference or array of reference type",
                   30},
                  {"start from first follow by selves, i4", "Follow field should be of compatibale reference or array of reference type",
                   36},
                  {"flag follow by selves", "ORDER BY expected", 10},
                  {"flag start from first order s", "BY expected after ORDER", 28},
                  {"order s", "BY expected after ORDER", 6},
                  {"order by ) s", "Unbalanced parentheses ", 9},
                  {"order by s)", "Unbalanced parentheses", 10},
                  {"order by (s) desc)", "Unbalanced parentheses", 17},
                  {"order by (s", "Unbalanced parentheses", 10},
                  {"order by nosuch", "Field not found", 14},
                  {"order by pos", "'.' expected", 11},
                  {"order by pos.5", "field name expected", 13},
                  {"order by length(s)", "Length in ORDER BY part can be applied only to arrays", 17},
                  {"order by length(nums), s", "Length in ORDER BY part can be applied only to arrays", 23},
                  {"order by nums", "Sort key should be of scalar or string type", 12},
                  {"order by score", "Sort key should be of scalar or string type", 13},
                  {"order by s i4", "',' expected", 12},
                  // The end of the text while a key is expected ends the clause.
                  {"order by", "Field name expected", 7},
                  {"order by s,", "Field name expected", 10},
                  {"order by ((( ", "Field name expected", 12},
              });
}

// Each START FROM parameter below is bound to buyer while the query runs on all, so it is refused.
TEST_F(CompilerErrors, StartFromParameterMustMatchTheTable) {
  oid_t ref = 0;
  int32_t number = 0;
  dbAnyArray refs;
  dbAnyArray* refsPointer = &refs;
  struct Case {
    dbQuery q;
    const char* message;
  };
  Case cases[4];
  cases[0].q.add("start from").addReference(ref, &h.schema.buyer);
  cases[0].message = "Incompatiable type of reference variable";
  cases[1].q.add("start from").addReferenceArray(refs, &h.schema.buyer);
  cases[1].message = "Incompatiable type of array of reference variable";
  cases[2].q.add("start from").addReferenceArrayPointer(refsPointer, &h.schema.buyer);
  cases[2].message = "Incompatiable type of array of reference variable";
  // The comma expression appends "start from" and a plain int32_t to cases[3].q, and its result is
  // discarded. An int32_t is not a reference, hence the different message.
  cases[3].q, "start from", number;
  cases[3].message = "Reference or array of reference variable expected";
  for (Case& c : cases) {
    EXPECT_FALSE(h.compile(h.schema.all, c.q));
    ASSERT_EQ(h.db.errors.size(), 1u);
    EXPECT_EQ(h.db.errors[0].message, c.message);
    // Just past the parameter, at the start of the (absent) next element.
    EXPECT_EQ(h.db.errors[0].position, 0);
  }
}

// Comparing two byte parameters is refused because neither side is a record field.
TEST_F(CompilerErrors, RawComparisonNeedsARecordField) {
  char a[8] = {}, b[8] = {};
  dbQuery eq;
  eq.add("").addBytes(a).add("=").addBytes(b);
  EXPECT_FALSE(h.compile(h.schema.all, eq));
  EXPECT_EQ(h.failure(), "error: Operations with raw binary types should include at least one record field @0");

  dbQuery between;
  between.add("").addBytes(a).add("between raw and raw2");
  EXPECT_FALSE(h.compile(h.schema.all, between));
  // 19 is the last character of the 20-character element "between raw and raw2" that follows the
  // parameter.
  EXPECT_EQ(h.failure(), "error: Operations with raw binary types should include at least one record field @19");

  dbQuery list;
  list.add("").addBytes(a).add("in (").addBytes(b).add(",").addBytes(b).add(")");
  EXPECT_FALSE(h.compile(h.schema.all, list));
  EXPECT_EQ(h.failure(), "error: Operations with raw binary types should include at least one record field @0");
}

// Positions count within the current text element and from the start of the
// current line; the query's textOffset shifts the first line; an explicit
// position before a WHERE is raised to it.
TEST_F(CompilerErrors, PositionAdjustments) {
  // ")" is at 5 of the only line, so a textOffset of 100 makes it 105.
  dbQuery offset("i4 = )");
  offset.textOffset = 100;
  EXPECT_FALSE(h.compile(h.schema.all, offset));
  EXPECT_EQ(h.failure(), "error: operand expected @105");

  // The ")" is at 7 of the second line "  i4 = )", and the offset of 100 is not added there.
  dbQuery lines("flag and\n  i4 = )");
  lines.textOffset = 100;
  EXPECT_FALSE(h.compile(h.schema.all, lines));
  EXPECT_EQ(h.failure(), "error: operand expected @7");

  // Reported after a newline, an earlier position would become negative and
  // stays as it is.
  EXPECT_EQ(h.tree(h.schema.all, "i4 = 1 or 's' \n + 1.5 = 0"),
            "error: operands of arithmetic operators should be of integer or real type @10");

  // The report carries the left operand's start, raised by the WHERE: "where" occupies 6 to 10 and
  // the position given is 11. With a newline after "where" the count restarts on the next line,
  // giving 0.
  EXPECT_EQ(h.tree(h.schema.all, "'s' + where 1.5 = 0"),
            "error: operands of arithmetic operators should be of integer or real type @11");
  EXPECT_EQ(h.tree(h.schema.all, "'s' + where\n1.5 = 0"),
            "error: operands of arithmetic operators should be of integer or real type @0");

  // A comment runs to the end of its line.
  EXPECT_EQ(h.tree(h.schema.all, "flag -- and ) (\n and )"), "error: operand expected @5");

  // The third element " and nosuch = 1" has its own count, so "nosuch" is reported at 5 although
  // "i4 =" and the parameter come before it.
  int32_t value = 0;
  dbQuery elements;
  elements = "i4 =", value, " and nosuch = 1";
  EXPECT_FALSE(h.compile(h.schema.all, elements));
  EXPECT_EQ(h.failure(), "error: Field not found @5");
}

// A compiler without a database writes the error to standard error as one line, "message in
// position N".
TEST_F(CompilerErrors, ErrorsGoToTheStandardLineWithoutADatabase) {
  dbCompiler plain;
  dbQuery q("i4 = )");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(plain.compile(&h.schema.all, q));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "operand expected in position 5\n");
}

// An application's handler may leave by an exception; the compilation is
// then abandoned without leaking what it built.
TEST_F(CompilerErrors, HandlerExceptionsPassThroughAndFreeTheTree) {
  // The override throws the message text out of compile. The test expects it to reach the caller
  // with q.condition still null, and the same compiler must then compile a valid query.
  struct Throwing : varnelDatabase {
    void reportError(int, const char* message, int) override { throw std::string(message); }
  } db;
  dbCompiler compiler(&db);
  // The only error is 'x' in the integer list, so "s = 'abc'" and the list's first members are
  // compiled before the handler throws.
  dbQuery q("s = 'abc' and i4 in (1, 2, 'x') order by s");
  EXPECT_THROW(compiler.compile(&h.schema.all, q), std::string);
  EXPECT_EQ(q.condition, nullptr);
  dbQuery ok("s = 'abc' order by s");
  EXPECT_TRUE(compiler.compile(&h.schema.all, ok));
}

}  // namespace
}  // namespace varnel::test
