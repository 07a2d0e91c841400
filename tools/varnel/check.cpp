// varnel check: not written yet.
#include "check.h"

#include "cli.h"

namespace varnel::cli {

int checkDatabaseFile(const std::string&, std::FILE* out) {
  std::fprintf(out, "check is not available yet\n");
  return -1;
}

namespace {

int run(const ParsedArgs&) {
  printError("check", "not available yet");
  return exitFailure;
}

}  // namespace

const Command checkCommand = {"check", "check FILE", "Not available yet.", "", {}, &run};

}  // namespace varnel::cli
