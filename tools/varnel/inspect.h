// Reading a database file without opening it through the engine: the file
// is mapped read-only and every offset, count and link is checked before it
// is followed, so a damaged or foreign file gives findings, not a crash.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage/file_layout.h"

namespace varnel::cli {

struct TableSummary {
  oid_t id = 0;
  std::string name;
  uint32_t nRows = 0;
  uint32_t nColumns = 0;
  uint32_t fixedSize = 0;
  uint32_t nFields = 0;
  std::vector<oid_t> rows;    // the row list as far as it could be followed
  bool rowsComplete = false;  // the row list was sound to its end
};

// Objects of the committed state, by kind.
struct ObjectCounts {
  uint64_t records = 0;
  uint64_t tagged[8] = {};  // internal objects by tag (index 1..5)
  uint64_t freeIds = 0;     // free ids among 1 .. handlesUsed-1
};

struct Inspection {
  uint64_t fileLength = 0;
  dbFileHeader header{};
  bool rootValid[2] = {false, false};
  bool objectsCounted = false;  // the committed index could be walked
  ObjectCounts objects;
  uint32_t bitmapPages = 0;
  uint64_t bitmapUsedBytes = 0;
  bool metatableRead = false;
  TableSummary metatable;
  std::vector<TableSummary> tables;
  std::vector<std::string> notes;   // worth knowing, not damage
  std::vector<std::string> damage;  // the file is inconsistent here
  uint64_t damageFound = 0;         // damage findings, including those only counted
};

// Fills `out` from the file at `path`. Returns false with `error` set when
// the file cannot be read or is not a formatted database file; damage found
// in a database file is listed in `out.damage` and still returns true.
bool inspectFile(const std::string& path, Inspection& out, std::string& error);

// Reads the header without mapping the file and checks that it is a
// formatted database file (what the engine would otherwise format anew).
bool readDatabaseHeader(const std::string& path, dbFileHeader& header, std::string& error);

// Makes a stored name printable: bytes outside printable ASCII as \xNN.
std::string printableName(const std::string& name);

}  // namespace varnel::cli
