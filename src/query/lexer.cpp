/*
 * Turns a query's chain of elements into tokens. Text elements are scanned character by character,
 * and each parameter element becomes one tokParameter that carries its kind, address and
 * referenced table. Keywords are told apart from names through the symbol table: registerKeywords
 * interns each keyword once, with its token code as the tag, and nextToken interns every name it
 * reads and returns the tag that comes back. currElement, pos and tokenStart carry the scan from
 * one call to the next, so start must run before the first nextToken.
 */
#include "query/lexer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "schema/symbol_table.h"

namespace varnel {

namespace {

struct Keyword {
  const char* text;
  int tag;
};

// Each tag is the dbToken code nextToken returns for that word.
const Keyword keywords[] = {
    {"abs", tokAbs},         {"and", tokAnd},         {"asc", tokAsc},         {"between", tokBetween},
    {"by", tokBy},           {"current", tokCurrent}, {"desc", tokDesc},       {"escape", tokEscape},
    {"exists", tokExists},   {"first", tokFirst},     {"false", tokFalse},     {"follow", tokFollow},
    {"from", tokFrom},       {"in", tokIn},           {"is", tokIs},           {"integer", tokIntegerFn},
    {"last", tokLast},       {"length", tokLength},   {"like", tokLike},       {"lower", tokLower},
    {"not", tokNot},         {"null", tokNull},       {"or", tokOr},           {"order", tokOrder},
    {"real", tokRealFn},     {"start", tokStart},     {"string", tokStringFn}, {"true", tokTrue},
    {"upper", tokUpper},     {"where", tokWhere},
};
constexpr unsigned nKeywords = sizeof keywords / sizeof keywords[0];

// A name interned before the keywords (a descriptor initialised earlier in
// static initialisation) keeps tag 0; such keywords are remembered here so
// the lexer still returns them as keywords.
struct Shadowed {
  const char* text;
  int tag;
};
// Sized to the keyword count, because each keyword is registered at most once under call_once.
Shadowed shadowed[nKeywords];
unsigned nShadowed = 0;
std::once_flag keywordsOnce;

// Character classes of the POSIX locale, independent of the current locale.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// These are plain ASCII tests, so a byte outside ASCII never starts or continues a name.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool startsName(char c) { return isLetter(c) || c == '$' || c == '_'; }
bool continuesName(char c) { return startsName(c) || isDigit(c); }

// This static object registers the keywords during static initialisation; registerKeywords stays
// callable later, and call_once makes any later call do nothing.
struct KeywordRegistration {
  KeywordRegistration() { dbQueryLexer::registerKeywords(); }
} keywordRegistration;

}  // namespace

void dbQueryLexer::registerKeywords() {
  std::call_once(keywordsOnce, [] {
    for (const Keyword& k : keywords) {
      const char* text = k.text;
      // A keyword whose tag does not come back as its own was interned earlier under another tag,
      // so it is recorded for nextToken to map back.
      if (dbSymbolTable::intern(text, k.tag, false) != k.tag) shadowed[nShadowed++] = {text, k.tag};
    }
  });
}

int dbQueryLexer::nextToken() {
  while (true) {
    if (currElement == nullptr) {
      tokenStart = pos;
      return tokEnd;
    }
    // A parameter element is consumed whole: the lexer moves to the next element and restarts at
    // offset 0.
    if (currElement->kind != dbQueryElement::elementText) {
      paramKind = currElement->kind;
      paramAddress = currElement->target;
      paramRefClass = currElement->refClass;
      tokenStart = pos;
      currElement = currElement->link;
      pos = 0;
      return tokParameter;
    }
    const char* text = static_cast<const char*>(currElement->target);
    int i = pos;
    while (true) {
      char c = text[i];
      if (c == '\n') {
        i++;
        // After a newline at offset 9, the next line starts at 10 and lineAdjustment becomes -10,
        // so a token at offset 14 is at column 4 of its line.
        lineAdjustment = -i;
        wherePos = 0;
      } else if (isSpace(c)) {
        i++;
      } else if (c == '-' && text[i + 1] == '-') {
        i += 2;
        while (text[i] != '\0' && text[i] != '\n') i++;
      } else {
        break;
      }
    }
    if (text[i] == '\0') {
      // At the end of the last text, currElement becomes null and the next pass returns tokEnd.
      if (currElement->link == nullptr) {
        // Stay at the end of the last text: errors there point at it.
        pos = i;
        currElement = nullptr;
        continue;
      }
      currElement = currElement->link;
      pos = 0;
      continue;
    }
    // Until the token is complete the position stays just past its first
    // character, so a lexical error points at that character.
    tokenStart = i;
    // Single-character tokens leave pos here, one past their only character.
    pos = i + 1;
    char c = text[i];
    switch (c) {
      // The text is gathered in a fixed buffer of maxStringLength characters plus the NUL, and
      // only then copied into svalue.
      case '\'': {
        char buf[maxStringLength + 1];
        int len = 0;
        int j = i + 1;
        while (true) {
          char ch = text[j];
          if (ch == '\0') throw dbLexicalError{"Unterminated character constant"};
          if (ch == '\'') {
            if (text[j + 1] != '\'') {
              j++;
              break;
            }
            // A doubled quote skips the first quote and stores the second, so 'it''s' yields it's
            // plus a NUL, with slength 5.
            j++;  // a doubled quote stands for one
          }
          // The check comes before each store, so a constant of exactly maxStringLength characters
          // is accepted.
          if (len == maxStringLength) throw dbLexicalError{"String constant too long"};
          buf[len++] = ch;
          j++;
        }
        buf[len++] = '\0';
        svalue.reset(new char[len]);
        std::memcpy(svalue.get(), buf, len);
        slength = static_cast<uint32_t>(len);
        pos = j;
        return tokStringLiteral;
      }
      case '-':
        return tokMinus;
      case '<':
        if (text[i + 1] == '=') {
          pos = i + 2;
          return tokLessEqual;
        }
        if (text[i + 1] == '>') {
          pos = i + 2;
          return tokNotEqual;
        }
        return tokLess;
      case '>':
        if (text[i + 1] == '=') {
          pos = i + 2;
          return tokGreaterEqual;
        }
        return tokGreater;
      case '=':
        return tokEqual;
      case '!':
        if (text[i + 1] != '=') throw dbLexicalError{"Invalid token '!'"};
        pos = i + 2;
        return tokNotEqual;
      // "||" is concatenation and comes out as tokPlus, the same token as '+'.
      case '|':
        if (text[i + 1] != '|') throw dbLexicalError{"Invalid token '|'"};
        pos = i + 2;
        return tokPlus;
      case '(':
        return tokLeftParen;
      case ')':
        return tokRightParen;
      case '[':
        return tokLeftBracket;
      case ']':
        return tokRightBracket;
      case '.':
        return tokDot;
      case ',':
        return tokComma;
      case '^':
        return tokPower;
      case '*':
        return tokTimes;
      case '/':
        return tokDivide;
      case '+':
        return tokPlus;
      case ':':
        return tokColon;
      default:
        break;
    }
    if (isDigit(c)) {
      uint64_t value = 0;
      int j = i;
      while (isDigit(text[j])) value = value * 10 + static_cast<unsigned>(text[j++] - '0');
      char next = text[j];
      // A digit run followed by '.', 'e' or 'E' is re-read from its start with sscanf, and pos
      // moves past what sscanf consumed. For example, "1.5e3" gives 1500.
      if (next == '.' || next == 'e' || next == 'E') {
        int n = 0;
        if (std::sscanf(text + i, "%lf%n", &fvalue, &n) != 1) throw dbLexicalError{"Bad floating point constant"};
        pos = i + n;
        return tokRealLiteral;
      }
      // Nine decimal digits are at most 999,999,999, which cannot overflow the running value, so
      // that result is used directly.
      if (j - i <= 9) {
        ivalue = static_cast<int64_t>(value);
        pos = j;
        return tokIntegerLiteral;
      }
      // Longer runs go through strtoll, and its ERANGE error on overflow is turned into a lexical
      // error.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text + i, &end, 10);
      if (errno != 0 || end == text + i) throw dbLexicalError{"Bad integer constant"};
      ivalue = v;
      pos = static_cast<int>(end - text);
      return tokIntegerLiteral;
    }
    if (startsName(c)) {
      int j = i + 1;
      while (continuesName(text[j])) {
        // The check runs before each extra character, so a name can be at most maxNameLength
        // characters long.
        if (j - i == maxNameLength) throw dbLexicalError{"Name too long"};
        j++;
      }
      std::string chars(text + i, static_cast<size_t>(j - i));
      const char* interned = chars.c_str();
      int tag = dbSymbolTable::intern(interned, tokName, true);
      // A name that comes back as tokName is checked against the shadowed keywords, so a keyword
      // that an earlier descriptor interned still lexes as its keyword.
      if (tag == tokName) {
        for (unsigned k = 0; k < nShadowed; k++) {
          if (shadowed[k].text == interned) tag = shadowed[k].tag;
        }
      }
      name = interned;
      pos = j;
      return tag;
    }
    throw dbLexicalError{"Invalid symbol"};
  }
}

}  // namespace varnel
