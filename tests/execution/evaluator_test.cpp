// The evaluator's rules, checked through conditions on one known record:
// loads of every field kind, LIKE, IN, EXISTS, arithmetic and its errors,
// string functions, methods, references and temporaries.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "execution/select_support.h"
#include "execution/evaluator.h"
#include "execution/records.h"
#include "storage/engine_access.h"

namespace varnel::test {
namespace {

// Each test gets a fresh fixture: two records are inserted, and every query is run against them.
class EvaluatorTest : public ::testing::Test {
 protected:
  // `other` is inserted first so that its id can be stored in `item.ref` and `item.refs[0]`;
  // `refs[1]` stays a null reference for the null-reference tests.
  void SetUp() override {
    other.i4 = 99;
    other.s = "other";
    otherId = insertInto(*db, other);
    item.flag = true;
    item.i1 = -5;
    item.i2 = -300;
    item.i4 = 70000;
    // 2^40 = 1099511627776, which does not fit in 32 bits, so the tests with this literal check a
    // full 64-bit load.
    item.i8 = int64_t{1} << 40;
    item.f4 = 1.5f;
    item.r8 = -2.25;
    item.s = "abc";
    item.ref = dbReference<eItem>(otherId);
    // The tests expect 3601 seconds to give `when.minutes = 60` (3601 / 60 truncated) and
    // `when.even` to be false.
    item.when.seconds = 3601;
    int32_t ints[] = {3, 5, 7};
    item.ints = dbArray<int32_t>(ints, 3);
    // -1 is stored so that `255 in bytes` can show truncation to 8 bits.
    int8_t bytes[] = {-1, 100};
    item.bytes = dbArray<int8_t>(bytes, 2);
    int16_t shorts[] = {-300};
    item.shorts = dbArray<int16_t>(shorts, 1);
    int64_t longs[] = {int64_t{1} << 40};
    item.longs = dbArray<int64_t>(longs, 1);
    float floats[] = {0.1f};
    item.floats = dbArray<float>(floats, 1);
    double reals[] = {0.1};
    item.reals = dbArray<double>(reals, 1);
    bool flags[] = {false};
    item.flags = dbArray<bool>(flags, 1);
    // StringComparisonAndFunctions finds the third word with a literal made of the same bytes.
    const char* words[] = {"red", "green", "\xE9t\xE9"};
    item.words = dbArray<const char*>(words, 3);
    dbReference<eItem> refs[] = {dbReference<eItem>(otherId), dbReference<eItem>()};
    item.refs = dbArray<dbReference<eItem>>(refs, 2);
    // Eight bytes are copied, the seven letters plus the terminating NUL, and RawBytes compares
    // exactly these bytes.
    std::memcpy(item.raw, "rawbyte", 8);
    itemId = insertInto(*db, item);
  }

  // Whether the condition holds for the item (the other record is excluded).
  bool holds(const char* condition) {
    // The `i4 = 70000` prefix rules out `other` (i4 is 99). The parentheses keep an `or` in the
    // condition from escaping the prefix.
    std::string text = std::string("i4 = 70000 and (") + condition + ")";
    dbQuery q(text.c_str());
    auto ids = selectIds<eItem>(*db, q);
    // A second match would mean the prefix failed to exclude `other`.
    EXPECT_LE(ids.size(), 1u);
    return ids.size() == 1;
  }
  // No prefix is added here, so the query itself must rule out `other`, as BoundParameters does
  // with its `i4 =` binding.
  bool holds(dbQuery& q) { return selectIds<eItem>(*db, q).size() == 1; }

  // Runs a condition that must raise one error; returns it.
  EvalDatabase::Error failure(const char* condition) {
    // Clearing first makes the "exactly one error" check apply to this condition alone.
    db->errors.clear();
    std::string text = std::string("i4 = 70000 and (") + condition + ")";
    dbQuery q(text.c_str());
    EXPECT_TRUE(selectIds<eItem>(*db, q).empty()) << condition;
    EXPECT_EQ(db->errors.size(), 1u) << condition;
    // If nothing was recorded, a zero placeholder is returned, so the caller's kind check fails
    // instead of calling `back()` on an empty vector.
    return db->errors.empty() ? EvalDatabase::Error{0, "", 0} : db->errors.back();
  }

  OpenDatabase db;
  eItem item, other;
  oid_t itemId = 0, otherId = 0;
};

TEST_F(EvaluatorTest, LoadsEveryFieldKind) {
  // `s[1] = 98` reads a character as its byte code ('b'), and `current <> ref` holds because `ref`
  // points to `other`.
  const char* cases[] = {
      "flag = true", "i1 = -5", "i2 = -300", "i4 = 70000", "i8 = 1099511627776", "f4 = 1.5", "r8 = -2.25",
      "s = 'abc'", "ref.i4 = 99", "ref.s = 'other'", "when.seconds = 3601", "length(ints) = 3", "ints[2] = 7",
      "bytes[0] = -1", "shorts[0] = -300", "longs[0] = 1099511627776", "words[1] = 'green'", "refs[0].i4 = 99",
      "refs[1] is null", "ref is not null", "current <> ref", "s[1] = 98", "length(s) = 3",
  };
  for (const char* c : cases) EXPECT_TRUE(holds(c)) << c;
  // None of the loads may leave an error behind.
  EXPECT_TRUE(db->errors.empty());
}

TEST_F(EvaluatorTest, MethodsOfRecordAndStructure) {
  EXPECT_TRUE(holds("doubled = 2199023255552"));
  EXPECT_TRUE(holds("name = 'abc'"));
  EXPECT_TRUE(holds("half = -1.125"));
  EXPECT_TRUE(holds("when.minutes = 60"));
  EXPECT_FALSE(holds("when.even"));
  EXPECT_TRUE(holds("ref.doubled = 0 and ref.name = 'other'"));
}

TEST_F(EvaluatorTest, Like) {
  struct Case {
    const char* value;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "a%", true},  {"abc", "%c", true},    {"abc", "a_c", true},  {"ac", "a_c", false},
      {"abc", "abc%", true}, {"", "", true},         {"", "%%", true},      {"", "_", false},
      {"", "a%", false},    {"abc", "%b%", true},    {"abc", "%d%", false}, {"aXbXc", "a%b%c", true},
      {"abcabd", "%abd", true}, {"abc", "ab", false}, {"ab", "abc", false}, {"abc", "___", true},
      {"abc", "____", false}, {"mississippi", "%iss%ppi", true},
  };
  // Every pattern here is free of escapes, so `'\0'` is passed as the escape character.
  for (const Case& c : cases) EXPECT_EQ(matchLike(c.value, c.pattern, '\0'), c.match) << c.value << " " << c.pattern;
  // The C++ literal `a\\%b` is the pattern a, backslash, percent: with `\` as escape, the percent
  // matches only a literal '%'.
  EXPECT_TRUE(matchLike("a%b", "a\\%b", '\\'));
  EXPECT_FALSE(matchLike("axb", "a\\%b", '\\'));
  EXPECT_TRUE(matchLike("a_b", "a\\_b", '\\'));
  EXPECT_FALSE(matchLike("axb", "a\\_b", '\\'));
  // The escaped backslash in the pattern matches the single backslash in the value.
  EXPECT_TRUE(matchLike("a\\", "a\\\\", '\\'));
  // An escape character equal to '%' acts as '%'.
  EXPECT_TRUE(matchLike("axyz", "a%", '%'));
  // A trailing escape character does not read past the pattern.
  EXPECT_FALSE(matchLike("a", "a\\", '\\'));

  EXPECT_TRUE(holds("s like 'a%'"));
  EXPECT_TRUE(holds("not s like 'b%'"));
  // The query text holds `'a\%c'`. The literal `'a%c'` matches it, but `s` ("abc") does not,
  // because the '%' is now literal.
  EXPECT_TRUE(holds("'a%c' like 'a\\%c' escape '\\'"));
  EXPECT_FALSE(holds("s like 'a\\%c' escape '\\'"));
}

TEST_F(EvaluatorTest, InArraysStringsAndLists) {
  // IN tests an element of an array, a substring of a string (the empty string and the whole
  // string both count) or a member of a list.
  const char* yes[] = {
      "5 in ints",        "-1 in bytes",  "-300 in shorts", "1099511627776 in longs", "0.1 in reals",
      "'green' in words", "ref in refs",  "false in flags", "'b' in s",               "'' in s",
      "'abc' in s",       "i4 in (1, 70000, 3)", "s in ('x', 'abc')", "r8 in (1, -2.25)",
  };
  for (const char* c : yes) EXPECT_TRUE(holds(c)) << c;
  // `current in refs` fails because `refs` holds only `other` and a null reference.
  const char* no[] = {"4 in ints", "'abcd' in s", "'blue' in words", "true in flags", "current in refs",
                      "i4 in (1, 2)", "'x' in s"};
  for (const char* c : no) EXPECT_FALSE(holds(c)) << c;
  // The value is truncated to the element width: 255 and -1 agree in 8 bits.
  EXPECT_TRUE(holds("255 in bytes"));
  // A float element equals the value converted to single precision.
  EXPECT_TRUE(holds("0.1 in floats"));
}

TEST_F(EvaluatorTest, SubstringSearchOfLongTexts) {
  std::string text(2000, 'a');
  text += "needle";
  text += std::string(100, 'b');
  // Both lengths count the terminating NUL: "needle" is passed as 7.
  EXPECT_TRUE(containsText(text.c_str(), text.size() + 1, "needle", 7));
  EXPECT_TRUE(containsText(text.c_str(), text.size() + 1, "aaneedlebb", 11));
  EXPECT_FALSE(containsText(text.c_str(), text.size() + 1, "needlf", 7));
  EXPECT_FALSE(containsText(text.c_str(), text.size() + 1, "bbbc", 5));
  EXPECT_TRUE(containsText(text.c_str(), text.size() + 1, "b", 2));
  EXPECT_TRUE(containsText(text.c_str(), text.size() + 1, "", 1));
  // A needle longer than the text is never found.
  EXPECT_FALSE(containsText("ab", 3, "abc", 4));
  // Every window of a long text against the naive search.
  std::string hay;
  // The text uses only the letters 'a' to 'e'. A needle whose last byte is turned into 'z' below
  // can therefore never occur, and must not be found.
  for (int i = 0; i < 3000; i++) hay += static_cast<char>('a' + (i * 7 + i / 13) % 5);
  for (size_t start = 0; start + 6 < hay.size(); start += 97) {
    for (size_t len : {1u, 2u, 5u, 6u}) {
      std::string needle = hay.substr(start, len);
      EXPECT_TRUE(containsText(hay.c_str(), hay.size() + 1, needle.c_str(), len + 1));
      // The search is checked against a copy of the window whose last byte is changed.
      needle.back() = 'z';
      EXPECT_FALSE(containsText(hay.c_str(), hay.size() + 1, needle.c_str(), len + 1));
    }
  }
}

TEST_F(EvaluatorTest, ExistsOverArraysAndItsBounds) {
  // The EXISTS variable runs over the array's indices. Running off the end ends the search; it is
  // not an error.
  EXPECT_TRUE(holds("exists i: (ints[i] = 7)"));
  EXPECT_FALSE(holds("exists i: (ints[i] = 8)"));
  EXPECT_TRUE(holds("exists i: (words[i] like 'gr%')"));
  EXPECT_TRUE(holds("exists i: (refs[i].i4 = 99)"));
  EXPECT_TRUE(holds("exists i: (s[i] = 99)"));
  // 5 + 7 = 12 with distinct values; 6 + 6 is ruled out by `<>`.
  EXPECT_TRUE(holds("exists i: exists j: (ints[i] + ints[j] = 12 and ints[i] <> ints[j])"));
  // Every element is odd, so no sum of two can be 13.
  EXPECT_FALSE(holds("exists i: exists j: (ints[i] + ints[j] = 13)"));
  // i = j = k = 2 gives 7 + 7 + 7 = 21, so the variables may take the same index.
  EXPECT_TRUE(holds("exists i: exists j: exists k: (ints[i] + ints[j] + ints[k] = 21)"));
  // The character code and the positive elements keep the sum above zero.
  EXPECT_FALSE(holds("exists i: exists j: exists k: (ints[i] + ints[j] + words[k][0] = 0)"));
  // Bodies that short-circuit around their only index still end.
  EXPECT_FALSE(holds("exists i: (s = 'zzz' and ints[i] = 7)"));
  EXPECT_TRUE(holds("exists i: (s = 'abc' or ints[i] = 8)"));
  EXPECT_FALSE(holds("exists i: (s = 'zzz' and exists j: (ints[j] = ints[i]))"));
  EXPECT_TRUE(holds("exists i: (ints[i] = 3 and exists j: (s = 'abc' or ints[j] = 0))"));
  // The inner EXISTS running past its array ends only itself.
  EXPECT_TRUE(holds("exists i: (ints[i] = 5 and not exists j: (words[j] = 'blue'))"));
  // Running past array ends inside EXISTS leaves no error.
  EXPECT_TRUE(db->errors.empty());
}

TEST_F(EvaluatorTest, IndexOutOfRangeOutsideExists) {
  // `ints` has three elements, so 3 is the first index out of range; the error's argument is the
  // index itself.
  auto e = failure("ints[3] = 0");
  EXPECT_EQ(e.kind, ErrIndexRange);
  EXPECT_EQ(e.argument, 3);
  e = failure("ints[-1] = 0");
  EXPECT_EQ(e.kind, ErrIndexRange);
  EXPECT_EQ(e.argument, -1);
  // `length(s)` is 3, so the terminator is not an index.
  e = failure("s[3] = 0");
  EXPECT_EQ(e.kind, ErrIndexRange);
  // Beyond 32 bits the index is reported in full, not wrapped to 0 or 1.
  e = failure("ints[4294967296] = 0");
  EXPECT_EQ(e.kind, ErrIndexRange);
  EXPECT_EQ(e.message, "Index 4294967296 is out of range\n");
  EXPECT_EQ(e.argument, INT32_MAX);
  e = failure("ints[-4294967297] = 0");
  EXPECT_EQ(e.message, "Index -4294967297 is out of range\n");
  EXPECT_EQ(e.argument, INT32_MIN);
  // Inside EXISTS an index that is not its variable is still an error.
  e = failure("exists i: (ints[i] = 100 or ints[5] = 0)");
  EXPECT_EQ(e.kind, ErrIndexRange);
  EXPECT_EQ(e.argument, 5);
}

// The longest path the compiler accepts is walked without exhausting the
// stack (also under the sanitizers, whose frames are larger); ten thousand
// steps are refused before evaluation.
TEST_F(EvaluatorTest, LongPathsAreWalkedUpToTheBoundAndRefusedBeyond) {
  // `other.ref` now points to `other` itself, so a `.ref` chain of any length ends at a record
  // whose i4 is 99.
  other.ref = dbReference<eItem>(otherId);
  ASSERT_TRUE(updateRecord(engineOf(*db), otherId, &eItem::dbDescriptor, &other));
  db->commit();
  auto path = [](int steps) {
    std::string text = "ref";
    for (int i = 0; i < steps; i++) text += ".ref";
    return text + ".i4 = 99";
  };
  // The parenthesis and the path's own term cost 8 of the bound; each step 2.
  const int longest = (dbCompiler::maxNestingDepth - 8) / 2 - 1;
  EXPECT_TRUE(holds(path(longest).c_str()));
  EXPECT_TRUE(db->errors.empty());
  // One more step passes the bound and is refused at compile time.
  auto e = failure(path(longest + 1).c_str());
  EXPECT_EQ(e.kind, ErrQuerySyntax);
  EXPECT_EQ(e.message, "Expression is nested too deeply");
  e = failure(path(10000).c_str());
  EXPECT_EQ(e.kind, ErrQuerySyntax);
}

TEST_F(EvaluatorTest, NullAndDanglingReferences) {
  auto e = failure("refs[1].i4 = 0");
  EXPECT_EQ(e.kind, ErrNullReference);
  // An id beyond the two records inserted; the test expects it to be reported as a null reference.
  oid_t dangling = 0x7ffffff0;
  dbQuery q;
  q = "i4 = 70000 and ";
  // The reference is bound as a query parameter and followed by the field access text.
  q.addReference(dangling, tableIn(*db, &eItem::dbDescriptor)).add(".i4 = 1");
  db->errors.clear();
  EXPECT_TRUE(selectIds<eItem>(*db, q).empty());
  ASSERT_EQ(db->errors.size(), 1u);
  EXPECT_EQ(db->errors[0].kind, ErrNullReference);
}

TEST_F(EvaluatorTest, IntegerArithmetic) {
  // Integer arithmetic wraps: 3037000500^2 = 9223372037000250000 exceeds 2^63 - 1 and turns
  // negative. A negative power of an integer other than 1 or -1 gives 0, `and`/`or` are bitwise,
  // and `not 0` is -1.
  const char* cases[] = {
      "2^63 = -9223372036854775807 - 1", "2^62 = 4611686018427387904", "2^64 = 0", "2^-1 = 0", "3^-1 = 0",
      "(-1)^-3 = -1", "1^-5 = 1", "3^4 = 81", "(-2)^3 = -8", "0^0 = 1", "7/2 = 3", "-7/2 = -3", "7/-2 = -3",
      // Overflow wraps; the most negative integer divided by -1 stays itself.
      "9223372036854775807 + 1 = -9223372036854775807 - 1",
      "(-9223372036854775807 - 1) / -1 = -9223372036854775807 - 1",
      "-(-9223372036854775807 - 1) = -9223372036854775807 - 1",
      "abs(-9223372036854775807 - 1) = -9223372036854775807 - 1", "3037000500 * 3037000500 < 0",
      "10^30 = 10^30", "(6 and 3) = 2", "(6 or 3) = 7", "not 0 = -1", "abs(-5) = 5", "-i4 = -70000",
      "i1 + i2 * 2 = -605",
  };
  for (const char* c : cases) EXPECT_TRUE(holds(c)) << c;
  EXPECT_TRUE(db->errors.empty());
}

TEST_F(EvaluatorTest, RealArithmeticAndConversions) {
  // `integer()` truncates toward zero and saturates at the 64-bit limits, and `string()` of a real
  // prints six decimals. Integer-real comparisons convert, so `i4 > 69999.5` holds.
  const char* cases[] = {
      "(-8.0)^2 = 64", "2.0^0.5 > 1.414 and 2.0^0.5 < 1.415", "2.0^-2 = 0.25", "0.0^0 = 1", "r8 * 2 = -4.5",
      "r8 / 0.5 = -4.5", "abs(r8) = 2.25", "-r8 = 2.25", "integer(2.9) = 2", "integer(-2.9) = -2",
      "integer(1e300) = 9223372036854775807", "integer(-1e300) = -9223372036854775807 - 1", "real(3) / 2 = 1.5",
      "string(42) = '42'", "string(-7) = '-7'", "string(2.5) = '2.500000'", "f4 + 1 = 2.5", "i4 > 69999.5",
      "r8 between -3 and -2", "not r8 between -2 and 3",
  };
  for (const char* c : cases) EXPECT_TRUE(holds(c)) << c;
  EXPECT_TRUE(db->errors.empty());
}

TEST_F(EvaluatorTest, ArithmeticErrors) {
  struct Case {
    const char* condition;
    const char* message;
  } cases[] = {
      {"i4 / 0 = 1", "Division by zero"},
      {"r8 / 0.0 = 1", "Division by zero"},
      {"r8 / -0.0 = 1", "Division by zero"},
      {"0^-1 = 1", "Raise zero to negative power"},
      {"0.0^-1 = 1", "Raise zero to negative power"},
      {"0.0^-0.5 = 1", "Raise zero to negative power"},
      {"(-8.0)^0.5 = 1", "Power operator returns complex result"},
      {"(-8.0)^2.0 = 1", "Power operator returns complex result"},
  };
  // A negative base is an error with any real exponent, even an integral one like 2.0, while
  // `(-8.0)^2` with an integer exponent is 64.
  for (const Case& c : cases) {
    auto e = failure(c.condition);
    EXPECT_EQ(e.kind, ErrArithmetic) << c.condition;
    EXPECT_EQ(e.message, c.message) << c.condition;
  }
}

TEST_F(EvaluatorTest, StringComparisonAndFunctions) {
  // The byte 0xE9 sorts above 'z', so string comparison treats bytes as unsigned.
  const char* cases[] = {
      "'abc' < 'abd'", "'ab' < 'abc'", "'\xE9' > 'z'", "'\xE9t\xE9' in words", "s >= 'abc' and s <= 'abc'",
      "s between 'ab' and 'abd'", "not s between 'abd' and 'z'", "upper(s) = 'ABC'", "lower('AbC') = 'abc'",
      "s + 'def' = 'abcdef'", "length(s + s) = 6", "'x' + 'abcdefghijklmnopqrst' = 'xabcdefghijklmnopqrst'",
      "length('x' + 'abcdefghijklmnopqrst') = 21", "s <> 'abcd'", "'' < s",
  };
  for (const char* c : cases) EXPECT_TRUE(holds(c)) << c;
  // The mirror of the unsigned comparison above.
  EXPECT_FALSE(holds("'\xE9' < 'z'"));
}

TEST_F(EvaluatorTest, BoundParameters) {
  int8_t p1 = -5;
  int16_t p2 = -300;
  int32_t p4 = 70000;
  int64_t p8 = int64_t{1} << 40;
  float pf = 1.5f;
  double pd = -2.25;
  bool pb = true;
  char ps[] = "abc";
  const char* pp = "ab%";
  dbReference<eItem> pr(otherId);
  dbQuery q;
  // The comma form alternates query text with bound variables; `&pp` binds the pointer variable
  // itself.
  q = "i1 =", p1, "and i2 =", p2, "and i4 =", p4, "and i8 =", p8, "and f4 =", pf, "and r8 =", pd, "and flag =", pb,
  "and s =", ps, "and s like", &pp, "and ref =", pr;
  EXPECT_TRUE(holds(q));
  // Changing `p4` changes the outcome, so bound values are read when the query runs, not when it
  // is built.
  p4 = 1;
  EXPECT_FALSE(holds(q));
  p4 = 70000;
  // `s like ''` cannot match "abc".
  pp = nullptr;  // a null string pointer reads as the empty text
  EXPECT_FALSE(holds(q));

  // A bound array of references is used on the right of IN.
  dbArray<dbReference<eItem>> among;
  among.append(dbReference<eItem>(itemId));
  dbQuery inArray;
  inArray = "current in", among;
  EXPECT_TRUE(holds(inArray));
}

TEST_F(EvaluatorTest, RawBytes) {
  char key[8];
  std::memcpy(key, "rawbyte", 8);
  dbQuery q;
  q = "raw =";
  // The raw field is compared with these bytes.
  q.addBytes(key);
  EXPECT_TRUE(holds(q));
  // 's' sorts after 'r', so the changed key no longer equals `raw` but is greater than it, which
  // the `<` query checks.
  key[0] = 's';
  EXPECT_FALSE(holds(q));
  dbQuery lt;
  lt = "i4 = 70000 and raw <";
  lt.addBytes(key);
  EXPECT_TRUE(holds(lt));
}

TEST_F(EvaluatorTest, TemporariesBeyondTheArena) {
  std::string big(5000, 'x');
  dbQuery q;
  // The three 5000-byte texts plus "abc" give 15003.
  q = "length(s +", big.c_str(), "+", big.c_str(), "+ upper(", big.c_str(), ")) = 15003";
  EXPECT_TRUE(holds(q));

  dbInheritedAttribute ctx;
  // The first 8000 bytes come from the arena.
  char* first = allocateTemporary(8000, ctx);
  EXPECT_EQ(ctx.heapTemporaries(), 0u);
  // 500 bytes no longer fit in the arena, so this one goes to the heap.
  char* second = allocateTemporary(500, ctx);
  EXPECT_EQ(ctx.heapTemporaries(), 1u);
  // 8000 + 192 = 8192: the third request fills the arena exactly, right after the first.
  char* third = allocateTemporary(192, ctx);
  EXPECT_EQ(ctx.heapTemporaries(), 1u);  // the arena still had exactly 192 bytes
  EXPECT_EQ(third, first + 8000);
  std::memset(second, 1, 500);
  // The copy is the 5000 bytes plus a NUL, which the full arena cannot hold.
  char* fourth = copyTemporary(big.c_str(), ctx);
  EXPECT_EQ(ctx.heapTemporaries(), 2u);
  EXPECT_EQ(std::string(fourth), big);
  // Freeing releases the heap blocks and resets the count to zero.
  ctx.freeTemporaries();
  EXPECT_EQ(ctx.heapTemporaries(), 0u);
}

TEST_F(EvaluatorTest, FirstLastAndCurrent) {
  // `other` was inserted first and `item` last, so `first` is `other` and `last` is `item`.
  EXPECT_TRUE(holds("current = last"));
  EXPECT_TRUE(holds("first.i4 = 99"));
  EXPECT_TRUE(holds("current <> first"));
}

}  // namespace
}  // namespace varnel::test
