// Helpers for the single-process storage tests: a scratch database that
// cleans up after itself, a database that records I/O errors instead of
// dying, and a checker that compares the allocation bitmap with the objects
// the index says exist.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "varnel/database.h"

namespace varnel::test {

// Records open failures, query syntax errors and file I/O errors; the other
// kinds keep the standard (fatal) behaviour.
class IoRecordingDatabase : public varnelDatabase {
 public:
  using varnelDatabase::varnelDatabase;
  void reportError(int kind, const char* message, int argument) override;
  std::vector<std::string> errors;
  std::vector<int> kinds;
  std::vector<int> arguments;
};

// A database file in a fresh directory. The shared guard object that stays
// behind after the last close is removed at destruction.
class ScratchFile {
 public:
  explicit ScratchFile(std::string dbName = "scratchdb");
  ~ScratchFile();
  const std::string& path() const { return filePath; }
  const char* name() const { return dbName.c_str(); }
  std::string prefix() const;  // of the shared objects
  std::string otherPath(const std::string& file) const { return dir.path(file); }

 private:
  TempDir dir;
  std::string dbName;
  std::string filePath;
};

uint32_t fileWord(const std::string& path, size_t offset);
void patchFileWord(const std::string& path, size_t offset, uint32_t value);
uint64_t fileLength(const std::string& path);
std::vector<char> fileBytes(const std::string& path);
bool sharedObjectExists(const std::string& name);

// Bitmap inspection through the working index (inside a transaction).
bool quantumInUse(const dbDatabase& db, uint64_t pos);
uint64_t quantaInUse(const dbDatabase& db, uint64_t pos, uint64_t size);
uint64_t totalQuantaInUse(const dbDatabase& db);

// Every object of the working index (plus the header and both index tables)
// is marked and no two overlap. Exact: nothing else is marked (between
// transactions, right after a commit or rollback). Otherwise the committed
// copies that the running transaction replaced may still be marked.
::testing::AssertionResult bitmapMatchesObjects(const dbDatabase& db, bool exact);

constexpr uint64_t roundUpTo(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

}  // namespace varnel::test
