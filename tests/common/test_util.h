// Shared helpers for the engine's tests: scratch directories, child
// processes, and a database that records reported errors instead of dying.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "varnel/database.h"

namespace varnel::test {

// A fresh directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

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
