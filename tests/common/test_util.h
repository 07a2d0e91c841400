// Shared helpers for the engine's tests: scratch directories, child
// processes, and a database that records reported errors instead of dying.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "varnel/database.h"

namespace varnel::test {

// A fresh directory removed at destruction.
//
// When the environment variable VARNEL_CHECK_TOOL names the varnel tool (the
// test programs run by ctest have it set), every database file left in the
// directory is first verified with 'varnel check', and problems it finds
// fail the running test: every database a test builds is checked this way.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // For tests that damage their files on purpose.
  void skipIntegrityCheck() { checkOnRemoval = false; }

 private:
  void checkDatabases() const;

  std::string dir;
  bool checkOnRemoval = true;
};

// Runs 'varnel check' on a file; the tool's output, and its exit status in
// `status` (0 clean, 3 damaged, 1 unreadable, 128 + signal when it died).
std::string checkDatabase(const std::string& tool, const std::string& file, int& status);

// Runs fn in a forked child; the child's return value is its exit status.
int runChild(const std::function<int()>& fn);
// Forks a child running fn without waiting; returns its pid.
int startChild(const std::function<int()>& fn);
// Waits for a child; returns the exit status, or 128 + signal.
int waitChild(int pid);

// Records non-fatal errors; fatal kinds keep the standard behaviour.
class RecordingDatabase : public varnelDatabase {
 public:
  using varnelDatabase::varnelDatabase;
  void reportError(int kind, const char* message, int argument) override;
  std::vector<std::string> errors;
  std::vector<int> kinds;
};

std::vector<char> readFile(const std::string& path);

}  // namespace varnel::test
