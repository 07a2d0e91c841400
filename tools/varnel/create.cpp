// varnel create: format a new database file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "cli.h"
#include "inspect.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace {

// The largest file the engine can map and grow: 4 GB less one bitmap page's coverage.
constexpr uint64_t maxFileSize = 0x100000000ULL - dbBitmapPageCoverage;

uint64_t roundUp(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

int runCreate(const ParsedArgs& args) {
  const Command& cmd = createCommand;
  std::string path;
  if (!singleFile(cmd, args, path)) return exitUsage;
  uint64_t initialSize = defaultInitialFileSize, indexCapacity = defaultIndexCapacity;
  if (!countOption(cmd, args, "initial-size", UINT32_MAX, initialSize) ||
      !countOption(cmd, args, "index-capacity", UINT32_MAX, indexCapacity)) {
    return exitUsage;
  }
  // The same rounding as the engine's, checked here so that an oversized
  // request is refused instead of stopping the engine.
  uint64_t capacity = roundUp(indexCapacity < dbFirstRecordId ? dbFirstRecordId : indexCapacity, handlesPerIndexPage);
  uint64_t size = roundUp(initialSize == 0 ? dbDefaultInitialFileSize : initialSize, dbBitmapPageCoverage);
  if (size > maxFileSize) {
    printError(cmd.name, "--initial-size: the file would exceed the largest database size (" +
                             std::to_string(maxFileSize) + " bytes)");
    return exitUsage;
  }
  if (16 * capacity > maxFileSize) {
    printError(cmd.name, "--index-capacity: the index would not fit the largest database size (at most " +
                             std::to_string(maxFileSize / 16) + " ids)");
    return exitUsage;
  }
  std::string name = databaseNameFor(path);

  // Taking the name exclusively means an existing file is never formatted
  // over, even when it appears between a check and the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    printError(cmd.name, err == EEXIST ? path + " already exists; not overwritten"
                                       : "cannot create " + path + ": " + std::strerror(err));
    return exitFailure;
  }
  ::close(fd);

  ToolDatabase db(cmd.name, path, static_cast<uint32_t>(initialSize), static_cast<uint32_t>(indexCapacity));
  if (!db.open(name.c_str(), path.c_str())) {
    ::unlink(path.c_str());
    return exitFailure;
  }
  db.close();

  dbFileHeader header;
  std::string error;
  if (!readDatabaseHeader(path, header, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  const dbIndexRoot& root = header.roots[header.committedRoot];
  std::printf("%s: created database '%s', %u bytes, index capacity %u\n", path.c_str(), name.c_str(), header.size,
              root.indexCapacity);
  return exitOk;
}

}  // namespace

const Command createCommand = {
    "create",
    "create FILE [--initial-size BYTES] [--index-capacity N]",
    "Format a new database file; an existing FILE is never touched.",
    "\n"
    "Options:\n"
    "  --initial-size BYTES  size of the new file, rounded up to a multiple of 512K\n"
    "                        (default 1048576; 0 means 1048576); the file is at\n"
    "                        least 16 bytes per index entry\n"
    "  --index-capacity N    object ids each index can hold before it grows, rounded\n"
    "                        up to a multiple of 1024, at least 8194 (default 524288)\n"
    "Numbers may end in K, M or G (powers of 1024).\n",
    {"initial-size", "index-capacity"},
    runCreate,
};

}  // namespace varnel::cli
