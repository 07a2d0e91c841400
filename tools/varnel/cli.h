// Shared pieces of the varnel tool: the command table, argument parsing and
// the database object the commands open files with.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varnel/database.h"

namespace varnel::cli {

// Exit statuses, the same for every command.
constexpr int exitOk = 0;
constexpr int exitFailure = 1;  // the operation failed (message on stderr)
constexpr int exitUsage = 2;    // bad command line
constexpr int exitDamaged = 3;  // the file was read but is damaged

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // option name without dashes -> value
  bool help = false;
};

struct Command {
  const char* name;
  const char* synopsis;  // after "varnel "
  const char* summary;   // one line for the command list
  const char* details;   // the rest of the command's help
  std::vector<std::string> valueOptions;  // option names (without "--") that take a value
  int (*run)(const ParsedArgs& args);
  std::vector<std::string> flagOptions = {};  // options without a value; stored as "1"
};

extern const Command createCommand;
extern const Command infoCommand;
extern const Command recoverCommand;
extern const Command tablesCommand;
extern const Command dumpCommand;
extern const Command generateCommand;
extern const Command queryCommand;
extern const Command shellCommand;
extern const Command checkCommand;

// Marks the described classes linked into the tool (the demo's) as
// belonging to no database, so that opening a file does not bind them;
// 'generate' claims them for its own database.
void parkDescribedClasses();

// Prints "varnel: <command>: <text>" to stderr.
void printError(const char* command, const std::string& text);

// Splits the command's arguments into options and positionals. On error
// prints a message and returns false.
bool parseArgs(const Command& cmd, const std::vector<std::string>& args, ParsedArgs& out);

// A non-negative decimal number with an optional binary suffix K, M or G,
// at most `max`. On error sets `error` and returns false.
bool parseCount(const std::string& text, uint64_t max, uint64_t& value, std::string& error);

// Reads option `name` as a count; leaves `value` alone when absent. Prints
// the error and returns false for a bad value.
bool countOption(const Command& cmd, const ParsedArgs& args, const std::string& name, uint64_t max,
                 uint64_t& value);

// How long commands that read through the engine wait for the database
// lock before they give up naming its holder: --lock-timeout MS.
constexpr uint32_t defaultLockTimeoutMs = 10000;
#define LOCK_TIMEOUT_HELP_LINE \
  "  --lock-timeout MS  wait at most MS milliseconds (default 10000) for the\n" \
  "              lock a writer holds, then fail naming the process holding it\n"
// Reads --lock-timeout into milliseconds; prints the error and returns
// false for a bad value.
bool lockTimeoutOption(const Command& cmd, const ParsedArgs& args, uint32_t& ms);

// Exactly one FILE argument; prints the error otherwise.
bool singleFile(const Command& cmd, const ParsedArgs& args, std::string& file);

// The database name for a file: its name without directory and extension.
std::string databaseNameFor(const std::string& path);

// The database as the tool opens it: engine errors that the engine would
// only print go to stderr prefixed with the command and file.
class ToolDatabase : public varnelDatabase {
 public:
  ToolDatabase(const char* command, std::string file, uint32_t initialFileSize, uint32_t initialIndexCapacity);
  void reportError(int kind, const char* message, int argument) override;
  const std::string& file() const { return filePath; }

  // Set once the engine met damage (the operation failed and its
  // transaction was rolled back).
  std::atomic<bool> damageReported{false};

 private:
  const char* command;
  std::string filePath;
};

// Defaults of a new file: those of the demo application.
constexpr uint32_t defaultInitialFileSize = 1048576;
constexpr uint32_t defaultGrowthQuantum = 4194304;
constexpr uint32_t defaultIndexCapacity = 524288;

}  // namespace varnel::cli
