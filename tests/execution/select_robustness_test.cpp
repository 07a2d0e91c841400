// Deterministic random query texts and bound values through compilation and
// select: every input ends with a result or a reported error, never with a
// crash, a hang or a cursor that breaks its invariants.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/select_fuzz_support.h"

namespace varnel::test {
namespace {

const char* const vocabulary[] = {
    "flag", "i1", "i2", "i4", "i8", "f4", "r8", "s", "ref", "when", "when.seconds", "when.minutes", "ints", "bytes",
    "shorts", "longs", "floats", "reals", "flags", "words", "refs", "raw", "doubled", "name", "half", "n", "next",
    "links", ".", "[", "]", "(", ")", ",", "=", "<>", "<", "<=", ">", ">=", "+", "-", "*", "/", "^", "||", "and",
    "or", "not", "like", "escape", "between", "in", "is", "null", "true", "false", "exists", "x", ":", "x", "y",
    "length", "lower", "upper", "abs", "integer", "real", "string", "first", "last", "current", "start", "from",
    "follow", "by", "order", "asc", "desc", "0", "1", "-1", "2", "63", "64", "9223372036854775807", "0.5", "-8.0",
    "1e308", "'abc'", "'a%'", "'%'", "'_'", "'\\'", "''", "'\xE9'", "where", "x[", "y]", "\x01\x03", "\x01\x06",
    "\x01\x07", "\x01\x08", "\x01\x09", "\x01\x0a", "\x01\x0b", "\x01\x0c", "\x01\x0d", "\x01\x04",
    "num", "grp", "big", "val", "key",
};

// Conditions over the indexed rows, in the shapes indices answer (equality,
// ranges, BETWEEN, LIKE prefixes, OR chains, AND filters, one ORDER BY key)
// mixed with ones they do not; the support compares every answer with the
// evaluator's.
std::string indexedInput(std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const terms[] = {
      "num = \x01\x03", "num > \x01\x03", "num >= -7", "num < 3", "num <= \x01\x04", "num between -20 and 20",
      "num between 5 and 5", "key = \x01\x03", "key = 0", "key between 31 and 31", "key > 50", "key in (1, 2, 93)",
      "num in (0, -150, 150, 7)", "name like 'ab%'", "name like 'ab\xff%'", "name like '%d'", "grp = 3",
      "val > 0", "big < 0", "not num = 1", "num = key", "num + 1 = 2",
  };
  static const char* const joins[] = {" and ", " or "};
  static const char* const orders[] = {"", "", " order by num", " order by num desc", " order by key, grp desc"};
  std::string input;
  static const int64_t specials[] = {0, -1, 1, 7, 150, -150, INT64_MIN, INT64_MAX};
  int64_t v = specials[pick(8)];
  input.append(reinterpret_cast<const char*>(&v), 8);
  for (int k = 0; k < 8; k++) input += '\0';
  auto i = static_cast<int32_t>(specials[pick(8)]);
  input.append(reinterpret_cast<const char*>(&i), 4);
  for (int k = 0; k < 4; k++) input += '\0';
  input += static_cast<char>(16);  // eRow, no limit
  input += terms[pick(sizeof terms / sizeof terms[0])];
  for (size_t n = pick(4); n > 0; n--) {
    input += joins[pick(2)];
    input += terms[pick(sizeof terms / sizeof terms[0])];
  }
  input += orders[pick(sizeof orders / sizeof orders[0])];
  return input;
}

// Conditions along the inverse references of owners, goods and deals:
// nested EXISTS, sibling EXISTS reusing their variable names, joined by AND
// and OR with terms on the record's own fields; the support compares every
// answer with the evaluator's and bounds the inverse references followed.
std::string linkedInput(std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const terms[3][8] = {
      {"o_code = \x01\x03", "o_code = 2", "exists i:(deals[i].d_id = \x01\x03)", "exists i:(deals[i].good.g_name = 'g1')",
       "exists i:(exists j:(deals[i].good.deals[j].d_qty > 7))",
       "exists i:(exists j:(exists k:(deals[i].good.deals[j].owner.deals[k].d_id = 5)))",
       "exists i:(exists j:(deals[i].good.deals[j].owner.o_code = 3))", "exists i:(deals[i].d_qty + 0 = 4)"},
      {"g_code < 3", "g_name = 'g2'", "exists i:(deals[i].d_id = \x01\x03)", "exists i:(deals[i].owner.o_code = 1)",
       "exists i:(exists j:(exists k:(deals[i].owner.deals[j].good.deals[k].good.g_name = 'g0')))",
       "exists i:(exists j:(deals[i].owner.deals[j].d_id = 17))", "exists i:(deals[i].d_qty between 2 and 3)",
       "g_code + 0 = 5"},
      {"d_id = \x01\x03", "d_qty >= 8", "owner.o_code = 2", "good.g_name = 'g1'",
       "exists i:(owner.deals[i].good.g_code = 4)", "exists i:(exists j:(good.deals[i].owner.deals[j].d_id = 33))",
       "exists i:(exists j:(exists k:(owner.deals[i].good.deals[j].owner.deals[k].d_qty = 1)))",
       "exists i:(good.deals[i].d_id + 0 = 9)"},
  };
  static const char* const joins[] = {" and ", " and ", " or "};
  static const char* const orders[3][3] = {{"", " order by o_code", " order by o_code desc"},
                                           {"", " order by g_code", " order by g_name desc, g_code"},
                                           {"", " order by d_qty desc", " order by d_id"}};
  const size_t table = pick(3);
  std::string input;
  for (int k = 0; k < 16; k++) input += '\0';
  auto i = static_cast<int32_t>(1 + pick(60));
  input.append(reinterpret_cast<const char*>(&i), 4);
  for (int k = 0; k < 4; k++) input += '\0';
  input += static_cast<char>(0xE0 | (table << 3));  // the linked tables, no limit
  input += terms[table][pick(8)];
  for (size_t n = pick(3); n > 0; n--) {
    input += joins[pick(3)];
    input += terms[table][pick(8)];
  }
  input += orders[table][pick(3)];
  return input;
}

std::string randomInput(std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string input;
  for (int i = 0; i < 25; i++) input += static_cast<char>(pick(256));
  if (pick(8) == 0) {
    // Raw bytes now and then.
    for (size_t n = pick(60); n > 0; n--) input += static_cast<char>(1 + pick(255));
    return input;
  }
  for (size_t n = 1 + pick(24); n > 0; n--) {
    input += vocabulary[pick(sizeof vocabulary / sizeof vocabulary[0])];
    input += ' ';
  }
  return input;
}

// Conditions that compile, with values that make the evaluator's edge cases
// likely: zero divisors, negative powers, indices past the end, null
// references.
std::string valueStressInput(std::mt19937& rng) {
  static const char* const conditions[] = {
      "i4 / \x01\x03 = 1",     "\x01\x04 ^ i4 = 1",       "r8 ^ \x01\x06 > 0",          "ints[\x01\x03] = 1",
      "ref.i4 = \x01\x03",     "\x01\x09.s = s",           "s[\x01\x03] = 65",           "i8 / \x01\x04 = i8",
      "\x01\x06 / r8 > 1",     "r8 ^ \x01\x03 > 0",        "current = \x01\x09",         "abs(\x01\x04) >= 0",
      "integer(\x01\x06) = i8", "string(\x01\x06) like '%'", "\x01\x07 like s escape '_'", "s in \x01\x07",
      "exists k: (refs[k].ints[\x01\x03] = 7)", "exists k: (words[k] = \x01\x08)", "current in \x01\x0b",
      "\x01\x04 * \x01\x04 < i8 - \x01\x04",
  };
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string input;
  static const int64_t specials[] = {0, -1, 1, 2, 63, 64, -64, INT64_MIN, INT64_MAX, 1000000};
  int64_t v = specials[pick(10)];
  input.append(reinterpret_cast<const char*>(&v), 8);
  static const double reals[] = {0.0, -0.0, -8.0, 0.5, -0.5, 1e308, -1e308, 1e-300};
  double r = reals[pick(8)];
  input.append(reinterpret_cast<const char*>(&r), 8);
  auto i = static_cast<int32_t>(specials[pick(10)]);
  input.append(reinterpret_cast<const char*>(&i), 4);
  for (int k = 0; k < 4; k++) input += static_cast<char>(pick(256));
  input += static_cast<char>(pick(8));  // eItem, any limit
  input += conditions[pick(sizeof conditions / sizeof conditions[0])];
  if (pick(3) == 0) input += " order by i8 desc, s";
  return input;
}

TEST(SelectRobustnessTest, RandomTextsAndValues) {
  std::mt19937 rng(7);
  for (int round = 0; round < 25000; round++) {
    std::string input = round % 5 == 4   ? linkedInput(rng)
                        : round % 5 == 3 ? indexedInput(rng)
                        : round % 5 == 2 ? valueStressInput(rng)
                                         : randomInput(rng);
    std::string problem = runSelectInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ASSERT_EQ(problem, "") << "round " << round << ": " << input.substr(25);
  }
}

}  // namespace
}  // namespace varnel::test
