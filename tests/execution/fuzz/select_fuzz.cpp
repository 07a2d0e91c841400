// libFuzzer target: arbitrary query texts and bound values through
// compilation and select on a small database (see select_fuzz_support.h
// for the input layout).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "execution/select_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = varnel::test::runSelectInput(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "broken invariant: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
