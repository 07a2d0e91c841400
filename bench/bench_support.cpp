/*
 * Supports the benchmarks: a fresh directory from mkdtemp, removed with its contents at
 * destruction, a database opened on a file inside it, and an exit for failed steps. BenchDatabase
 * declares its ScratchDir before the database, so the directory exists when the file is opened and
 * outlives the close.
 */
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace varnel::bench {

namespace {

void warnIfMemoryBacked(const std::string& dir) {
  // Set only once a warning has been printed, so it appears at most once per process.
  static bool warned = false;
  struct statfs fs;
  if (warned || statfs(dir.c_str(), &fs) != 0) return;
  if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
    std::fprintf(stderr, "warning: %s is in memory: flush latencies will not be those of a disk\n", dir.c_str());
    warned = true;
  }
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("VARNEL_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/varnel-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a directory like " + tmpl);
  dir = tmpl;
  warnIfMemoryBacked(dir);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(dir, ec);
}

void require(bool ok, const dbDatabase& db, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark stopped: %s failed: %s\n", what, db.lastErrorMessage().c_str());
  std::exit(1);
}

BenchDatabase::BenchDatabase() : db(dbAllAccess, 1048576, 4194304, 524288, 1) {
  db.open("bench", dir.path("bench.mem").c_str());
}

BenchDatabase::~BenchDatabase() {
  if (db.isOpen()) db.close();
}

}  // namespace varnel::bench
