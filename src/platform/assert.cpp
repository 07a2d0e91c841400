#include "platform/assert.h"

#include <cstdio>
#include <cstdlib>

namespace varnel {

std::string assertionText(const char* condition, const char* file, int line) {
  return std::string("Assertion failed: ") + condition + ", file " + file + ", line " + std::to_string(line);
}

// The only place in the library that may end the process, and only in a
// debugging build.
void assertionFailed(const char* condition, const char* file, int line) {
#ifdef VARNEL_DEBUG_ABORT
  std::fprintf(stderr, "%s\n", assertionText(condition, file, line).c_str());
  std::fflush(stderr);
  std::abort();
#else
  throw dbAssertionFailure{assertionText(condition, file, line)};
#endif
}

}  // namespace varnel
