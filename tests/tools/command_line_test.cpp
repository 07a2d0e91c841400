/*
 * Runs the command-line tool as a separate process through runTool and checks its exit status and
 * output for argument handling. Malformed argument lists are refused with status 2 and a matching
 * message, and help output names the commands and their options. Numeric options accept binary
 * suffixes. info refuses, with status 1, files that are missing, not regular, too short or not
 * database files. Tests that need files make them in a fresh TempDir, so no case sees another's
 * files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_util.h"
#include "tools/tool_support.h"

namespace varnel {
namespace {

using test::BadLine;
using test::expectRefused;

using test::runTool;
using test::TempDir;

TEST(ToolCommandLine, BadArgumentsAreRefusedWithoutSideEffects) {
  // Each row gives the arguments, the expected exit status and a fragment the error output must
  // contain. 4294967296 is 2^32, and "4G" is 4·2^30, the same number, so both say "too large".
  // 4294967295 still fits the parser but is over the largest database size, so the two limits give
  // different messages. Negative, empty and trailing-garbage values all report "not a number".
  const std::vector<BadLine> cases = {
      {{}, 2, "Usage"},
      {{"frobnicate", "@"}, 2, "unknown command"},
      {{"create"}, 2, "missing FILE"},
      {{"create", "@", "@"}, 2, "one FILE"},
      {{"create", "@", "--initial-size"}, 2, "needs a value"},
      {{"create", "@", "--initial-size", "abc"}, 2, "not a number"},
      {{"create", "@", "--initial-size", "-5"}, 2, "not a number"},
      {{"create", "@", "--initial-size", ""}, 2, "not a number"},
      {{"create", "@", "--initial-size", "12x"}, 2, "not a number"},
      {{"create", "@", "--initial-size", "99999999999999999999999"}, 2, "too large"},
      {{"create", "@", "--initial-size", "4294967296"}, 2, "too large"},
      {{"create", "@", "--initial-size", "4G"}, 2, "too large"},
      {{"create", "@", "--initial-size", "4294967295"}, 2, "largest database size"},
      {{"create", "@", "--index-capacity", "1x"}, 2, "not a number"},
      {{"create", "@", "--index-capacity", "300000000"}, 2, "index would not fit"},
      {{"create", "@", "--index-capacity=5", "--index-capacity=6"}, 2, "given twice"},
      {{"create", "@", "--bogus", "1"}, 2, "unknown option"},
      {{"create", "@", "-x"}, 2, "unknown option"},
      {{"info", "@", "--initial-size", "5"}, 2, "unknown option"},
      {{"recover", "@", "--lock-timeout", "soon"}, 2, "not a number"},
      {{"recover", "@", "--name", ""}, 2, "must not be empty"},
  };
  expectRefused(cases);
}

// Top-level help must list every command. Each per-command form ("cmd --help", "help cmd", "cmd
// -h") must succeed with status 0 and name something only that command's help would mention.
TEST(ToolCommandLine, HelpForTheToolAndEachCommand) {
  auto top = runTool({"--help"});
  EXPECT_EQ(top.status, 0);
  // The command name goes into the failure message, so a missing one can be told apart from the
  // others.
  for (const char* cmd : {"create", "info", "recover"}) EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;

  struct HelpCase {
    std::vector<std::string> args;
    const char* mentions;
  };
  const HelpCase cases[] = {
      {{"create", "--help"}, "--index-capacity"},
      {{"help", "create"}, "--initial-size"},
      {{"info", "-h"}, "never writes"},
      {{"recover", "--help"}, "--lock-timeout"},
  };
  for (const HelpCase& c : cases) {
    auto r = runTool(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
  }
}

// "2M" is 2·2^20 = 2097152 bytes, which appears as the file length. "16K" is 16·1024 = 16384 index
// entries, which appears as the capacity.
TEST(ToolCommandLine, NumbersTakeBinarySuffixes) {
  TempDir dir;
  std::string path = dir.path("k.mem");
  auto r = runTool({"create", path, "--initial-size", "2M", "--index-capacity", "16K"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = test::parseInfo(runTool({"info", path}).out);
  EXPECT_EQ(v["file.length"], "2097152");
  EXPECT_EQ(v["root[0].indexCapacity"], "16384");
}

struct UnreadableCase {
  const char* what;
  std::string content;  // written to the file; "<dir>" makes a directory, "<none>" nothing
  const char* message;
};

TEST(ToolInfo, RefusesWhatIsNotADatabaseFile) {
  std::string garbage(65536, '\0');
  // 64 KiB of bytes from a fixed formula is long enough to pass the length check, so the refusal
  // must come from the header not being a database's.
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  // Zero bytes of a plausible length are expected to be reported as not formatted, a different
  // case from garbage.
  std::string unformatted(4096, '\0');
  const UnreadableCase cases[] = {
      {"missing", "<none>", "No such file"},
      {"directory", "<dir>", "not a regular file"},
      {"empty", "", "too short"},
      {"short", "0123456789", "too short"},
      {"garbage", garbage, "not a database file"},
      {"unformatted", unformatted, "not formatted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.path("file.mem");
    // The sentinels are checked before writing, so they are never written as file contents.
    if (c.content == "<dir>") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.content != "<none>") {
      FILE* f = fopen(path.c_str(), "w");
      fwrite(c.content.data(), 1, c.content.size(), f);
      fclose(f);
    }
    auto r = runTool({"info", path});
    // Unreadable files give status 1, distinct from the status 2 used for bad arguments.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace varnel
