// varnel dump: the rows of one table, decoded through the table's stored
// definition alone; a read-only mapping, never the engine.
#include <cstdio>

#include "cli.h"
#include "inspect.h"
#include "stored_schema.h"
#include "storage/engine.h"

namespace varnel::cli {
namespace {

// Needs exactly two positionals with a non-empty FILE. Reads --limit, where absent means no limit,
// and opens the file through StoredDatabase rather than the engine. When TABLE is missing, the
// message lists every stored table name.
int runDump(const ParsedArgs& args) {
  const Command& cmd = dumpCommand;
  if (args.positional.size() != 2 || args.positional[0].empty()) {
    printError(cmd.name, args.positional.size() < 2 ? "expected FILE and TABLE" : "expected one FILE and one TABLE");
    std::fprintf(stderr, "usage: varnel %s\n", cmd.synopsis);
    return exitUsage;
  }
  const std::string& path = args.positional[0];
  const std::string& name = args.positional[1];
  uint64_t limit = UINT64_MAX;
  if (!countOption(cmd, args, "limit", UINT64_MAX, limit)) return exitUsage;

  StoredDatabase db;
  std::string error;
  if (!db.open(path, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  const StoredTable* table = db.find(name);
  if (table == nullptr) {
    std::string names;
    // Stored names come from the file, so they are escaped with printableName before they reach
    // the terminal.
    for (const auto& t : db.tables()) names += (names.empty() ? "" : ", ") + printableName(t->name);
    printError(cmd.name, path + ": no table named \"" + printableName(name) + "\" (tables: " + names + ")");
    return exitFailure;
  }
  uint64_t shown = 0;
  // A limit of 0 skips the walk, so ok stays true and no row is read. Otherwise the callback stops
  // the walk by returning false: with limit 3 it returns true after rows 1 and 2, and false after
  // row 3.
  bool ok = limit == 0 || db.forEachRow(
                              *table,
                              [&](oid_t id, const std::string& values) {
                                std::printf("#%u %s\n", id, values.c_str());
                                return ++shown < limit;
                              },
                              error);
  // Rows are flushed before the damage message so that stdout and stderr come out in order on a
  // shared terminal.
  std::fflush(stdout);
  if (!ok) {
    printError(cmd.name, path + ": damaged: " + error);
    return exitDamaged;
  }
  return exitOk;
}

}  // namespace

const Command dumpCommand = {
    "dump",
    "dump FILE TABLE [--limit N]",
    "Print the rows of a table, decoded through its stored definition.",
    "\n"
    "Reads the committed state of FILE through a read-only mapping, without the\n"
    "application's classes and without the engine (see 'varnel tables'). One line\n"
    "per row, in table order:\n"
    "  #ID field=value field=value ...\n"
    "Values: integers and reals as numbers, logicals as true/false, strings quoted\n"
    "(\\\" \\\\ and \\xNN escapes), references as #ID or null, arrays as [v, v],\n"
    "structures as {component=v, ...}, raw bytes as 0x followed by hex digits.\n"
    "Fields whose name contains \"passwd\" or \"password\" are shown as ********.\n"
    "A damaged row list or row stops the dump with exit status 3.\n"
    "\n"
    "Options:\n"
    "  --limit N   print at most the first N rows\n",
    {"limit"},
    runDump,
};

}  // namespace varnel::cli
