// varnel recover: open a database as an application would, which undoes the
// transaction a crash interrupted, and close it cleanly.
#include <cstdio>

#include "check.h"
#include "cli.h"
#include "inspect.h"
#include "storage/lock_monitor.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::cli {
namespace {

int runRecover(const ParsedArgs& args) {
  const Command& cmd = recoverCommand;
  std::string path;
  if (!singleFile(cmd, args, path)) return exitUsage;
  uint64_t timeout = dbWaitForever;
  if (!countOption(cmd, args, "lock-timeout", dbWaitForever, timeout)) return exitUsage;
  std::string name = args.values.count("name") != 0 ? args.values.at("name") : databaseNameFor(path);
  if (name.empty()) {
    printError(cmd.name, "--name: the database name must not be empty");
    return exitUsage;
  }

  // The engine formats whatever it does not recognise, and creates a missing
  // file: both are refused here, before it gets the chance.
  dbFileHeader before;
  std::string error;
  if (!readDatabaseHeader(path, before, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  bool wasDirty = before.isDirty != 0;
  // Recovery brings back the last committed state; when that state is
  // itself damaged there is nothing sound to bring back.
  if (std::FILE* sink = std::fopen("/dev/null", "w"); sink != nullptr) {
    int problems = checkDatabaseFile(path, sink);
    std::fclose(sink);
    if (problems != 0) {
      printError(cmd.name, path + " is damaged; recover repairs only an interrupted transaction. Run 'varnel check " +
                               path + "' to see what is wrong");
      return problems > 0 ? exitDamaged : exitFailure;
    }
  }

  ToolDatabase db(cmd.name, path, defaultInitialFileSize, defaultIndexCapacity);
  if (!db.open(name.c_str(), path.c_str(), static_cast<uint32_t>(timeout))) return exitFailure;
  // Another live user means the open joined it: the flag may be that
  // process's own, and only the last process to leave may clear it.
  int otherUsers = engineOf(db).getMonitor()->nUsers.load() - 1;
  db.close();

  dbFileHeader after;
  if (!readDatabaseHeader(path, after, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  if (otherUsers > 0) {
    if (after.isDirty != 0) {
      printError(cmd.name, path + " is in use by " + std::to_string(otherUsers) +
                               " other process(es) and stays dirty until they close it");
      return exitFailure;
    }
    std::printf("%s: clean (in use by %d other process(es))\n", path.c_str(), otherUsers);
    return exitOk;
  }
  if (after.isDirty != 0) {
    printError(cmd.name, path + " is still dirty after a clean close");
    return exitFailure;
  }
  if (wasDirty) {
    std::printf("%s: repaired: the file was not closed cleanly; the transaction in progress was undone\n",
                path.c_str());
  } else {
    std::printf("%s: clean, nothing to repair\n", path.c_str());
  }
  return exitOk;
}

}  // namespace

const Command recoverCommand = {
    "recover",
    "recover FILE [--name NAME] [--lock-timeout MS]",
    "Repair a database file left dirty by a crash and close it cleanly.",
    "\n"
    "Opens FILE for writing as an application would: a file that was not closed\n"
    "cleanly gets its last committed state back (the transaction in progress at\n"
    "the crash is undone). Says whether a repair happened. A missing file or one\n"
    "that is not a formatted database file is refused, never created or formatted;\n"
    "so is a file whose committed state is damaged (exit status 3): 'varnel check'\n"
    "says what is wrong with it.\n"
    "\n"
    "Options:\n"
    "  --name NAME        database name the applications open the file under\n"
    "                     (default: FILE's name without directory and extension)\n"
    "  --lock-timeout MS  how long to wait for the database lock a live process\n"
    "                     holds before giving up (default: wait forever); the lock\n"
    "                     of a process that died is taken back at once\n",
    {"name", "lock-timeout"},
    runRecover,
};

}  // namespace varnel::cli
