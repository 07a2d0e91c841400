/*
 * Exercises the tool's info and recover commands on a file left by a simulated crash.
 * crashInsideTransaction forks a child that commits one row, opens a second transaction, allocates
 * two records and exits without commit or close. The tests check three things. info must report
 * the dirty header without touching the file. recover must bring both roots back to the committed
 * state and report nothing on a second run. recover must refuse missing, foreign and damaged
 * files, each with its own exit status.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_util.h"
#include "tools/tool_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::parseInfo;
using test::runTool;
using test::TempDir;

// A process that commits one row, then dies inside a second transaction
// that added another row and a second table.
void crashInsideTransaction(const std::string& path) {
  // Exit codes 10 and 11 tell which setup step failed; _exit skips destructors, so the database is
  // never closed.
  int status = test::runChild([&] {
    test::RecordingDatabase db(dbAllAccess, 0, 4194304, 0, 1);
    if (!db.open("crashy", path.c_str())) _exit(10);
    oid_t table = test::addTableDefinition(db, "T", {"a"});
    test::addRows(db, table, 1, 32);
    if (!engineOf(db).enterTransaction(true)) _exit(11);
    // These two allocations in the open transaction account for the working root's two extra
    // handles: 8198 against 8196.
    engineOf(db).allocateRecord(64);
    engineOf(db).allocateRecord(64);
    _exit(0);  // no commit, no close: as a crash leaves it
    return 0;
  });
  ASSERT_EQ(status, 0);
}

TEST(ToolRecover, InfoShowsADirtyFileAndRecoverRepairsIt) {
  TempDir dir;
  std::string path = dir.path("crashy.mem");
  ASSERT_EQ(runTool({"create", path, "--initial-size", "0", "--index-capacity", "0"}).status, 0);
  crashInsideTransaction(path);

  auto dirty = runTool({"info", path});
  ASSERT_EQ(dirty.status, 0) << dirty.err;
  auto v = parseInfo(dirty.out);
  EXPECT_EQ(v["header.dirty"], "1");
  std::string committed = "root[" + v["header.committedRoot"] + "]";
  // The working root is whichever root is not committed: committedRoot '0' gives root[1], any
  // other value gives root[0].
  std::string working = "root[" + std::string(v["header.committedRoot"] == "0" ? "1" : "0") + "]";
  // The committed state: Metatable, the definition and its one row.
  EXPECT_EQ(v["objects.records"], "3");
  EXPECT_EQ(v[committed + ".handlesUsed"], "8196");
  EXPECT_EQ(v[working + ".handlesUsed"], "8198") << "the working root holds the interrupted transaction";
  EXPECT_NE(dirty.out.find("recover"), std::string::npos) << "info suggests the repair";

  auto recovered = runTool({"recover", path});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.out.find("repaired"), std::string::npos) << recovered.out;

  auto clean = runTool({"info", path});
  ASSERT_EQ(clean.status, 0) << clean.err;
  auto c = parseInfo(clean.out);
  EXPECT_EQ(c["header.dirty"], "0");
  // After recover both roots hold the committed 8196 handles and T still has one row, so the two
  // uncommitted records are gone.
  EXPECT_EQ(c["objects.records"], "3");
  EXPECT_EQ(c["root[0].handlesUsed"], "8196");
  EXPECT_EQ(c["root[1].handlesUsed"], "8196");
  EXPECT_EQ(c["table \"T\".nRows"], "1");

  // The file is clean by now, so a second run must report nothing to repair and must not claim a
  // repair.
  auto again = runTool({"recover", path});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("repaired"), std::string::npos) << again.out;
}

TEST(ToolInfo, LeavesADirtyFileAsItIs) {
  TempDir dir;
  std::string path = dir.path("crashy.mem");
  ASSERT_EQ(runTool({"create", path, "--initial-size", "0", "--index-capacity", "0"}).status, 0);
  crashInsideTransaction(path);
  auto before = test::readFile(path);
  struct stat st1, st2;
  ASSERT_EQ(stat(path.c_str(), &st1), 0);
  // The pause makes any write by info show up as a changed modification time, which is checked
  // along with the bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(runTool({"info", path}).status, 0);
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_TRUE(before == test::readFile(path));
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
  EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
  // A second info still sees the dirty flag, so the first one did not clear it.
  EXPECT_EQ(parseInfo(runTool({"info", path}).out)["header.dirty"], "1");
}

TEST(ToolRecover, RefusesWhatItWouldOtherwiseCreateOrFormat) {
  TempDir dir;
  std::string missing = dir.path("missing.mem");
  auto r = runTool({"recover", missing});
  // Status 1 for a missing file, and no file may exist afterward.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "recover created the file";

  std::string garbage = dir.path("garbage.mem");
  std::string content(100000, 'x');
  FILE* f = fopen(garbage.c_str(), "w");
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  r = runTool({"recover", garbage});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a database file"), std::string::npos) << r.err;
  auto after = test::readFile(garbage);
  // Every byte of the foreign file must survive.
  EXPECT_EQ(std::string(after.begin(), after.end()), content) << "recover formatted a foreign file";
}

// A damaged committed state is not something recovery can repair: recover
// refuses it (as the engine would refuse to open it) and points at check.
TEST(ToolRecover, ReportsTheEngineRefusal) {
  TempDir dir;
  std::string path = dir.path("short.mem");
  ASSERT_EQ(runTool({"create", path, "--initial-size", "0", "--index-capacity", "0"}).status, 0);
  ASSERT_EQ(truncate(path.c_str(), 1048576 + 4096), 0);  // clean, but no longer the size in its header
  auto r = runTool({"recover", path});
  // Status 3 marks the engine refusing the file, unlike status 1 for a missing or foreign file.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("is damaged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("varnel check " + path), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("clean"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace varnel
