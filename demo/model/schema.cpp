/*
 * Breaks a stored seconds stamp into local calendar fields for dbDateTime, and registers the three
 * record types with the database.
 */
#include "model/schema.h"

#include <ctime>

namespace {

std::tm localTime(int32_t stamp) {
  std::tm tm{};
  std::time_t t = stamp;
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

// Each accessor converts the stamp afresh. Month, day of year and weekday are shifted to count
// from 1 (Sunday is 1), and year is shifted by 1900.
int dbDateTime::year() const { return localTime(stamp).tm_year + 1900; }
int dbDateTime::month() const { return localTime(stamp).tm_mon + 1; }
int dbDateTime::day() const { return localTime(stamp).tm_mday; }
int dbDateTime::dayOfYear() const { return localTime(stamp).tm_yday + 1; }
int dbDateTime::dayOfWeek() const { return localTime(stamp).tm_wday + 1; }
int dbDateTime::hour() const { return localTime(stamp).tm_hour; }
int dbDateTime::minute() const { return localTime(stamp).tm_min; }
int dbDateTime::second() const { return localTime(stamp).tm_sec; }

// Registered in this order when the program starts; they bind to the
// database opened next.
VARNEL_REGISTER(rProduct);
VARNEL_REGISTER(rBuyer);
VARNEL_REGISTER(rContract);
