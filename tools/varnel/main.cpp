// varnel: create, inspect and repair database files from the shell.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace varnel::cli {
namespace {

// The order here is the order of the command list in the usage text; findCommand takes the first
// entry whose name matches exactly.
const Command* const commands[] = {&createCommand, &infoCommand, &recoverCommand, &tablesCommand, &dumpCommand,
                                   &generateCommand, &queryCommand, &shellCommand, &checkCommand};

// Returns nullptr for an unknown name; callers turn that into the bad-command-line status.
const Command* findCommand(const std::string& name) {
  for (const Command* c : commands) {
    if (name == c->name) return c;
  }
  return nullptr;
}

void printUsage(FILE* out) {
  std::fprintf(out,
               "Usage: varnel COMMAND [OPTIONS] FILE\n"
               "\n"
               "Commands:\n");
  // %-9s pads each name to nine columns so the summaries line up.
  for (const Command* c : commands) std::fprintf(out, "  %-9s %s\n", c->name, c->summary);
  std::fprintf(out,
               "\n"
               "Run 'varnel COMMAND --help' for the options of a command.\n"
               "Exit status: 0 success, 1 failure, 2 bad command line, 3 damaged file (info, dump, check).\n");
}

void printCommandHelp(const Command& c) {
  std::printf("Usage: varnel %s\n\n%s\n%s", c.synopsis, c.summary, c.details);
}

// No arguments prints usage on stderr as a bad command line, while -h, --help and a bare help
// print it on stdout as success.
int dispatch(int argc, char** argv) {
  if (argc < 2) {
    printUsage(stderr);
    return exitUsage;
  }
  std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    printUsage(stdout);
    return exitOk;
  }
  if (first == "help") {
    if (argc == 2) {
      printUsage(stdout);
      return exitOk;
    }
    const Command* c = findCommand(argv[2]);
    if (c == nullptr) {
      std::fprintf(stderr, "varnel: unknown command '%s'\n", argv[2]);
      return exitUsage;
    }
    printCommandHelp(*c);
    return exitOk;
  }
  const Command* c = findCommand(first);
  if (c == nullptr) {
    std::fprintf(stderr, "varnel: unknown command '%s' (see varnel --help)\n", argv[1]);
    return exitUsage;
  }
  // Only the words after the command name reach parseArgs.
  std::vector<std::string> args(argv + 2, argv + argc);
  ParsedArgs parsed;
  if (!parseArgs(*c, args, parsed)) return exitUsage;
  // --help wins over everything else given, once parseArgs has accepted the arguments.
  if (parsed.help) {
    printCommandHelp(*c);
    return exitOk;
  }
  return c->run(parsed);
}

}  // namespace
}  // namespace varnel::cli

int main(int argc, char** argv) {
  varnel::cli::parkDescribedClasses();
  int rc = varnel::cli::dispatch(argc, argv);
  // A failed flush only turns success into failure; a command that already failed keeps its own
  // status.
  if (std::fflush(stdout) != 0 && rc == varnel::cli::exitOk) {
    std::fprintf(stderr, "varnel: cannot write the output: %s\n", std::strerror(errno));
    return varnel::cli::exitFailure;
  }
  return rc;
}
