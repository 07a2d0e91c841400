/*
 * Checks the create and info commands together, reading the results back through info's key-value
 * lines parsed by parseInfo. create must lay out a new file as dbNewFileLayout::compute says and
 * must refuse an existing file without touching it. info must report stored tables and their row
 * counts. info must also leave a file's bytes and timestamps unchanged. Tests that need tables
 * create the file with the tool, fill it through test::RecordingDatabase, close it, and only then
 * run info.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/test_util.h"
#include "tools/tool_support.h"
#include "storage/file_layout.h"

namespace varnel {
namespace {

using test::parseInfo;
using test::runTool;
using test::TempDir;

// With initial size 1048576 and index capacity 524288, the file comes out at 8388608 bytes. The
// second index table starts at 4096 + 4·524288 = 2101248, right after the first, because each
// entry is four bytes. Each root's sparePos is the other root's indexPos.
TEST(ToolCreate, DemoArgumentsGiveTheDemoLayout) {
  TempDir dir;
  std::string path = dir.path("demo.mem");
  auto created = runTool({"create", path, "--initial-size", "1048576", "--index-capacity", "524288"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find(path), std::string::npos);

  auto info = runTool({"info", path});
  ASSERT_EQ(info.status, 0) << info.err;
  // A sound file must produce nothing on standard error.
  EXPECT_EQ(info.err, "");
  auto v = parseInfo(info.out);
  EXPECT_EQ(v["file.length"], "8388608");
  EXPECT_EQ(v["header.size"], "8388608");
  EXPECT_EQ(v["header.dirty"], "0");
  EXPECT_EQ(v["header.initialized"], "1");
  EXPECT_EQ(v["root[0].indexPos"], "4096");
  EXPECT_EQ(v["root[1].indexPos"], "2101248");
  EXPECT_EQ(v["root[0].sparePos"], "2101248");
  EXPECT_EQ(v["root[1].sparePos"], "4096");
  for (const char* r : {"root[0]", "root[1]"}) {
    EXPECT_EQ(v[std::string(r) + ".handlesUsed"], "8194");
    EXPECT_EQ(v[std::string(r) + ".indexCapacity"], "524288");
    EXPECT_EQ(v[std::string(r) + ".freeHandle"], "0");
  }
  EXPECT_EQ(v["bitmap.pages"], "9");
  EXPECT_EQ(v["objects.records"], "1");
  EXPECT_EQ(v["objects.pages"], "9");
  // The expected count is written as 8193 - 1 - 9 to match the one record and nine pages reported
  // just above.
  EXPECT_EQ(v["objects.freeIds"], std::to_string(8193 - 1 - 9));
  EXPECT_EQ(v["metatable.nRows"], "0");
  EXPECT_EQ(v["metatable.nColumns"], "5");
  EXPECT_EQ(v["metatable.fixedSize"], "48");
  EXPECT_EQ(v["metatable.nFields"], "16");
}

// Each case's two numbers are what is handed to compute, not the option text. Empty options must
// behave like 1048576 and 524288, and "3M" is 3 << 20.
TEST(ToolCreate, SizesFollowTheEngineRounding) {
  struct Case {
    std::vector<std::string> options;
    uint32_t fileSize, indexCapacity;  // as given to the engine
  };
  const Case cases[] = {
      {{}, 1048576, 524288},
      {{"--initial-size", "0", "--index-capacity", "0"}, 0, 0},
      {{"--initial-size=3M", "--index-capacity=100000"}, 3 << 20, 100000},
      {{"--index-capacity", "1000000"}, 1048576, 1000000},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.path("sized.db");
    std::vector<std::string> args = {"create", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto created = runTool(args);
    ASSERT_EQ(created.status, 0) << created.err;
    // Expected values come from the engine's own layout computation, so the test follows any
    // change in its rounding.
    dbNewFileLayout l = dbNewFileLayout::compute(c.fileSize, c.indexCapacity);
    auto v = parseInfo(runTool({"info", path}).out);
    SCOPED_TRACE(c.fileSize);
    EXPECT_EQ(v["file.length"], std::to_string(l.fileSize));
    EXPECT_EQ(v["root[0].indexCapacity"], std::to_string(l.indexCapacity));
    // The second index table always follows the first: 4096 plus four bytes per entry of the
    // rounded capacity.
    EXPECT_EQ(v["root[1].indexPos"], std::to_string(4096 + 4 * l.indexCapacity));
    EXPECT_EQ(v["bitmap.pages"], std::to_string(l.bitmapPages));
  }
}

// create must fail with status 1 and leave the existing contents, "precious", byte for byte.
TEST(ToolCreate, RefusesAnExistingFileAndLeavesItAlone) {
  TempDir dir;
  std::string path = dir.path("taken.mem");
  {
    FILE* f = fopen(path.c_str(), "w");
    fputs("precious", f);
    fclose(f);
  }
  auto r = runTool({"create", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  auto bytes = test::readFile(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "precious");
}

TEST(ToolInfo, ListsStoredTablesAndCountsTheirRows) {
  TempDir dir;
  std::string path = dir.path("tables.mem");
  ASSERT_EQ(runTool({"create", path, "--initial-size", "0", "--index-capacity", "0"}).status, 0);
  {
    test::RecordingDatabase db(dbAllAccess, 0, 4194304, 0, 1);
    ASSERT_TRUE(db.open("tables", path.c_str()));
    oid_t buyer = test::addTableDefinition(db, "Buyer", {"b_id", "b_name", "b_city"});
    test::addTableDefinition(db, "Product", {"p_id"});
    // Three rows for Buyer, which is what its nRows must then show.
    test::addRows(db, buyer, 3, 40);
    db.close();
  }
  auto info = runTool({"info", path});
  ASSERT_EQ(info.status, 0) << info.err;
  auto v = parseInfo(info.out);
  EXPECT_EQ(v["metatable.nRows"], "2");
  EXPECT_EQ(v["objects.records"], "6");  // Metatable, two definitions, three rows
  EXPECT_EQ(v["table \"Buyer\".nRows"], "3");
  EXPECT_EQ(v["table \"Buyer\".nColumns"], "3");
  EXPECT_EQ(v["table \"Buyer\".fixedSize"], "24");
  EXPECT_EQ(v["table \"Product\".nRows"], "0");
  EXPECT_EQ(v["table \"Product\".nColumns"], "1");
  // Definitions are listed in row order.
  EXPECT_LT(info.out.find("table \"Buyer\""), info.out.find("table \"Product\""));
}

// A snapshot of a file's bytes with its modification and status-change times, taken at nanosecond
// precision.
struct FileState {
  std::vector<char> bytes;
  timespec mtime, ctime;
};

FileState stateOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return {test::readFile(path), st.st_mtim, st.st_ctim};
}

// Any write or metadata change moves mtime or ctime, so comparing all fields catches a write even
// if it restored the same bytes.
void expectUnchanged(const FileState& a, const FileState& b) {
  EXPECT_TRUE(a.bytes == b.bytes) << "info changed the file's bytes";
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
  EXPECT_EQ(a.ctime.tv_sec, b.ctime.tv_sec);
  EXPECT_EQ(a.ctime.tv_nsec, b.ctime.tv_nsec);
}

TEST(ToolInfo, NeverWritesTheFile) {
  TempDir dir;
  std::string path = dir.path("ro.mem");
  ASSERT_EQ(runTool({"create", path, "--initial-size", "0", "--index-capacity", "0"}).status, 0);
  {
    test::RecordingDatabase db(dbAllAccess, 0, 4194304, 0, 1);
    ASSERT_TRUE(db.open("ro", path.c_str()));
    test::addRows(db, test::addTableDefinition(db, "T", {"a"}), 2, 16);
    db.close();
  }
  FileState before = stateOf(path);
  // Let the clock move on, so that any write would show in the times.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto info = runTool({"info", path});
  ASSERT_EQ(info.status, 0) << info.err;
  expectUnchanged(before, stateOf(path));

  // Nor when the file is read-only to its owner.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // chmod itself changes ctime, so the snapshot is taken again after it rather than reusing the
  // earlier one.
  before = stateOf(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // info must still succeed when the owner cannot write the file.
  EXPECT_EQ(runTool({"info", path}).status, 0);
  expectUnchanged(before, stateOf(path));
}

}  // namespace
}  // namespace varnel
