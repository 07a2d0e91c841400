/*
 * Implements the single-process test helpers: a database subclass that collects some error reports
 * in vectors, a scratch file whose guard object is unlinked on destruction, pread/pwrite access to
 * whole files and 32-bit words, and checks of the allocation bitmap. The bitmap lives in objects
 * with ids from dbBitmapFirstId up to dbFirstRecordId. Each holds one bit per quantum for
 * dbPageSize * 8 quanta, and an id whose index entry is free is skipped. bitmapMatchesObjects
 * gives each quantum an owner from the header, both index tables and every live working object. It
 * then walks the bitmap pages and reports overlaps, unmarked owned quanta, marked unowned quanta
 * and anything beyond the described range, printing at most ten messages.
 */
#include "storage/scratch_file_support.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sync.h"
#include "platform/system.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {

// Only these three kinds are kept. A null message becomes an empty string, and the three vectors
// grow together, so entry i of each describes the same report. Every other kind goes to the base
// class.
void IoRecordingDatabase::reportError(int kind, const char* message, int argument) {
  if (kind == ErrQuerySyntax || kind == ErrOpenFailed || kind == ErrFileIo) {
    errors.emplace_back(message != nullptr ? message : "");
    kinds.push_back(kind);
    arguments.push_back(argument);
    return;
  }
  varnelDatabase::reportError(kind, message, argument);
}

// Members are built in declaration order (dir, dbName, filePath), so dir exists and dbName has
// been moved in before filePath reads both.
ScratchFile::ScratchFile(std::string name) : dbName(std::move(name)), filePath(dir.path(dbName + ".mem")) {}

std::string ScratchFile::prefix() const { return sharedObjectPrefix(dbName, filePath); }

// Only the guard is unlinked here. The per-open objects go away at the database's last close, as
// the open tests check.
ScratchFile::~ScratchFile() { dbSharedSegment::unlink(prefix() + ".in"); }

uint32_t fileWord(const std::string& path, size_t offset) {
  // 0xDEADBEEF is returned when the file cannot be opened or fewer than 4 bytes are read, for
  // example at an offset past the end. The word is read in host byte order.
  uint32_t v = 0xDEADBEEF;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    if (pread(fd, &v, 4, static_cast<off_t>(offset)) != 4) v = 0xDEADBEEF;
    ::close(fd);
  }
  return v;
}

void patchFileWord(const std::string& path, size_t offset, uint32_t value) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &value, 4, static_cast<off_t>(offset)), 4);
  ::close(fd);
}

uint64_t fileLength(const std::string& path) {
  struct stat st;
  // A missing file gives 0, the same as an empty one.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<char> fileBytes(const std::string& path) {
  std::vector<char> bytes(fileLength(path));
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    // A short read gives an empty vector, so a comparison fails instead of matching a partly read
    // file.
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.clear();
    ::close(fd);
  }
  return bytes;
}

bool sharedObjectExists(const std::string& name) {
  struct stat st;
  // Checks the /dev/shm directory, where Linux keeps POSIX shared memory objects.
  return stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

namespace {

// Each bitmap page holds dbPageSize bytes of 8 bits, one bit per quantum.
constexpr uint64_t quantaPerPage = dbPageSize * 8;

const uint8_t* bitmapPage(const dbDatabase& db, uint64_t quantum) {
  uint64_t id = dbBitmapFirstId + quantum / quantaPerPage;
  // Null when the quantum lies beyond the last possible bitmap id, or when that bitmap page is not
  // allocated.
  if (id >= dbFirstRecordId || (engineOf(db).indexEntry(static_cast<oid_t>(id)) & dbFreeHandleMarker)) return nullptr;
  return reinterpret_cast<const uint8_t*>(engineOf(db).objectAddress(static_cast<oid_t>(id)));
}

struct Extent {
  uint64_t pos, size;
  std::string what;
};

// The entry holds the object's offset plus tag bits. Tagged internal objects have a fixed size.
// Any other object stores its size in its first 4 bytes in the image.
uint32_t objectSize(const dbDatabase& db, uint32_t entry) {
  uint32_t tag = entry & dbInternalObjectMarker;
  if (tag != 0) return internalObjectSize(tag);
  uint32_t size;
  std::memcpy(&size, engineOf(db).getImageBase() + entry, 4);
  return size;
}

}  // namespace

bool quantumInUse(const dbDatabase& db, uint64_t pos) {
  uint64_t q = pos / dbAllocationQuantum;
  const uint8_t* page = bitmapPage(db, q);
  if (page == nullptr) return false;
  uint64_t k = q % quantaPerPage;
  // Bit k % 8 of byte k / 8 of the page. For example, quantum quantaPerPage + 10 is bit 2 of byte
  // 1 on the second page.
  return (page[k / 8] >> (k % 8)) & 1;
}

uint64_t quantaInUse(const dbDatabase& db, uint64_t pos, uint64_t size) {
  uint64_t n = 0;
  // Steps one quantum at a time from pos, so the result counts marked quanta, not bytes.
  for (uint64_t p = pos; p < pos + size; p += dbAllocationQuantum) n += quantumInUse(db, p);
  return n;
}

uint64_t totalQuantaInUse(const dbDatabase& db) {
  uint64_t n = 0;
  for (oid_t id = dbBitmapFirstId; id < dbFirstRecordId; id++) {
    if (engineOf(db).indexEntry(id) & dbFreeHandleMarker) continue;
    const auto* page = reinterpret_cast<const uint8_t*>(engineOf(db).objectAddress(id));
    // Counts every bit of each live page, including bits for quanta past the end of the file.
    for (uint32_t b = 0; b < dbPageSize; b++) n += __builtin_popcount(page[b]);
  }
  return n;
}

::testing::AssertionResult bitmapMatchesObjects(const dbDatabase& db, bool exact) {
  const dbFileHeader* h = engineOf(db).getHeader();
  const uint64_t fileQuanta = h->size / dbAllocationQuantum;
  // Per quantum: 1 + index of the working extent that holds it, 0 for none.
  std::vector<uint32_t> owner(fileQuanta, 0);
  // Committed copies that the running transaction replaced may still be marked.
  std::vector<bool> committedCopy(exact ? 0 : fileQuanta, false);
  std::ostringstream err;
  int problems = 0;
  auto note = [&](const std::string& s) {
    if (++problems <= 10) err << s << "\n";
  };

  std::vector<Extent> working{{0, dbPageSize, "header"}};
  for (int r = 0; r < 2; r++) {
    working.push_back({h->roots[r].indexPos, uint64_t{h->roots[r].indexCapacity} * 4,
                       "index table of root " + std::to_string(r)});
  }
  for (oid_t oid = 0; oid < engineOf(db).getUsedHandles(); oid++) {
    uint32_t e = engineOf(db).indexEntry(oid);
    if (e & dbFreeHandleMarker) continue;
    working.push_back({e & ~dbInternalObjectMarker, objectSize(db, e), "object " + std::to_string(oid)});
  }
  for (uint32_t i = 0; i < working.size(); i++) {
    const Extent& x = working[i];
    // An extent that is unaligned, empty or past the end of the file is reported and left out of
    // the owner table.
    if (x.pos % dbAllocationQuantum != 0 || x.pos + x.size > h->size || x.size == 0) {
      note(x.what + " at " + std::to_string(x.pos) + " size " + std::to_string(x.size) + " is out of the file");
      continue;
    }
    // Works in 16-byte quanta with the end rounded up. For example, pos 4096 with size 40 covers
    // quanta 256 to 258. The first overlap ends the claim for this extent.
    for (uint64_t q = x.pos / 16; q < (x.pos + x.size + 15) / 16; q++) {
      if (owner[q] != 0) {
        note(x.what + " overlaps " + working[owner[q] - 1].what + " at " + std::to_string(q * 16));
        break;
      }
      owner[q] = i + 1;
    }
  }
  if (!exact) {
    // Outside exact mode, the quanta of objects in the committed index are noted, so a committed
    // copy replaced by the running transaction is not counted as a leak.
    for (oid_t oid = 0; oid < engineOf(db).getCommittedHandles(); oid++) {
      uint32_t e = engineOf(db).committedEntry(oid);
      if (e & dbFreeHandleMarker) continue;
      uint64_t pos = e & ~dbInternalObjectMarker, size = objectSize(db, e);
      for (uint64_t q = pos / 16; q < (pos + size + 15) / 16 && q < fileQuanta; q++) committedCopy[q] = true;
    }
  }

  uint64_t described = 0;
  for (oid_t id = dbBitmapFirstId; id < dbFirstRecordId; id++) {
    if (engineOf(db).indexEntry(id) & dbFreeHandleMarker) continue;
    const auto* page = reinterpret_cast<const uint8_t*>(engineOf(db).objectAddress(id));
    // described ends at the last quantum covered by the highest live bitmap page. Every owned
    // quantum from there on lies outside any bitmap.
    uint64_t first = (id - dbBitmapFirstId) * quantaPerPage;
    described = std::max(described, first + quantaPerPage);
    for (uint64_t k = 0; k < quantaPerPage; k++) {
      uint64_t q = first + k;
      bool used = (page[k / 8] >> (k % 8)) & 1;
      if (q >= fileQuanta) {
        if (used) note("quantum beyond the end of the file marked at " + std::to_string(q * 16));
        continue;
      }
      if (owner[q] != 0 && !used) note(working[owner[q] - 1].what + " not marked at " + std::to_string(q * 16));
      // A marked quantum with no working owner is a leak, unless a committed copy excuses it
      // outside exact mode.
      if (used && owner[q] == 0 && (exact || !committedCopy[q])) note("leaked quantum at " + std::to_string(q * 16));
    }
  }
  // Nothing may lie where no bitmap page describes the file.
  for (uint64_t q = described; q < fileQuanta; q++) {
    if (owner[q] != 0) {
      note(working[owner[q] - 1].what + " lies where no bitmap page exists, at " + std::to_string(q * 16));
      break;
    }
  }
  if (problems == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems << " problem(s):\n" << err.str();
}

}  // namespace varnel::test
