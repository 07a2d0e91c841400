// varnel check: verifies every structure of a database file's committed
// state through a read-only mapping, without the engine.
#include "check.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "check_image.h"
#include "cli.h"
#include "platform/mapped_file.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace checking {

std::string num(uint64_t v) { return std::to_string(v); }

// "0x%08x" needs 10 characters plus the NUL, so 16 bytes are enough.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Every problem counts toward the total, but only the first maxPerKind of a kind are printed: 25
// of one kind print 20 lines and closeKinds adds "5 more".
void Report::problem(const std::string& kind, const std::string& text) {
  total++;
  if (++counts[kind] <= maxPerKind) std::fprintf(out, "problem: %s\n", text.c_str());
}

void Report::note(const std::string& text) { std::fprintf(out, "note: %s\n", text.c_str()); }

void Report::closeKinds() {
  for (const auto& [kind, n] : counts) {
    if (n > maxPerKind) std::fprintf(out, "problem: %s more %s problems\n", num(n - maxPerKind).c_str(), kind.c_str());
  }
  // Clearing the counts restarts the per-kind limits for any later problems.
  counts.clear();
}

bool Image::extent(oid_t id, uint64_t& pos, uint64_t& size) const {
  uint32_t e = entry(id);
  // Free ids and tag values above tagHashItem describe no object.
  if (e & dbFreeHandleMarker) return false;
  uint32_t tag = e & dbInternalObjectMarker;
  if (tag > tagHashItem) return false;
  pos = e & ~dbInternalObjectMarker;
  // An object must start on an allocation boundary and beyond the first page.
  if (pos % dbAllocationQuantum != 0 || pos < dbPageSize) return false;
  if (tag != 0) {
    size = internalObjectSize(tag);
  } else {
    // The size word of a record is read only after its header is known to lie inside the file.
    if (!contains(pos, sizeof(dbRecordHeader))) return false;
    size = word(pos);
    if (size < sizeof(dbRecordHeader)) return false;
  }
  if (!contains(pos, size)) return false;
  // The size is rounded up to whole allocation units, as space is allocated.
  size = (size + dbAllocationQuantum - 1) / dbAllocationQuantum * dbAllocationQuantum;
  return true;
}

const char* Image::record(oid_t id, uint32_t& size) const {
  uint64_t pos, rounded;
  // id 0 and ids at or beyond `handles` are refused before entry() is called, since entry requires
  // id below handles. `size` receives the stored size, not the rounded one.
  if (id == 0 || id >= handles || !isLiveRecordEntry(entry(id)) || !extent(id, pos, rounded)) return nullptr;
  size = word(pos);
  return base + pos;
}

const char* Image::object(oid_t id, uint32_t tag) const {
  uint64_t pos, size;
  // The entry's free and internal marker bits must equal `tag` exactly, so an entry of another
  // kind gives nullptr.
  if (id == 0 || id >= handles || (entry(id) & (dbFreeHandleMarker | dbInternalObjectMarker)) != tag ||
      !extent(id, pos, size)) {
    return nullptr;
  }
  return base + pos;
}

const uint8_t* Image::bitmapPage(uint32_t p) const {
  if (p >= dbMaxBitmapPages) return nullptr;
  const char* page = object(dbBitmapFirstId + p, tagPage);
  return reinterpret_cast<const uint8_t*>(page);
}

}  // namespace checking

namespace {

using checking::Report;

// The file may be truncated by another process while it is mapped; reading
// past its new end raises SIGBUS, which must not look like a crash.
char busMessage[512];

// The handler uses only write and _exit, and its message is formatted in advance by BusGuard,
// since formatting inside a signal handler is not safe.
void onBusError(int) {
  ssize_t n = write(STDERR_FILENO, busMessage, strnlen(busMessage, sizeof busMessage));
  (void)n;
  _exit(exitFailure);
}

class BusGuard {
 public:
  // The message is formatted now into the shared buffer, cut to its size if the path is long.
  explicit BusGuard(const std::string& path) {
    std::snprintf(busMessage, sizeof busMessage, "varnel: %s changed size while being read\n", path.c_str());
    struct sigaction action {};
    action.sa_handler = onBusError;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
  }
  // The handler this guard replaced is restored on destruction; copying is deleted so it is
  // restored only once.
  ~BusGuard() { sigaction(SIGBUS, &previous, nullptr); }
  BusGuard(const BusGuard&) = delete;
  BusGuard& operator=(const BusGuard&) = delete;

 private:
  struct sigaction previous {};
};

// Returns the number of problems, or -1 with `error` set when the file
// cannot be read as a database file at all.
int64_t runCheck(const std::string& path, std::FILE* out, std::string& error) {
  Inspection inspection;
  // A file that cannot be inspected gives -1 before anything is printed to `out`.
  if (!inspectFile(path, inspection, error)) return -1;
  Report report(out);
  checking::Totals totals;
  const dbFileHeader& h = inspection.header;
  if (h.isDirty != 0) {
    report.note("the file was not closed cleanly (or is in use): its last committed state is checked");
  }
  for (const std::string& n : inspection.notes) report.note(n);
  // The inspection names header, root, index entry, free chain and row list
  // damage already; the deeper checks build on what it could read.
  for (const std::string& d : inspection.damage) std::fprintf(out, "problem: %s\n", d.c_str());
  // The count starts with the damage the inspection found.
  uint64_t problems = inspection.damageFound;

  // The deeper checks run only when the committed root is 0 or 1 and valid (the first test guards
  // the rootValid index) and the objects were counted; otherwise only the inspection's findings
  // are reported.
  if (h.committedRoot <= 1 && inspection.rootValid[h.committedRoot] && inspection.objectsCounted) {
    BusGuard guard(path);
    dbMappedFile file;
    if (int rc = file.open(path.c_str(), true, 0); rc != 0) {
      error = "cannot map " + path + ": " + std::strerror(rc);
      return -1;
    }
    checking::Image image;
    image.base = file.getBase();
    image.length = file.getSize();
    image.root = h.roots[h.committedRoot];
    image.handles = image.root.handlesUsed;
    // A length different from the inspected one means the file changed between inspection and
    // mapping, so the checks built on the inspection would not hold.
    if (image.length != inspection.fileLength) {
      error = path + " changed size while being read";
      return -1;
    }
    checking::checkStorage(image, report, totals);
    if (inspection.metatableRead) {
      StoredDatabase schema;
      std::string why;
      // The schema is read by a separate open; if it fails, a problem is reported only when the
      // Metatable's row list was complete, with the path prefix removed from the reason so it is
      // not repeated.
      if (schema.open(path, why)) {
        checking::checkTables(image, inspection, schema, report, totals);
      } else if (inspection.metatable.rowsComplete) {
        std::string prefix = path + " is damaged: ";
        if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
        report.problem("definition", "the table definitions cannot be read: " + why);
      }
    }
  }
  // The cut-short kinds are summed up before the report's total is added.
  report.closeKinds();
  problems += report.problems();
  if (problems == 0) {
    std::fprintf(out, "%s: no problems found (%llu tables, %llu rows, %llu hash indices, %llu T-trees, %llu objects)\n",
                 path.c_str(), static_cast<unsigned long long>(totals.tables),
                 static_cast<unsigned long long>(totals.rows), static_cast<unsigned long long>(totals.hashIndices),
                 static_cast<unsigned long long>(totals.trees), static_cast<unsigned long long>(totals.objects));
  } else {
    std::fprintf(out, "%s: %llu problem%s found\n", path.c_str(), static_cast<unsigned long long>(problems),
                 problems == 1 ? "" : "s");
  }
  std::fflush(out);
  return static_cast<int64_t>(problems);
}

int run(const ParsedArgs& args) {
  std::string path, error;
  if (!singleFile(checkCommand, args, path)) return exitUsage;
  int64_t problems = runCheck(path, stdout, error);
  if (problems < 0) {
    printError(checkCommand.name, error);
    return exitFailure;
  }
  // No problem gives exitOk, problems give exitDamaged, and an unreadable file gives exitFailure
  // above.
  return problems == 0 ? exitOk : exitDamaged;
}

}  // namespace

// The error goes to `out` instead of stderr, and the count is clamped to INT_MAX to fit the int
// result.
int checkDatabaseFile(const std::string& path, std::FILE* out) {
  std::string error;
  int64_t problems = runCheck(path, out, error);
  if (problems < 0) {
    std::fprintf(out, "%s\n", error.c_str());
    return -1;
  }
  return problems > INT_MAX ? INT_MAX : static_cast<int>(problems);
}

// No options are listed, so parseArgs refuses every option except -h and --help; run is the
// handler.
const Command checkCommand = {
    "check",
    "check FILE",
    "Verify every structure of a database file without changing it.",
    "\n"
    "Reads the committed state of FILE through a read-only mapping, without the\n"
    "engine, and checks the header and roots, every object's place in the file and\n"
    "in the bitmap, the free id chain, the table definitions, every row list, every\n"
    "hash index and T-tree against the rows of its table, and inverse references.\n"
    "A dirty file is checked in its last committed state (a note says so).\n"
    "\n"
    "Prints one line per problem (\"problem: ...\"), then a summary line. Exit status:\n"
    "0 no problem, 3 problems found, 1 the file cannot be read as a database file.\n",
    {},
    &run,
};

}  // namespace varnel::cli
