// 'varnel generate' on a file system that fills up: each phase stops at
// its first failed insert, commits nothing of it, says why and exits
// non-zero; what was committed before stays, and the file checks clean.
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_util.h"
#include "tools/tool_support.h"

namespace varnel::test {
namespace {

size_t rowsOf(const std::string& file, const char* table) {
  ToolRun r = runTool({"dump", file, table});
  return r.status == 0 ? parseDump(r.out).size() : static_cast<size_t>(-1);
}

// Runs in a child with a mount namespace of its own; exit codes name the
// step that went wrong.
int generateOnASmallFileSystem(const std::string& mountPoint) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8m") != 0) return 77;
  const std::string file = mountPoint + "/full.mem";
  ToolRun first = runTool({"generate", file, "--buyers", "200", "--products", "50", "--contracts", "1000", "--seed", "1"});
  if (first.status != 0) {
    std::fprintf(stderr, "%s", first.err.c_str());
    return 10;
  }
  // Far more contracts than the file system holds: the batch fails whole.
  ToolRun contracts = runTool({"generate", file, "--contracts", "400000"});
  if (contracts.status != 1) {
    std::fprintf(stderr, "status %d\n%s%s", contracts.status, contracts.out.c_str(), contracts.err.c_str());
    return 11;
  }
  if (contracts.err.find("Failed to extend file: No space left on device") == std::string::npos ||
      contracts.err.find("nothing of the batch was committed") == std::string::npos ||
      contracts.out.find("committed") != std::string::npos) {
    std::fprintf(stderr, "out: %s\nerr: %s", contracts.out.c_str(), contracts.err.c_str());
    return 12;
  }
  if (rowsOf(file, "rContract") != 1000) return 13;
  // So does a phase of the main thread; the later phases are not run.
  ToolRun products = runTool({"generate", file, "--products", "400000", "--contracts", "10"});
  if (products.status != 1 || products.err.find("products: insert ") == std::string::npos ||
      products.out.find("contracts:") != std::string::npos) {
    std::fprintf(stderr, "status %d\nout: %s\nerr: %s", products.status, products.out.c_str(), products.err.c_str());
    return 14;
  }
  if (rowsOf(file, "rBuyer") != 200 || rowsOf(file, "rProduct") != 50 || rowsOf(file, "rContract") != 1000) return 15;
  int status = 0;
  std::string check = checkDatabase(VARNEL_TOOL_PATH, file, status);
  if (status != 0) {
    std::fprintf(stderr, "%s", check.c_str());
    return 16;
  }
  return 0;
}

TEST(ToolGenerate, AFullDiskFailsThePhaseAndCommitsNothingOfIt) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const std::string mountPoint = dir.path("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  int status = runChild([&] { return generateOnASmallFileSystem(mountPoint); });
  if (status == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(status, 0) << "see the step's exit code";
}

}  // namespace
}  // namespace varnel::test
