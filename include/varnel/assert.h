// Diagnostics for violated preconditions: these are programming errors, not
// runtime errors, so they stop the process at once.
#pragma once

namespace varnel {
[[noreturn]] void assertionFailed(const char* condition, const char* file, int line);
}

#define dbAssert(cond) \
  ((cond) ? (void)0 : ::varnel::assertionFailed(#cond, __FILE__, __LINE__))
