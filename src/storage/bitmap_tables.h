// Byte tables for the bitmap search: whole bitmap bytes are judged at once.
#pragma once
#include <array>
#include <cstdint>

namespace varnel::bitmap {

struct Tables {
  std::array<uint8_t, 256> lowFreeBits{};      // zero bits below the lowest one bit
  std::array<uint8_t, 256> highFreeBits{};     // zero bits above the highest one bit
  std::array<uint8_t, 256> longestFreeRun{};   // longest run of zero bits
  std::array<uint8_t, 256> longestFreeRunAt{}; // lowest position of the first such run
};

constexpr Tables makeTables() {
  Tables t;
  for (int b = 0; b < 256; b++) {
    int low = 0;
    while (low < 8 && !(b & (1 << low))) low++;
    int high = 0;
    while (high < 8 && !(b & (0x80 >> high))) high++;
    int best = 0, bestAt = 0, run = 0;
    for (int k = 0; k < 8; k++) {
      if (b & (1 << k)) {
        run = 0;
      } else if (++run > best) {
        best = run;
        bestAt = k - run + 1;
      }
    }
    t.lowFreeBits[b] = static_cast<uint8_t>(low);
    t.highFreeBits[b] = static_cast<uint8_t>(high);
    t.longestFreeRun[b] = static_cast<uint8_t>(best);
    t.longestFreeRunAt[b] = static_cast<uint8_t>(best == 0 ? 0 : bestAt);
  }
  return t;
}

inline constexpr Tables tables = makeTables();

}  // namespace varnel::bitmap
