// varnel check: not written yet.
#include "cli.h"

namespace varnel::cli {
namespace {

int run(const ParsedArgs&) {
  printError("check", "not available yet");
  return exitFailure;
}

}  // namespace

const Command checkCommand = {"check", "check FILE", "Not available yet.", "", {}, &run};

}  // namespace varnel::cli
