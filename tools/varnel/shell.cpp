// varnel shell: not written yet.
#include "cli.h"

namespace varnel::cli {
namespace {

int run(const ParsedArgs&) {
  printError("shell", "not available yet");
  return exitFailure;
}

}  // namespace

const Command shellCommand = {"shell", "shell FILE", "Not available yet.", "", {}, &run};

}  // namespace varnel::cli
