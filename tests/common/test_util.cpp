#include "common/test_util.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/wait.h>
#include <unistd.h>

namespace varnel::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/varnel-test-XXXXXX";
  dir = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

int startChild(const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    _exit(rc);
  }
  return pid;
}

int waitChild(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int runChild(const std::function<int()>& fn) { return waitChild(startChild(fn)); }

void RecordingDatabase::reportError(int kind, const char* message, int argument) {
  if (kind == ErrQuerySyntax || kind == ErrOpenFailed) {
    errors.emplace_back(message != nullptr ? message : "");
    kinds.push_back(kind);
    return;
  }
  varnelDatabase::reportError(kind, message, argument);
}

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace varnel::test
