// The demo's random source, word tables and the buyer and product
// generators: exact draws, in order, and the texts made from them.
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/random_data.h"

namespace demo_test {
namespace {

// Reseeds the calling thread, so the caller must reseed again before replaying these draws through
// a generator.
std::vector<int32_t> draws(uint32_t seed, int n) {
  seedRandom31(seed);
  std::vector<int32_t> r;
  for (int i = 0; i < n; i++) r.push_back(random31());
  return r;
}

// The draws come from a new, unseeded thread; join waits for all n before r is returned.
std::vector<int32_t> drawsOfAFreshThread(int n) {
  std::vector<int32_t> r;
  std::thread([&] {
    for (int i = 0; i < n; i++) r.push_back(random31());
  }).join();
  return r;
}

// Chooses the word at index r mod length. For example, r = 25 in the 12-word colour table gives
// index 1, "Blue".
std::string word(const demoWordTable& t, int32_t r) { return t.words[static_cast<uint32_t>(r) % t.length]; }

std::vector<std::string> wordsOf(const demoWordTable& t) { return {t.words, t.words + t.length}; }

// An unseeded thread produces the same draws as seed 1, and seeding one thread does not change
// what a new thread draws.
TEST(Random31, EveryThreadStartsFromTheSameStateUntilSeeded) {
  std::vector<int32_t> first = drawsOfAFreshThread(50);
  EXPECT_EQ(drawsOfAFreshThread(50), first);
  EXPECT_EQ(draws(1, 50), first) << "the initial state is 1";
  EXPECT_NE(draws(1717171717, 50), first);
  EXPECT_EQ(draws(1717171717, 50), draws(1717171717, 50));
  // Seeding one thread leaves the others alone.
  seedRandom31(99);
  EXPECT_EQ(drawsOfAFreshThread(50), first);
}

// 20000 draws must all be nonnegative, come within 2^20 of both ends of the range, and hit every
// remainder mod 3, 32 and 1000.
TEST(Random31, CoversItsRangeAndSmallModuli) {
  seedRandom31(4242);
  int32_t low = INT32_MAX, high = 0;
  std::set<int32_t> mod3, mod32, mod1000;
  for (int i = 0; i < 20000; i++) {
    int32_t r = random31();
    ASSERT_GE(r, 0);
    low = std::min(low, r);
    high = std::max(high, r);
    mod3.insert(r % 3);
    mod32.insert(r % 32);
    mod1000.insert(r % 1000);
  }
  EXPECT_LT(low, 1 << 20);
  EXPECT_GT(high, INT32_MAX - (1 << 20));
  EXPECT_EQ(mod3.size(), 3u);
  EXPECT_EQ(mod32.size(), 32u);
  EXPECT_EQ(mod1000.size(), 1000u);
}

// The generators choose words by draw mod length, so the order of each table decides which word a
// draw yields.
TEST(WordTables, HoldTheirWordsInOrder) {
  struct Case {
    const demoWordTable* table;
    std::vector<std::string> words;
  } cases[] = {
      {&colorWords,
       {"Red", "Blue", "White", "Black", "Yellow", "Green", "Gray", "Navy", "Lime", "Purple", "Orange", "Teal"}},
      {&materialWords, {"Woolean", "Serge", "Flannel", "Gaberdine", "Whipcord", "Tweed", "Khaki", "Vinylon"}},
      {&garmentWords, {"Jacket", "Lapel",  "Sleeve", "Trouser", "Sport Suit", "Button", "Coat",    "Tie",
                       "Waistcoat", "Cape", "Collar", "Glove",  "Cuff",  "Sock",  "Shoe",   "Skirt",
                       "Blouse", "Belt",   "Veil",    "Lace",   "Stole", "Sweater", "Raincoat", "Hat"}},
      {&placeWords, {"Asia",        "Athens",     "Australia",  "Bangkok",     "Bonn",     "Cairo",   "California",
                     "Cambodia",    "China",      "Congo",      "Delhi",       "England",  "Germany", "Haiti",
                     "HongKong",    "India",      "Indonesia",  "Korea",       "London",   "LosAngeles",
                     "Macao",       "Malaya",     "Mexico",     "Moscow",      "Netherlands", "NewYork",
                     "NewZealand",  "Philippines", "Portugal",  "Russia",      "Sydney",   "Sweden"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wordsOf(*c.table), c.words);
}

// The table claims 3 of the 5 words, so picks must follow draw mod 3 and never reach "d" or "e".
TEST(PickWord, TakesTheLengthFromTheTable) {
  const char* const words[] = {"a", "b", "c", "d", "e"};
  const demoWordTable three{words, 3};
  auto r = draws(31337, 200);
  seedRandom31(31337);
  for (int32_t v : r) EXPECT_EQ(pickWord(three), word(three, v));

  // An empty table returns its first entry and must not use a draw.
  const demoWordTable empty{words, 0};
  const int32_t firstDraw = draws(5, 1)[0];
  seedRandom31(5);
  EXPECT_STREQ(pickWord(empty), "a");
  EXPECT_EQ(random31(), firstDraw) << "an empty table draws nothing";
}

// Draws are used from the last word to the first. r[0] to r[3] give place, garment, material and
// colour for the name; r[4] gives the place word used as the password; r[5] to r[8] build the
// email. The record's text fields must point at the buffers passed in.
TEST(RandomBuyer, IsMadeFromNineDrawsInOrder) {
  for (uint32_t seed : {1u, 7u, 123456u, 4000000000u}) {
    SCOPED_TRACE(seed);
    auto r = draws(seed, 10);
    seedRandom31(seed);
    demoTextBuffer name, email;
    demoPasswordBuffer password;
    rBuyer b = makeRandomBuyer(name, email, password);
    EXPECT_EQ(b.b_name, name);
    EXPECT_EQ(b.b_email, email);
    EXPECT_EQ(b.b_passwd, password);
    EXPECT_EQ(std::string(b.b_name), word(colorWords, r[3]) + "_" + word(materialWords, r[2]) + "_" +
                                         word(garmentWords, r[1]) + "_" + word(placeWords, r[0]));
    EXPECT_TRUE(passwordMatches(word(placeWords, r[4]).c_str(), b.b_passwd));
    EXPECT_EQ(std::string(b.b_email), word(colorWords, r[8]) + "@" + word(materialWords, r[7]) + "." +
                                          word(garmentWords, r[6]) + "." + word(placeWords, r[5]));
    EXPECT_EQ(b.b_money, 100000);
    EXPECT_EQ(b.contracts.length(), 0u);
    EXPECT_EQ(random31(), r[9]) << "exactly nine draws; hashing the password draws none";
    // Both texts must fit 39 characters.
    EXPECT_LE(std::strlen(b.b_name), 39u);
    EXPECT_LE(std::strlen(b.b_email), 39u);
  }
}

TEST(RandomBuyer, AGarmentWithABlankKeepsItInTheAddress) {
  uint32_t seed = 1;
  while (draws(seed, 7)[6] % garmentWords.length != 4) seed++;
  seedRandom31(seed);
  demoTextBuffer name, email;
  demoPasswordBuffer password;
  rBuyer b = makeRandomBuyer(name, email, password);
  EXPECT_NE(std::strstr(b.b_email, ".Sport Suit."), nullptr) << b.b_email;
}

TEST(BuyerPassword, IsStoredAsASaltedHash) {
  auto r = draws(77, 5);
  std::string clear = word(placeWords, r[4]);
  seedRandom31(77);
  demoTextBuffer name1, email1, name2, email2;
  demoPasswordBuffer hash1, hash2;
  rBuyer a = makeRandomBuyer(name1, email1, hash1);
  seedRandom31(77);
  rBuyer b = makeRandomBuyer(name2, email2, hash2);
  EXPECT_STREQ(a.b_name, b.b_name);
  // The stored password must begin with "$6$" and must not contain the clear word.
  EXPECT_EQ(std::strncmp(a.b_passwd, "$6$", 3), 0) << a.b_passwd;
  // The same seed gives the same name both times, but the two hashes must differ.
  EXPECT_STRNE(a.b_passwd, b.b_passwd) << "each hash has its own salt";
  for (const char* hash : {a.b_passwd, b.b_passwd}) {
    EXPECT_EQ(std::strstr(hash, clear.c_str()), nullptr);
    EXPECT_TRUE(passwordMatches(clear.c_str(), hash));
    // Each hash must match its own place word and no other word in the table.
    for (uint32_t i = 0; i < placeWords.length; i++) {
      if (clear != placeWords.words[i]) {
        EXPECT_FALSE(passwordMatches(placeWords.words[i], hash));
      }
    }
  }
  demoPasswordBuffer chosen;
  hashPassword("a password typed in", chosen);
  EXPECT_TRUE(passwordMatches("a password typed in", chosen));
  // A trailing blank is enough to make the match fail.
  EXPECT_FALSE(passwordMatches("a password typed in ", chosen));
}

// r[0] to r[2] give garment, material and colour for the name, read back to front. r[3] and r[4]
// give the separate material and colour fields, r[5] the weight from 1 to 10, r[6] the price from
// 100 to 199, and r[7] must be the next draw.
TEST(RandomProduct, IsMadeFromSevenDrawsInOrder) {
  for (uint32_t seed : {1u, 2u, 99999u, 3000000001u}) {
    SCOPED_TRACE(seed);
    auto r = draws(seed, 8);
    seedRandom31(seed);
    demoTextBuffer name;
    rProduct p = makeRandomProduct(name);
    EXPECT_EQ(p.p_name, name);
    EXPECT_EQ(std::string(p.p_name),
              word(colorWords, r[2]) + " " + word(materialWords, r[1]) + " " + word(garmentWords, r[0]));
    EXPECT_EQ(std::string(p.p_material), word(materialWords, r[3]));
    EXPECT_EQ(std::string(p.p_color), word(colorWords, r[4]));
    EXPECT_EQ(p.p_weight, static_cast<float>(1 + r[5] % 10));
    EXPECT_EQ(p.p_price, 100 + r[6] % 100);
    EXPECT_EQ(p.contracts.length(), 0u);
    EXPECT_EQ(random31(), r[7]);
  }
}

// 2000 products must reach all 10 weights and all 100 prices, including both ends of each range.
TEST(RandomProduct, WeightsAndPricesStayInTheirRanges) {
  seedRandom31(2024);
  std::set<float> weights;
  std::set<int32_t> prices;
  for (int i = 0; i < 2000; i++) {
    demoTextBuffer name;
    rProduct p = makeRandomProduct(name);
    weights.insert(p.p_weight);
    prices.insert(p.p_price);
  }
  EXPECT_EQ(weights.size(), 10u);
  EXPECT_EQ(*weights.begin(), 1.0f);
  EXPECT_EQ(*weights.rbegin(), 10.0f);
  EXPECT_EQ(prices.size(), 100u);
  EXPECT_EQ(*prices.begin(), 100);
  EXPECT_EQ(*prices.rbegin(), 199);
}

}  // namespace
}  // namespace demo_test
