// Delivery dates as the demo's forms type and show them: day, month and year
// boxes turned into local midnight with the platform's normalisation.
#pragma once
#include <cstdint>
#include <string>

// Local midnight of the day; a year above 1900 counts from 1900, a smaller
// one is taken as years after 1900 (99 is 1999, 100 is 2000). Out-of-range
// days and months are normalised (31/2/2001 is 3 March 2001); a moment that
// does not fit the stored stamp gives -1.
int32_t deliveryStamp(int day, int month, int year);

// The stamp's local date; false for the stamp -1 (no date).
bool deliveryParts(int32_t stamp, int& day, int& month, int& year);

// "%d/%m/%Y" in local time.
std::string deliveryText(int32_t stamp);
