/*
 * Command-line handling shared by the varnel subcommands. parseArgs splits arguments into
 * positional ones and options, using the flagOptions and valueOptions of a Command. parseCount and
 * countOption read sizes with K, M and G suffixes, and singleFile demands exactly one FILE
 * operand. Every failure is reported once through printError and returns false for the caller to
 * turn into an exit status. ToolDatabase prefixes engine error reports with the command and file.
 */
#include <charconv>
#include <cstdio>

#include "cli.h"

namespace varnel::cli {

void printError(const char* command, const std::string& text) {
  std::fprintf(stderr, "varnel: %s: %s\n", command, text.c_str());
}

bool parseArgs(const Command& cmd, const std::vector<std::string>& args, ParsedArgs& out) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // "-" alone and anything not starting with '-' are operands, as is every argument after "--".
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // Help is only recorded, so any later unknown option is still reported.
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    // Short options other than -h are not supported, so any other single-dash word is refused.
    if (a.compare(0, 2, "--") != 0) {
      printError(cmd.name, "unknown option '" + a + "' (see varnel " + cmd.name + " --help)");
      return false;
    }
    std::string name = a.substr(2), value;
    bool inlineValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
      inlineValue = true;
    }
    bool flag = false;
    for (const std::string& o : cmd.flagOptions) flag = flag || o == name;
    // Flags are stored as "1"; a repeated flag is accepted, while a repeated value option is
    // refused below.
    if (flag) {
      if (inlineValue) {
        printError(cmd.name, "option '--" + name + "' takes no value");
        return false;
      }
      out.values[name].assign(1, '1');  // (not = "1": a false -Wrestrict in GCC 12 at -O3)
      continue;
    }
    bool known = false;
    for (const std::string& o : cmd.valueOptions) known = known || o == name;
    if (!known) {
      printError(cmd.name, "unknown option '--" + name + "' (see varnel " + cmd.name + " --help)");
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        printError(cmd.name, "option '--" + name + "' needs a value");
        return false;
      }
      // A separate value is taken verbatim even if it starts with '-', so "--name -x" gives "-x".
      value = args[++i];
    }
    if (out.values.count(name) != 0) {
      printError(cmd.name, "option '--" + name + "' given twice");
      return false;
    }
    out.values[name] = value;
  }
  return true;
}

bool parseCount(const std::string& text, uint64_t max, uint64_t& value, std::string& error) {
  const char* first = text.data();
  const char* last = first + text.size();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  // A first character that is not a digit (a sign or a space) is refused, since from_chars alone
  // would accept neither "+" nor leading space but would accept "-" for unsigned.
  if (first == last || (*first < '0' || *first > '9') || ec == std::errc::invalid_argument) {
    error = "'" + text + "' is not a number";
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    error = "'" + text + "' is too large (at most " + std::to_string(max) + ")";
    return false;
  }
  unsigned shift = 0;
  if (end != last) {
    std::string suffix(end, last);
    if (suffix == "K" || suffix == "k" || suffix == "KiB") {
      shift = 10;
    } else if (suffix == "M" || suffix == "MiB") {
      shift = 20;
    } else if (suffix == "G" || suffix == "GiB") {
      shift = 30;
    } else {
      error = "'" + text + "' is not a number (suffixes: K, M, G)";
      return false;
    }
  }
  // Comparing against max shifted right also keeps v << shift from overflowing: for "4K" with max
  // 1048576, 4 <= 1024 and the value is 4096.
  if (v > (max >> shift)) {
    error = "'" + text + "' is too large (at most " + std::to_string(max) + ")";
    return false;
  }
  value = v << shift;
  return true;
}

bool countOption(const Command& cmd, const ParsedArgs& args, const std::string& name, uint64_t max,
                 uint64_t& value) {
  auto it = args.values.find(name);
  // An absent option leaves `value` untouched, so callers preset the default, as lockTimeoutOption
  // does.
  if (it == args.values.end()) return true;
  std::string error;
  if (!parseCount(it->second, max, value, error)) {
    printError(cmd.name, "--" + name + ": " + error);
    return false;
  }
  return true;
}

bool lockTimeoutOption(const Command& cmd, const ParsedArgs& args, uint32_t& ms) {
  uint64_t value = defaultLockTimeoutMs;
  // The upper bound is dbWaitForever, so that value itself is the largest accepted timeout.
  if (!countOption(cmd, args, "lock-timeout", dbWaitForever, value)) return false;
  ms = static_cast<uint32_t>(value);
  return true;
}

bool singleFile(const Command& cmd, const ParsedArgs& args, std::string& file) {
  // An empty operand counts as a wrong FILE too; "missing FILE" is printed only when no operand
  // was given at all.
  if (args.positional.size() != 1 || args.positional[0].empty()) {
    printError(cmd.name, args.positional.empty() ? "missing FILE" : "expected one FILE");
    std::fprintf(stderr, "usage: varnel %s\n", cmd.synopsis);
    return false;
  }
  file = args.positional[0];
  return true;
}

// "/data/shop.mem" gives "shop", "dir/" gives "dir", "a.b.c" gives "a.b" and ".hidden" stays
// ".hidden".
std::string databaseNameFor(const std::string& path) {
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (size_t slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  // A leading dot starts a hidden name, not an extension.
  if (size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

ToolDatabase::ToolDatabase(const char* cmd, std::string path, uint32_t initialFileSize, uint32_t initialIndexCapacity)
    : varnelDatabase(dbAllAccess, initialFileSize, defaultGrowthQuantum, initialIndexCapacity, 1),
      command(cmd),
      filePath(std::move(path)) {}

// Open, syntax and damage errors become one complete line here; for every other kind, the prefix
// is printed without a newline and the report is handed to varnelDatabase::reportError.
void ToolDatabase::reportError(int kind, const char* message, int argument) {
  if (kind == ErrDatabaseDamaged) damageReported = true;
  if (kind == ErrOpenFailed || kind == ErrQuerySyntax || kind == ErrDatabaseDamaged) {
    printError(command, filePath + ": " + (message != nullptr ? message : "error"));
    return;
  }
  std::fprintf(stderr, "varnel: %s: %s: ", command, filePath.c_str());
  varnelDatabase::reportError(kind, message, argument);
}

}  // namespace varnel::cli
