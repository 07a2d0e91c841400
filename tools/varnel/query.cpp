// varnel query: not written yet.
#include "cli.h"

namespace varnel::cli {
namespace {

int run(const ParsedArgs&) {
  printError("query", "not available yet");
  return exitFailure;
}

}  // namespace

const Command queryCommand = {"query", "query FILE", "Not available yet.", "", {}, &run};

}  // namespace varnel::cli
