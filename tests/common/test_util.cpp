/*
 * Implements the test helpers. TempDir makes a unique directory under /tmp; on destruction it
 * first runs the check tool named by VARNEL_CHECK_TOOL over every file there that looks like an
 * initialized database, failing the running test on a nonzero status, and then deletes the
 * directory with rm -rf. Children are forked only after stdio buffers are flushed, and waitChild
 * folds exit codes and signals into one status that runChild and checkDatabase both return.
 * RecordingDatabase keeps three error kinds as text instead of passing them to the standard
 * handler.
 */
#include "common/test_util.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/file_layout.h"

namespace varnel::test {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a literal.
  char tmpl[] = "/tmp/varnel-test-XXXXXX";
  dir = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  // The check has to come first, because rm -rf removes the files it reads.
  checkDatabases();
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

namespace {

// A formatted database file: long enough for the header and marked
// initialized; what the check tool would refuse is left alone.
bool looksLikeDatabase(const std::string& file) {
  struct stat st;
  // Directories, including the "." and ".." entries, and files shorter than the header are
  // skipped.
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(dbFileHeader))) {
    return false;
  }
  dbFileHeader h{};
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(&h), sizeof h);
  // gcount catches a short read, and only an isInitialized of exactly 1 counts as formatted.
  return in.gcount() == static_cast<std::streamsize>(sizeof h) && h.isInitialized == 1;
}

}  // namespace

std::string checkDatabase(const std::string& tool, const std::string& file, int& status) {
  int fds[2];
  if (pipe(fds) != 0) {
    status = -1;
    return "pipe failed";
  }
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The tool's stdout and stderr both go into the pipe, so a failure message carries everything
    // it printed.
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(tool.c_str(), tool.c_str(), "check", file.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit gives 127 without flushing the buffers copied from the
    // parent.
    _exit(127);
  }
  // The parent must close its write end, or read would never return 0 after the child exits and
  // the loop would block.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  close(fds[0]);
  // For example, a tool killed by SIGKILL (9) yields status 137.
  status = waitChild(pid);
  return out;
}

void TempDir::checkDatabases() const {
  const char* tool = std::getenv("VARNEL_CHECK_TOOL");
  if (!checkOnRemoval || tool == nullptr || *tool == '\0') return;
  // Failures can only be recorded while a test runs.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return;
#ifdef VARNEL_CHECK_SKIP
  // Tests of this program that damage their files on purpose, or build
  // indices and rows piecemeal: ':'-separated patterns of "Suite.Name".
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::string patterns = VARNEL_CHECK_SKIP;
  // With "A.*:B.c", the loop yields "A.*" and then "B.c"; an empty segment from "::" or a trailing
  // ':' matches nothing.
  for (size_t start = 0; start <= patterns.size();) {
    size_t end = patterns.find(':', start);
    if (end == std::string::npos) end = patterns.size();
    std::string pattern = patterns.substr(start, end - start);
    if (!pattern.empty() && fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return;
    start = end + 1;
  }
#endif
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> files;
  // Paths are collected first and checked only after the directory stream is closed.
  while (dirent* e = readdir(d)) {
    std::string file = dir + "/" + e->d_name;
    if (looksLikeDatabase(file)) files.push_back(file);
  }
  closedir(d);
  for (const std::string& file : files) {
    int status = 0;
    std::string out = checkDatabase(tool, file, status);
    if (status != 0) {
      ADD_FAILURE() << "'varnel check' finds " << file << " damaged (status " << status << "):\n" << out;
    }
  }
}

int startChild(const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    // _exit keeps the child from running the parent's static destructors and test teardown; only
    // the low 8 bits of rc survive, so 256 reads as 0.
    _exit(rc);
  }
  return pid;
}

int waitChild(int pid) {
  int status = 0;
  // Retried until waitpid returns the child, for example after EINTR.
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGSEGV (11) gives 139.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int runChild(const std::function<int()>& fn) { return waitChild(startChild(fn)); }

void RecordingDatabase::reportError(int kind, const char* message, int argument) {
  // These three kinds are recorded and never reach the standard handler; a null message is stored
  // as an empty string, and every other kind goes on to varnelDatabase.
  if (kind == ErrQuerySyntax || kind == ErrOpenFailed || kind == ErrDatabaseDamaged) {
    errors.emplace_back(message != nullptr ? message : "");
    kinds.push_back(kind);
    return;
  }
  varnelDatabase::reportError(kind, message, argument);
}

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file is read as bytes; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace varnel::test
