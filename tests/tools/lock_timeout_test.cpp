// 'varnel query' and 'varnel shell' behind a writer that keeps the lock:
// they give up after --lock-timeout and say who holds the lock, instead of
// hanging silently.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "tools/tool_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

// Holds the database's write lock in a child process for the whole test. SetUp generates a small
// file, then the child opens it, enters a write transaction, reports through a pipe and pauses.
// The parent waits for that byte before any test runs.
class ToolLockTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ToolRun g = test::runTool({"generate", file, "--buyers", "3", "--products", "2", "--contracts", "5"});
    ASSERT_EQ(g.status, 0) << g.err;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    holder = test::startChild([&] {
      close(ready[0]);
      varnelDatabase db;
      if (!db.open("locked", file.c_str())) return 10;
      engineOf(db).enterTransaction(true);
      char c = 'X';
      if (write(ready[1], &c, 1) != 1) return 11;
      pause();
      return 0;
    });
    // The parent closes its write end, so if the child dies before writing, the read returns 0 and
    // the assertion fails instead of hanging.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  // Kills and reaps the holder unless a test has already done so and set holder to -1.
  void TearDown() override {
    if (holder > 0) {
      kill(holder, SIGKILL);
      test::waitChild(holder);
    }
  }
  // The message must name the holder's process id and the timeout in milliseconds.
  std::string expected(uint32_t ms) const {
    return "Timed out after " + std::to_string(ms) +
           " ms waiting for the database lock: the exclusive lock is held by process " + std::to_string(holder);
  }

  test::TempDir dir;
  std::string file = dir.path("locked.mem");
  int holder = -1;
};

TEST_F(ToolLockTimeout, QueryGivesUpNamingTheHolder) {
  test::ToolRun r = test::runTool({"query", file, "rBuyer", "", "--lock-timeout", "300"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(expected(300)), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ToolLockTimeout, ShellGivesUpNamingTheHolder) {
  test::ToolRun r = test::runToolWithInput({"shell", file, "--lock-timeout", "200"}, "rBuyer:\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(expected(200)), std::string::npos) << r.err;
}

TEST_F(ToolLockTimeout, QueryRunsOnceTheHolderIsGone) {
  kill(holder, SIGKILL);
  test::waitChild(holder);
  holder = -1;
  // The holder died in its transaction: the file must be repaired first.
  ASSERT_EQ(test::runTool({"recover", file}).status, 0);
  test::ToolRun r = test::runTool({"query", file, "rBuyer", "", "--lock-timeout", "300"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line per row: the demo file has three buyers.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

TEST_F(ToolLockTimeout, BadValuesAreRefused) {
  test::expectRefused({{{"query", "@", "rBuyer", "--lock-timeout", "soon"}, 2, "not a number"},
                       {{"shell", "@", "--lock-timeout", "-1"}, 2, "--lock-timeout"}});
}

}  // namespace
}  // namespace varnel
