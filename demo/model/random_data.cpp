/*
 * Generates the demo's random buyers, products and contracts from four word tables and a
 * per-thread linear congruential source. Each generator writes its texts into caller buffers and
 * points the record's fields at them or at table words, so those buffers must outlive the record.
 * Password salts come from getrandom, so hashing never uses up a random31 draw.
 */
#include "model/random_data.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

const char* const colors[] = {"Red",  "Blue", "White", "Black",  "Yellow", "Green",
                              "Gray", "Navy", "Lime",  "Purple", "Orange", "Teal"};
const char* const materials[] = {"Woolean", "Serge", "Flannel", "Gaberdine", "Whipcord", "Tweed", "Khaki", "Vinylon"};
const char* const garments[] = {"Jacket", "Lapel",  "Sleeve", "Trouser", "Sport Suit", "Button", "Coat",  "Tie",
                                "Waistcoat", "Cape", "Collar", "Glove",  "Cuff",  "Sock",  "Shoe",   "Skirt",
                                "Blouse", "Belt",   "Veil",    "Lace",   "Stole", "Sweater", "Raincoat", "Hat"};
const char* const places[] = {"Asia",       "Athens",    "Australia", "Bangkok",     "Bonn",       "Cairo",
                              "California", "Cambodia",  "China",     "Congo",       "Delhi",      "England",
                              "Germany",    "Haiti",     "HongKong",  "India",       "Indonesia",  "Korea",
                              "London",     "LosAngeles", "Macao",    "Malaya",      "Mexico",     "Moscow",
                              "Netherlands", "NewYork",  "NewZealand", "Philippines", "Portugal",  "Russia",
                              "Sydney",     "Sweden"};

template <size_t N>
constexpr demoWordTable table(const char* const (&words)[N]) {
  return {words, static_cast<uint32_t>(N)};
}

// Because the state is thread_local, the main thread's time-based seed never reaches a worker
// thread, and a worker starts from 1.
thread_local uint64_t randomState = 1;

// Salted SHA-512 in crypt(3) form: quick enough for batches of buyers.
constexpr const char* passwordMethod = "$6$";

// getrandom may return fewer bytes than asked for, so the loop advances and repeats until the
// buffer is full. An interrupted call is retried, and any other error ends the program.
void fillRandom(void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size != 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Each step calls next() and jumps back to first() at the end. With three rows and two steps from
// the last row, the cursor ends on the second row.
template <class Cursor>
void moveWrapping(Cursor& cursor, int32_t steps) {
  for (int32_t i = 0; i < steps; i++) {
    if (!cursor.next()) cursor.first();
  }
}

}  // namespace

const demoWordTable colorWords = table(colors);
const demoWordTable materialWords = table(materials);
const demoWordTable garmentWords = table(garments);
const demoWordTable placeWords = table(places);

// A 64-bit linear congruential step; the high bits are the good ones.
int32_t random31() {
  randomState = randomState * 6364136223846793005ULL + 1442695040888963407ULL;
  // Keeping the top 31 bits gives a nonnegative int32, so a modulo by a positive count never goes
  // negative.
  return static_cast<int32_t>(randomState >> 33);
}

void seedRandom31(uint32_t seed) { randomState = seed; }

const char* pickWord(const demoWordTable& t) {
  return t.words[t.length != 0 ? static_cast<uint32_t>(random31()) % t.length : 0];
}

void hashPassword(const char* clear, demoPasswordBuffer& hash) {
  char entropy[16];
  fillRandom(entropy, sizeof entropy);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 lets the library choose its default cost. The 16 entropy bytes are encoded into
  // the setting string that crypt_r reads next.
  if (crypt_gensalt_rn(passwordMethod, 0, entropy, sizeof entropy, setting, sizeof setting) == nullptr) {
    std::perror("crypt_gensalt_rn");
    std::abort();
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(clear, setting, data.get());
  // crypt_r reports failure as null or as a string starting with '*'. A hash with no room left for
  // the terminator also aborts instead of being cut.
  if (out == nullptr || out[0] == '*' || std::strlen(out) >= sizeof hash) {
    std::fputs("password hashing failed\n", stderr);
    std::abort();
  }
  std::strcpy(hash, out);
}

bool passwordMatches(const char* clear, const char* hash) {
  auto data = std::make_unique<crypt_data>();
  // Passing the stored hash as the setting reuses its method and salt, so the same clear text
  // reproduces the hash exactly.
  const char* out = crypt_r(clear, hash, data.get());
  return out != nullptr && out[0] != '*' && std::strcmp(out, hash) == 0;
}

rBuyer makeRandomBuyer(demoTextBuffer& name, demoTextBuffer& email, demoPasswordBuffer& password) {
  rBuyer b;
  const char* place1 = pickWord(placeWords);
  const char* garment1 = pickWord(garmentWords);
  const char* material1 = pickWord(materialWords);
  const char* colour1 = pickWord(colorWords);
  // The words are drawn place first but printed colour first, as in Red_Serge_Coat_Cairo. The
  // longest choices make 39 characters, well within the buffer.
  std::snprintf(name, sizeof name, "%s_%s_%s_%s", colour1, material1, garment1, place1);
  // The clear password is a place word drawn from random31. The email draws that follow stay in
  // their fixed sequence.
  hashPassword(pickWord(placeWords), password);
  const char* place2 = pickWord(placeWords);
  const char* garment2 = pickWord(garmentWords);
  const char* material2 = pickWord(materialWords);
  const char* colour2 = pickWord(colorWords);
  std::snprintf(email, sizeof email, "%s@%s.%s.%s", colour2, material2, garment2, place2);
  b.b_name = name;
  b.b_passwd = password;
  b.b_email = email;
  b.b_money = 100000;
  return b;
}

rProduct makeRandomProduct(demoTextBuffer& name) {
  rProduct p;
  const char* garment = pickWord(garmentWords);
  const char* material = pickWord(materialWords);
  const char* colour = pickWord(colorWords);
  std::snprintf(name, sizeof name, "%s %s %s", colour, material, garment);
  p.p_name = name;
  p.p_material = pickWord(materialWords);
  p.p_color = pickWord(colorWords);
  // Weight runs from 1 to 10 and price from 100 to 199.
  p.p_weight = static_cast<float>(1 + random31() % 10);
  p.p_price = 100 + random31() % 100;
  return p;
}

rContract makeRandomContract(varnel::varnelCursor<rBuyer>& buyers, varnel::varnelCursor<rProduct>& products,
                             int32_t& nextContractId) {
  rContract c;
  // Buyers move 1 to 3 rows and products 2 to 3 rows, so consecutive contracts spread over both
  // tables.
  moveWrapping(buyers, 1 + random31() % 3);
  c.buyer = buyers.currentReference();
  moveWrapping(products, 2 + random31() % 2);
  c.product = products.currentReference();

  int32_t days = random31() % 1000;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  std::time_t midnight = std::mktime(&tm);
  // The delivery is local midnight today minus 0 to 999 days, stored as a 32-bit seconds stamp.
  c.c_delivery.stamp = static_cast<int32_t>(midnight - static_cast<std::time_t>(days) * 86400);

  c.c_quantity = 1 + random31() % 1000;
  c.c_price = 1 + random31() % 1000000;
  c.c_id = nextContractId++;
  return c;
}

int32_t firstContractIdOfBatch(varnel::varnelCursor<rContract>& contracts) {
  if (contracts.select() < 1) return 1;
  return contracts.last()->c_id + 1;
}
