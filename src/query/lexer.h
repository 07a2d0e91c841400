// Tokens of the query language, read from a query's element chain: text
// elements are scanned, parameter elements come through as single tokens.
#pragma once
#include <cstdint>
#include <memory>

#include "varnel/query.h"

namespace varnel {

// The codes of keywords are the tags they are interned with.
enum dbToken {
  tokName = 0,
  tokLeftParen = 1,
  tokRightParen = 2,
  tokLeftBracket = 3,
  tokRightBracket = 4,
  tokDot = 5,
  tokComma = 6,
  tokPower = 7,
  tokIntegerLiteral = 8,
  tokStringLiteral = 9,
  tokRealLiteral = 10,
  tokPlus = 11,  // also "||"
  tokMinus = 12,
  tokTimes = 13,
  tokDivide = 14,
  tokAnd = 15,
  tokOr = 16,
  tokNot = 17,
  tokNull = 18,
  tokEqual = 20,
  tokNotEqual = 21,
  tokGreater = 22,
  tokGreaterEqual = 23,
  tokLess = 24,
  tokLessEqual = 25,
  tokBetween = 26,
  tokEscape = 27,
  tokExists = 28,
  tokLike = 29,
  tokIn = 30,
  tokLength = 31,
  tokLower = 32,
  tokUpper = 33,
  tokAbs = 34,
  tokIs = 35,
  tokIntegerFn = 36,
  tokRealFn = 37,
  tokStringFn = 38,
  tokFirst = 39,
  tokLast = 40,
  tokCurrent = 41,
  tokParameter = 42,
  tokColon = 43,
  tokTrue = 44,
  tokFalse = 45,
  tokWhere = 46,
  tokFollow = 47,
  tokStart = 48,
  tokFrom = 49,
  tokOrder = 50,
  tokBy = 51,
  tokAsc = 52,
  tokDesc = 53,
  tokEnd = 54,
};

// Thrown by the lexer; the compiler reports it at the offending token.
struct dbLexicalError {
  const char* message;
};

class dbQueryLexer {
 public:
  static constexpr int maxStringLength = 4096;
  static constexpr int maxNameLength = 4096;

  // Interns the keywords (once per program; also done during static
  // initialisation).
  static void registerKeywords();

  void start(dbQueryElement* first, int lineAdjust) {
    currElement = first;
    pos = 0;
    tokenStart = 0;
    wherePos = 0;
    lineAdjustment = lineAdjust;
  }
  // Reads the next token and sets its values; throws dbLexicalError.
  int nextToken();

  // Position state: offsets within the current text element.
  dbQueryElement* currElement = nullptr;
  int pos = 0;          // next character to scan
  int tokenStart = 0;   // first character of the last token
  int wherePos = 0;     // where WHERE was met, 0 if not (reset by a newline)
  int lineAdjustment = 0;

  // Values of the last token.
  int64_t ivalue = 0;
  double fvalue = 0;
  std::unique_ptr<char[]> svalue;  // string literal with its NUL
  uint32_t slength = 0;            // including the NUL
  const char* name = nullptr;      // interned
  uint8_t paramKind = 0;
  void* paramAddress = nullptr;
  dbTableDescriptor* paramRefClass = nullptr;
};

}  // namespace varnel
