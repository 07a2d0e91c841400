// varnel query: the rows of any database that match a query, found by the
// engine's compiler and select over descriptors made from the stored table
// definitions.
#include <cstdio>

#include "cli.h"
#include "query_support.h"

namespace varnel::cli {
namespace {

int runQuery(const ParsedArgs& args) {
  const Command& cmd = queryCommand;
  // An empty FILE is rejected, and more than three words usually means the shell split an unquoted
  // query.
  if (args.positional.size() < 2 || args.positional.size() > 3 || args.positional[0].empty()) {
    printError(cmd.name, args.positional.size() < 2 ? "expected FILE, TABLE and a query" : "too many arguments "
                                                                                          "(quote the query text)");
    std::fprintf(stderr, "usage: varnel %s\n", cmd.synopsis);
    return exitUsage;
  }
  QueryOptions options;
  // --limit is read as a count no greater than UINT64_MAX.
  if (!countOption(cmd, args, "limit", UINT64_MAX, options.limit)) return exitUsage;
  if (auto it = args.values.find("format"); it != args.values.end()) {
    if (it->second != "json" && it->second != "text") {
      printError(cmd.name, "--format: '" + it->second + "' is neither text nor json");
      return exitUsage;
    }
    options.json = it->second == "json";
  }
  if (args.values.count("json") != 0) {
    // --json with --format json is accepted; only an explicit --format text conflicts.
    if (args.values.count("format") != 0 && !options.json) {
      printError(cmd.name, "--json contradicts --format text");
      return exitUsage;
    }
    options.json = true;
  }
  uint32_t lockTimeout = 0;
  if (!lockTimeoutOption(cmd, args, lockTimeout)) return exitUsage;
  const std::string& path = args.positional[0];
  // A missing QUERY is passed as empty text, which selects all rows.
  std::string text = args.positional.size() == 3 ? args.positional[2] : "";

  QuerySession session;
  std::string error;
  // A file that cannot be opened is a failure, status 1, not a bad command line.
  if (!session.open(path, lockTimeout, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  // The prefix makes the session's messages read as this command's own.
  std::string prefix = std::string("varnel: ") + cmd.name + ": ";
  QuerySession::Result r = session.run(args.positional[1], text, options, stdout, stderr, prefix);
  // The plan is printed after an output error as well, since the select itself ran.
  if (r.outcome == QuerySession::Outcome::ok || r.outcome == QuerySession::Outcome::outputError) {
    std::fprintf(stderr, "plan: %s\n", r.plan.c_str());
  }
  // An output error is reported by main when it flushes.
  return r.outcome == QuerySession::Outcome::ok || r.outcome == QuerySession::Outcome::outputError ? exitOk
                                                                                                  : exitFailure;
}

}  // namespace

// The command's name, synopsis, summary and help text, the options it accepts, its run function
// and the json flag, as parseArgs, dispatch and printCommandHelp use them.
const Command queryCommand = {
    "query",
    "query FILE TABLE [QUERY] [--json | --format text|json] [--limit N] [--lock-timeout MS]",
    "Print the rows of a table that match a query.",
    "\n"
    "Runs QUERY, a condition of the query language with optional START FROM,\n"
    "FOLLOW BY and ORDER BY clauses (literals only; no bound variables), on TABLE\n"
    "of any database file: the tables are described from their stored\n"
    "definitions, so references and inverse paths resolve; calls of methods are\n"
    "not available. No QUERY, or an empty one, selects all rows. The file is\n"
    "opened read-only through the engine and never changed; a file that was not\n"
    "closed cleanly must be recovered first unless a program has it open.\n"
    "\n"
    "Output, one line per matching row in the order of the select:\n"
    "  text: the format of 'varnel dump' (#ID field=value ...)\n"
    "  json: one JSON object per line: \"#id\" (the row's object id), then the\n"
    "        stored field names, components of structures by their path names\n"
    "        (\"c_delivery.stamp\"); arrays are lists, references object ids or\n"
    "        null, raw bytes \"0x...\" strings, reals that are not finite null;\n"
    "        string bytes that are not UTF-8 are read as Latin-1.\n"
    "Fields whose name contains \"passwd\" or \"password\" are shown as ********.\n"
    "After the rows one line on stderr tells how they were found:\n"
    "  plan: PLAN   (\"all rows\", \"scan\", \"hash index on b_name\", ...)\n"
    "A syntax error prints the engine's message, the query text and a caret\n"
    "under the reported position; an evaluation error (division by zero, null\n"
    "reference, index out of range) prints its message. Both, like an unknown\n"
    "table, exit with status 1.\n"
    "\n"
    "Options:\n"
    "  --json      the same as --format json\n"
    "  --format F  text (default) or json\n"
    "  --limit N   print at most the first N matching rows\n"
    LOCK_TIMEOUT_HELP_LINE,
    {"limit", "format", "lock-timeout"},
    runQuery,
    {"json"},
};

}  // namespace varnel::cli
