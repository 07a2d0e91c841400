// varnel shell: queries and dot-commands typed or piped, one a line, on a
// database opened read-only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include <unistd.h>

#include <editline/readline.h>

#include "check.h"
#include "cli.h"
#include "inspect.h"
#include "query_support.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace {

// The shell's help and the command's long help both expand this macro, so the two list the same
// commands.
#define SHELL_HELP_LINES \
    "TABLE: QUERY       rows of TABLE matching QUERY (nothing after the colon: all rows)\n" \
    ".tables            the tables with their row counts\n" \
    ".schema [TABLE]    stored definition: fields, types, indices, references, inverses\n" \
    ".json on|off       rows as JSON objects instead of the dump format\n" \
    ".explain on|off    say after each query how its rows were found\n" \
    ".timer on|off      say after each query how long it took\n" \
    ".limit N|off       show at most N rows of each query\n" \
    ".check             verify the file's integrity\n" \
    ".help              this text\n" \
    ".quit, .exit       leave the shell\n"

const char* const helpText = SHELL_HELP_LINES;

// All-blank input gives an empty string, not a substring built from npos.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Splits on any whitespace, with no quoting, so a table name containing blanks cannot be given to
// .schema.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// An array names its element type through recursion, and types not listed here fall back to
// typeName.
std::string typeText(const StoredField& f) {
  switch (f.type) {
    case dbField::tpLogical:
      return "logical";
    case dbField::tpInteger1:
      return "int1";
    case dbField::tpInteger2:
      return "int2";
    case dbField::tpInteger4:
      return "int4";
    case dbField::tpInteger8:
      return "int8";
    case dbField::tpFloat4:
      return "real4";
    case dbField::tpReal8:
      return "real8";
    case dbField::tpString:
      return "string";
    case dbField::tpReference:
      return "reference to " + printableName(f.refTable);
    case dbField::tpArray:
      return "array of " + typeText(*f.children.front());
    case dbField::tpComposite:
      return "structure";
    case dbField::tpBytes:
      return "bytes[" + std::to_string(f.size) + "]";
    default:
      return typeName(f.type);
  }
}

// Keeps display settings across lines. failed records that any line went wrong, which decides the
// exit status when input is piped.
class Shell {
 public:
  explicit Shell(QuerySession& session) : session(session) {}

  // False when the session should end.
  bool execute(const std::string& raw) {
    std::string line = trim(raw);
    if (line.empty()) return true;
    if (line[0] == '.') return command(line);
    // Only the first colon splits the line, so later colons belong to the query. For example,
    // "orders: note = 'a:b'" gives table "orders". A line with no colon yields an empty table name
    // and is rejected.
    size_t colon = line.find(':');
    std::string table = colon == std::string::npos ? "" : trim(line.substr(0, colon));
    if (table.empty() || table.find_first_of(" \t") != std::string::npos) {
      return error("expected TABLE: QUERY or a dot-command (see .help)");
    }
    query(table, trim(line.substr(colon + 1)));
    return true;
  }

  bool failed = false;

 private:
  // stdout is flushed first, so that when both streams reach the same terminal or pipe, the
  // message follows rows already printed. Returns true so that execute() keeps the session going.
  bool error(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    failed = true;
    return true;
  }

  void query(const std::string& table, const std::string& text) {
    // The clock spans run(), which also writes the rows, so the time includes output.
    auto start = std::chrono::steady_clock::now();
    std::fflush(stdout);
    QuerySession::Result r = session.run(table, text, options, stdout, stderr, "Error: ");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // run() has already reported the error on stderr. The plan and time are printed only for a
    // successful query.
    if (r.outcome != QuerySession::Outcome::ok) {
      failed = true;
      return;
    }
    if (explain) std::printf("plan: %s\n", r.plan.c_str());
    if (timer) std::printf("time: %.6f s\n", seconds);
  }

  // Anything but exactly one "on" or "off" argument is an error, and the flag is left unchanged.
  bool onOff(const std::vector<std::string>& args, bool& flag) {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return error("usage: " + args[0] + " on|off");
    flag = args[1] == "on";
    return true;
  }

  bool command(const std::string& line) {
    // The line starts with '.', so words() returns at least one word and args[0] exists.
    std::vector<std::string> args = words(line);
    const std::string& name = args[0];
    if (name == ".quit" || name == ".exit") return false;
    if (name == ".help") {
      std::fputs(helpText, stdout);
    } else if (name == ".tables") {
      tables();
    } else if (name == ".schema") {
      if (args.size() > 2) return error("usage: .schema [TABLE]");
      schema(args.size() == 2 ? args[1] : "");
    } else if (name == ".timer") {
      return onOff(args, timer);
    } else if (name == ".json") {
      return onOff(args, options.json);
    } else if (name == ".explain") {
      return onOff(args, explain);
    } else if (name == ".limit") {
      std::string why;
      if (args.size() != 2) return error("usage: .limit N|off");
      // "off" restores the unlimited default. Any other value must parse as a count.
      if (args[1] == "off") {
        options.limit = UINT64_MAX;
      } else if (!parseCount(args[1], UINT64_MAX, options.limit, why)) {
        return error(".limit: " + why);
      }
    } else if (name == ".check") {
      std::fflush(stdout);
      int problems = checkDatabaseFile(session.path(), stdout);
      // A negative result is taken as "the check could not run": the line is marked failed and no
      // summary is printed.
      if (problems < 0) {
        failed = true;
      } else {
        std::printf("check: %d problem%s found\n", problems, problems == 1 ? "" : "s");
      }
    } else {
      return error("unknown command " + name + " (see .help)");
    }
    return true;
  }

  void tables() {
    for (const auto& t : session.stored().tables()) {
      // The metatable is skipped. A table whose count cannot be read is still listed.
      if (t->id == dbMetatableId) continue;
      uint32_t count = 0;
      std::string why;
      std::string rows = session.rowCount(*t, count) ? std::to_string(count) + " rows" : "definition gone";
      std::printf("%-24s %s", printableName(t->name).c_str(), rows.c_str());
      if (!session.queryable(t->name, why)) std::printf("  (cannot be queried: %s)", why.c_str());
      std::printf("\n");
    }
  }

  void schema(const std::string& name) {
    bool shown = false;
    for (const auto& t : session.stored().tables()) {
      // Without a name, every table except the metatable is shown. With a name, every table of
      // that name is shown, including duplicates.
      if (name.empty() ? t->id == dbMetatableId : t->name != name) continue;
      shown = true;
      uint32_t count = 0;
      std::printf("table %s", printableName(t->name).c_str());
      if (session.rowCount(*t, count)) std::printf(" (%u rows)", count);
      std::printf("\n");
      // std::function lets the lambda call itself. Indentation grows by two blanks per nesting
      // level.
      std::function<void(const StoredField&, int)> field = [&](const StoredField& f, int depth) {
        std::string text = std::string(2 * depth, ' ') + printableName(f.name) + ": " + typeText(f);
        if (f.hashTable != 0) text += ", hash index";
        if (f.tTree != 0) text += ", T-tree index";
        if (!f.inverse.empty()) {
          const std::string& target = f.type == dbField::tpArray ? f.children.front()->refTable : f.refTable;
          text += ", inverse " + printableName(target) + "." + printableName(f.inverse);
        }
        std::printf("%s\n", text.c_str());
        // An array's element is in its type; only a structure element has
        // components to list.
        const StoredField* level = f.type == dbField::tpArray ? f.children.front() : &f;
        if (level->type == dbField::tpComposite) {
          for (const StoredField* c : level->children) field(*c, depth + 1);
        }
      };
      for (const StoredField* c : t->columns) field(*c, 1);
      std::string why;
      // The metatable gets no "cannot be queried" note.
      if (t->id != dbMetatableId && !session.queryable(t->name, why)) std::printf("  (cannot be queried: %s)\n", why.c_str());
    }
    // This is reported through error(), so an unknown table marks the session failed.
    if (!shown && !name.empty()) error("no table named \"" + printableName(name) + "\"");
  }

  QuerySession& session;
  QueryOptions options;
  bool timer = false;
  bool explain = false;
};

// When HOME is unset or empty, the result is empty, and runShell then neither reads nor writes a
// history file.
std::string historyPath() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) + "/.varnel_history" : "";
}

int runShell(const ParsedArgs& args) {
  const Command& cmd = shellCommand;
  std::string path;
  if (!singleFile(cmd, args, path)) return exitUsage;
  uint32_t lockTimeout = 0;
  if (!lockTimeoutOption(cmd, args, lockTimeout)) return exitUsage;
  QuerySession session;
  std::string error;
  if (!session.open(path, lockTimeout, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  // Whether stdin is a terminal chooses between the prompt with history and plain line reading,
  // and only piped input can end with exitFailure.
  bool interactive = isatty(STDIN_FILENO) != 0;
  Shell shell(session);

  if (!interactive) {
    char* buffer = nullptr;
    size_t capacity = 0;
    // getline reuses and grows one buffer across lines and returns -1 at end of input. The
    // trailing newline is removed later by trim().
    while (getline(&buffer, &capacity, stdin) >= 0) {
      if (!shell.execute(buffer)) break;
    }
    std::free(buffer);
    return shell.failed ? exitFailure : exitOk;
  }

  std::string history = historyPath();
  using_history();
  // Keeps at most 1000 entries, both in memory and in the file written at exit.
  stifle_history(1000);
  if (!history.empty()) read_history(history.c_str());
  std::printf("varnel shell on %s (read-only); .help for help\n", path.c_str());
  while (char* line = readline("varnel> ")) {
    std::string text = line;
    std::free(line);
    // Blank lines are not added to the history.
    if (!trim(text).empty()) add_history(text.c_str());
    if (!shell.execute(text)) break;
  }
  if (!history.empty()) write_history(history.c_str());
  // Ends the prompt line left open when end-of-input closes the shell. An interactive session
  // always exits with exitOk.
  std::printf("\n");
  return exitOk;
}

}  // namespace

// The fields are the name, usage, summary, long help, accepted options and handler, in the same
// order as the other commands.
const Command shellCommand = {
    "shell",
    "shell FILE [--lock-timeout MS]",
    "Query a database interactively.",
    "\n"
    "Opens FILE read-only (as 'varnel query' does) and reads lines: queries as\n"
    "  TABLE: QUERY\n"
    "(nothing after the colon selects all rows; the output is that of 'varnel\n"
    "query') and dot-commands:\n" SHELL_HELP_LINES
    "Errors (syntax errors with a caret, unknown tables, evaluation errors, bad\n"
    "commands) print a message on stderr and the session goes on. On a terminal\n"
    "lines are edited with history kept in ~/.varnel_history; otherwise lines\n"
    "are read without a prompt, and the exit status is 1 when any line failed.\n"
    "The file is never changed and no lock is held between lines; a line that\n"
    "waits for the lock longer than the lock timeout fails naming its holder.\n"
    "\n"
    "Options:\n"
    LOCK_TIMEOUT_HELP_LINE,
    {"lock-timeout"},
    runShell,
};

}  // namespace varnel::cli
