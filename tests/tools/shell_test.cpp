// varnel shell driven through a script on its standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/test_util.h"
#include "tools/query_tool_support.h"

namespace varnel {
namespace {

using test::runTool;
using test::runToolWithInput;
using test::TempDir;

// Builds the items database once for the whole suite and shares its path through static members;
// every test runs the shell on that one file.
class ShellTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    // The process id in the file name keeps concurrent runs of this binary apart.
    items = dir->path("shell_items_" + std::to_string(getpid()) + ".mem");
    itemsStatus = test::makeItemsDatabase(items);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // itemsStatus stays -1 until suite setup runs and is 0 only if the database was made, so every
  // test stops here otherwise.
  void SetUp() override { ASSERT_EQ(itemsStatus, 0); }

  // Runs 'shell FILE' with the script as standard input and returns the status and both output
  // streams.
  static test::ToolRun shell(const std::string& script) { return runToolWithInput({"shell", items}, script); }

  static TempDir* dir;
  static std::string items;
  static int itemsStatus;
};
TempDir* ShellTool::dir = nullptr;
std::string ShellTool::items;
int ShellTool::itemsStatus = -1;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ShellTool, EachCommandDoesItsPart) {
  // The expected outputs come from the query command, so the shell must print exactly what query
  // prints for the same table and condition.
  const std::string itemOne = runTool({"query", items, "qItem", "i_no = 1"}).out;
  const std::string allByNo = runTool({"query", items, "qItem", "order by i_no"}).out;
  ASSERT_FALSE(itemOne.empty());
  struct Case {
    const char* script;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  // For each script, every shown text must appear on standard output and no notShown text may. The
  // .limit case expects the first two lines of allByNo to be followed at once by '#', with rows 3
  // and 4 absent. After .quit or .exit the last line is not run, so bob never shows.
  const Case cases[] = {
      {".help\n",
       {".tables", ".schema [TABLE]", ".timer on|off", ".json on|off", ".explain on|off", ".limit N|off", ".check",
        ".quit", "TABLE: QUERY"},
       {}},
      {".tables\n", {"qOwner ", " 2 rows\n", "qItem ", " 4 rows\n"}, {"Metatable"}},
      {".schema qItem\n",
       {"table qItem (4 rows)\n", "  i_no: int4, T-tree index\n", "  i_weight: real8\n", "  i_flag: logical\n",
        "  i_text: string\n", "  i_at: structure\n    i_at.x: int4\n    i_at.y: int2\n", "  i_list: array of int4\n",
        "  i_tags: array of string\n", "  i_path: array of structure\n    i_path[].x: int4\n",
        "  owner: reference to qOwner, inverse qOwner.items\n", "  i_raw: bytes[3]\n"},
       {"qOwner ("}},
      {".schema\n",
       {"table qOwner (2 rows)\n", "  o_name: string, hash index, T-tree index\n",
        "  items: array of reference to qItem, inverse qItem.owner\n", "table qItem (4 rows)\n"},
       {"Metatable"}},
      {"qItem: i_no = 1\n", {itemOne}, {"plan:", "time:"}},
      {"qItem: order by i_no\n", {allByNo}, {}},
      {"qItem:\n", {runTool({"query", items, "qItem", ""}).out}, {}},
      {".limit 2\nqItem: order by i_no\n.limit off\nqOwner: o_name = 'bob'\n",
       {allByNo.substr(0, allByNo.find('\n', allByNo.find('\n') + 1) + 1) + "#"}, {"i_no=3", "i_no=4"}},
      {".json on\nqItem: i_no = 1\n.json off\nqItem: i_no = 1\n", {"{\"#id\":", "\"i_no\":1,", itemOne}, {}},
      {".explain on\nqItem: i_no = 1\n.explain off\nqItem: i_no = 1\n", {itemOne + "plan: T-tree on i_no\n" + itemOne}, {}},
      {".timer on\nqItem: i_no = 1\n", {itemOne + "time: "}, {}},
      {"qItem: i_no = 1\n.quit\nqOwner: o_name = 'bob'\n", {itemOne}, {"bob"}},
      {"qItem: i_no = 1\n.exit\nqOwner: o_name = 'bob'\n", {itemOne}, {"bob"}},
  };
  // Every script here is valid, so the status must be 0 and standard error empty.
  for (const Case& c : cases) {
    auto r = shell(c.script);
    EXPECT_EQ(r.status, 0) << c.script << r.err;
    EXPECT_TRUE(r.err.empty()) << c.script << r.err;
    for (const std::string& s : c.shown) EXPECT_TRUE(contains(r.out, s)) << c.script << "---\n" << r.out << "---\n" << s;
    for (const std::string& s : c.notShown) EXPECT_FALSE(contains(r.out, s)) << c.script << r.out;
    // Standard input is a pipe, not a terminal, so no prompt may be printed.
    EXPECT_FALSE(contains(r.out, "varnel>")) << "no prompt without a terminal";
  }
}

// What the check prints is its own business; the shell hands it the file
// and goes on.
TEST_F(ShellTool, CheckRunsOnTheFileAndTheSessionGoesOn) {
  auto r = shell(".check\nqItem: i_no = 1\n");
  const std::string itemOne = runTool({"query", items, "qItem", "i_no = 1"}).out;
  ASSERT_FALSE(itemOne.empty());
  EXPECT_GT(r.out.size(), itemOne.size()) << r.out;
  // Whatever .check prints comes first; the output must then end with exactly the query's result.
  EXPECT_EQ(r.out.substr(r.out.size() - itemOne.size()), itemOne);
}

TEST_F(ShellTool, ErrorsAreReportedAndTheSessionGoesOn) {
  const std::string script =
      "qItem: i_nox = 1\n"
      "nope: i_no = 1\n"
      "qItem: i_no / 0 = 1\n"
      ".frob\n"
      ".timer maybe\n"
      ".limit x\n"
      ".schema nope\n"
      "no colon here\n"
      "qItem: i_no = 1\n";
  auto r = shell(script);
  // Only the last line succeeds, yet any earlier failure makes the status 1, and standard output
  // holds just that last result.
  EXPECT_EQ(r.status, 1) << "a failed line makes the exit status 1";
  EXPECT_EQ(r.out, runTool({"query", items, "qItem", "i_no = 1"}).out);
  const char* messages[] = {
      "Error: Field not found in position 0\ni_nox = 1\n^\n",
      "Error: no table named \"nope\" (tables: ",
      "Error: Division by zero\n",
      "Error: unknown command .frob",
      "Error: usage: .timer on|off\n",
      "Error: .limit: 'x' is not a number\n",
      "Error: no table named \"nope\"\n",
      "Error: expected TABLE: QUERY or a dot-command",
  };
  // Each search starts at the previous match, so the messages must occur in script order. A
  // missing message leaves at unchanged, so the later ones are still checked.
  size_t at = 0;
  for (const char* m : messages) {
    size_t found = r.err.find(m, at);
    EXPECT_NE(found, std::string::npos) << "in order: " << m << "\n" << r.err;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(ShellTool, ASessionNeverChangesTheFile) {
  std::vector<char> before = test::readFile(items);
  auto r = shell(
      ".tables\n.schema\nqItem:\nqItem: i_no > 1 order by i_text\nqItem: i_no / 0 = 1\n.json on\nqOwner:\n.check\n"
      "qItem: bad syntax (\n");
  EXPECT_FALSE(r.out.empty());
  // Reads, failing queries, .json, .check and a syntax error together must leave every byte of the
  // file as it was.
  EXPECT_TRUE(test::readFile(items) == before);
}

}  // namespace
}  // namespace varnel
