/*
 * Converts between day, month and year and an int32 stamp of local midnight through mktime and
 * localtime_r, with -1 standing for no date.
 */
#include "app/delivery_date.h"

#include <ctime>
#include <limits>

int32_t deliveryStamp(int day, int month, int year) {
  std::tm t{};
  // 2001 becomes 101, while 99 stays 99, which is 1999.
  t.tm_year = year > 1900 ? year - 1900 : year;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // -1 lets mktime decide whether daylight saving applies.
  t.tm_isdst = -1;
  const std::time_t moment = std::mktime(&t);
  // Both mktime's failure value and moments outside int32 give -1.
  if (moment == static_cast<std::time_t>(-1) || moment < std::numeric_limits<int32_t>::min() ||
      moment > std::numeric_limits<int32_t>::max()) {
    return -1;
  }
  return static_cast<int32_t>(moment);
}

bool deliveryParts(int32_t stamp, int& day, int& month, int& year) {
  if (stamp == -1) return false;
  const std::time_t moment = stamp;
  std::tm t{};
  if (localtime_r(&moment, &t) == nullptr) return false;
  day = t.tm_mday;
  month = t.tm_mon + 1;
  year = t.tm_year + 1900;
  return true;
}

std::string deliveryText(int32_t stamp) {
  const std::time_t moment = stamp;
  std::tm t{};
  if (localtime_r(&moment, &t) == nullptr) return {};
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%d/%m/%Y", &t);
  return std::string(text, n);
}
