// Tokens, their values and the scanning limits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/lexer.h"
#include "schema/symbol_table.h"

namespace varnel {
namespace {

// Holds the token codes read up to tokEnd and the message of any lexical error. Tokens read before
// the error are kept.
struct Scan {
  std::vector<int> tokens;
  std::string error;
};

// Scanning stops at tokEnd or at the first dbLexicalError, whose message is saved instead of
// propagating.
Scan scanAll(dbQuery& q) {
  dbQueryLexer lexer;
  lexer.start(q.firstElement, 0);
  Scan s;
  try {
    for (int t = lexer.nextToken(); t != tokEnd; t = lexer.nextToken()) s.tokens.push_back(t);
  } catch (const dbLexicalError& e) {
    s.error = e.message;
  }
  return s;
}

// Builds a query with a single text element and scans it.
Scan scanAll(const char* text) {
  dbQuery q(text);
  return scanAll(q);
}

TEST(Lexer, EveryOperatorAndKeyword) {
  // "||" lexes as tokPlus just like "+", and "!=" lexes as tokNotEqual just like "<>".
  Scan s = scanAll("( ) [ ] . , ^ + || - * / : = <> != > >= < <=");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.tokens, (std::vector<int>{tokLeftParen, tokRightParen, tokLeftBracket, tokRightBracket, tokDot, tokComma,
                                        tokPower, tokPlus, tokPlus, tokMinus, tokTimes, tokDivide, tokColon, tokEqual,
                                        tokNotEqual, tokNotEqual, tokGreater, tokGreaterEqual, tokLess, tokLessEqual}));
  // integer, real and string map to the function tokens tokIntegerFn, tokRealFn and tokStringFn.
  s = scanAll(
      "abs and asc between by current desc escape exists first false follow from in is integer last length like "
      "lower not null or order real start string true upper where");
  EXPECT_EQ(s.tokens,
            (std::vector<int>{tokAbs, tokAnd, tokAsc, tokBetween, tokBy, tokCurrent, tokDesc, tokEscape, tokExists,
                              tokFirst, tokFalse, tokFollow, tokFrom, tokIn, tokIs, tokIntegerFn, tokLast, tokLength,
                              tokLike, tokLower, tokNot, tokNull, tokOr, tokOrder, tokRealFn, tokStart, tokStringFn,
                              tokTrue, tokUpper, tokWhere}));
  // Keywords are case-sensitive.
  s = scanAll("AND Order WHERE");
  EXPECT_EQ(s.tokens, (std::vector<int>{tokName, tokName, tokName}));
}

TEST(Lexer, Literals) {
  // A doubled quote inside a string is one quote. slength counts the terminator, so "It's" has 5
  // and '' has 1. ".5" gives tokDot followed by integer 5. INT64_MAX is the largest integer
  // accepted.
  dbQuery q("'It''s' 123456789 1234567890 9223372036854775807 1e3 2.5 .5 ''");
  dbQueryLexer lexer;
  lexer.start(q.firstElement, 0);
  ASSERT_EQ(lexer.nextToken(), tokStringLiteral);
  EXPECT_STREQ(lexer.svalue.get(), "It's");
  EXPECT_EQ(lexer.slength, 5u);
  ASSERT_EQ(lexer.nextToken(), tokIntegerLiteral);
  EXPECT_EQ(lexer.ivalue, 123456789);
  ASSERT_EQ(lexer.nextToken(), tokIntegerLiteral);
  EXPECT_EQ(lexer.ivalue, 1234567890);
  ASSERT_EQ(lexer.nextToken(), tokIntegerLiteral);
  EXPECT_EQ(lexer.ivalue, INT64_MAX);
  ASSERT_EQ(lexer.nextToken(), tokRealLiteral);
  EXPECT_EQ(lexer.fvalue, 1000.0);
  ASSERT_EQ(lexer.nextToken(), tokRealLiteral);
  EXPECT_EQ(lexer.fvalue, 2.5);
  EXPECT_EQ(lexer.nextToken(), tokDot);
  ASSERT_EQ(lexer.nextToken(), tokIntegerLiteral);
  EXPECT_EQ(lexer.ivalue, 5);
  ASSERT_EQ(lexer.nextToken(), tokStringLiteral);
  EXPECT_EQ(lexer.slength, 1u);
  EXPECT_EQ(lexer.nextToken(), tokEnd);
  EXPECT_EQ(lexer.nextToken(), tokEnd) << "the end stays the end";
}

TEST(Lexer, NamesAreInternedAndSplitAtElementBoundaries) {
  dbQuery q;
  // "c" follows text, so it becomes a paramString element. Names may start with $ and contain
  // digits and underscores.
  q = "$a_1 b", "c";  // "c" follows text, so it is a string parameter
  dbQuery split;
  // The boundary between two text elements ends a token, so "abc" and "def" come out as two names,
  // not "abcdef".
  split.append(dbQueryElement::elementText, "abc").append(dbQueryElement::elementText, "def");
  dbQueryLexer lexer;
  lexer.start(split.firstElement, 0);
  ASSERT_EQ(lexer.nextToken(), tokName);
  const char* expected = "abc";
  // lexer.name is compared by pointer, so the test interns the same text to get the stored
  // address.
  dbSymbolTable::intern(expected, 0, true);
  EXPECT_EQ(lexer.name, expected);
  ASSERT_EQ(lexer.nextToken(), tokName);
  EXPECT_STREQ(lexer.name, "def");
  EXPECT_EQ(lexer.nextToken(), tokEnd);

  lexer.start(q.firstElement, 0);
  ASSERT_EQ(lexer.nextToken(), tokName);
  EXPECT_STREQ(lexer.name, "$a_1");
  ASSERT_EQ(lexer.nextToken(), tokName);
  ASSERT_EQ(lexer.nextToken(), tokParameter);
  EXPECT_EQ(lexer.paramKind, dbQueryElement::paramString);
  EXPECT_STREQ(static_cast<const char*>(lexer.paramAddress), "c");
  EXPECT_EQ(lexer.nextToken(), tokEnd);
}

TEST(Lexer, CommentsAndNewlines) {
  dbQuery q("a -- comment ) ( 'x\n  b--\n--\nc - d");
  dbQueryLexer lexer;
  // The lexer starts with lineAdjustment set to 42. After each newline, tokenStart plus
  // lineAdjustment gives the column on the current line, so b is at 2 and c at 0. A "--" comment
  // swallows the rest of its line, including the unterminated quote.
  lexer.start(q.firstElement, 42);
  EXPECT_EQ(lexer.nextToken(), tokName);
  EXPECT_EQ(lexer.lineAdjustment, 42);
  EXPECT_EQ(lexer.nextToken(), tokName);  // b, on the second line
  EXPECT_EQ(lexer.tokenStart + lexer.lineAdjustment, 2);
  EXPECT_EQ(lexer.nextToken(), tokName);  // c
  EXPECT_EQ(lexer.tokenStart + lexer.lineAdjustment, 0);
  EXPECT_EQ(lexer.nextToken(), tokMinus);
  EXPECT_EQ(lexer.nextToken(), tokName);
  EXPECT_EQ(lexer.nextToken(), tokEnd);
}

// A lone '!' or '|' is an invalid token, while '#' or '@' is an invalid symbol. Strings and names
// accept up to 4096 characters; 4097 fails. The 2048 inner quotes form 1024 doubled quotes inside
// one string. In 'ab'' the final pair is read as an escaped quote, so the string never closes.
TEST(Lexer, ErrorsAndLimits) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"a ! b", "Invalid token '!'"},
      {"a | b", "Invalid token '|'"},
      {"a # b", "Invalid symbol"},
      {"a @", "Invalid symbol"},
      {"'abc", "Unterminated character constant"},
      {"'ab''", "Unterminated character constant"},
      {"'" + std::string(4096, 'x') + "'", ""},
      {"'" + std::string(4097, 'x') + "'", "String constant too long"},
      {"'" + std::string(2048, '\'') + "'", ""},  // 1024 quotes
      {std::string(4096, 'n'), ""},
      {std::string(4097, 'n'), "Name too long"},
      {"9223372036854775808", "Bad integer constant"},
  };
  for (const Case& c : cases) {
    dbQuery q(c.text.c_str());
    // The input is cut to 40 characters so failure output stays short for the long cases.
    EXPECT_EQ(scanAll(q).error, c.error) << c.text.substr(0, 40);
  }
}

TEST(Lexer, ErrorPositionIsTheTokensFirstCharacter) {
  dbQuery q("abc   'unterminated");
  dbQueryLexer lexer;
  lexer.start(q.firstElement, 0);
  EXPECT_EQ(lexer.nextToken(), tokName);
  EXPECT_THROW(lexer.nextToken(), dbLexicalError);
  // The opening quote is at offset 6, after "abc" and three spaces. pos is left one past that
  // character.
  EXPECT_EQ(lexer.pos - 1, 6);
}

}  // namespace
}  // namespace varnel
