// Scratch files for the benchmarks: on a real disk, so that a flush costs
// what it costs an application.
#pragma once
#include <string>

#include "varnel/database.h"

namespace varnel::bench {

// A fresh directory under $VARNEL_BENCH_DIR (default /var/tmp), removed
// with its contents at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return dir + "/" + name; }
  const std::string& directory() const { return dir; }

 private:
  std::string dir;
};

// A database with the demo's constructor arguments, opened on a scratch
// file and closed at destruction.
class BenchDatabase {
  ScratchDir dir;  // made before the database and removed after it

 public:
  BenchDatabase();
  ~BenchDatabase();
  bool isOpen() const { return db.isOpen(); }
  varnelDatabase db;
};

// A benchmark whose operation failed has nothing to measure: prints what
// failed with the database's error and ends the program with status 1.
void require(bool ok, const dbDatabase& db, const char* what);

// Payload written into every benchmark record and value.
constexpr unsigned payloadSize = 64;

}  // namespace varnel::bench
