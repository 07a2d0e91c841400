#include "platform/mapped_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault_points.h"
#include "platform/assert.h"

namespace varnel {

namespace {

// Extends the file from oldSize to newSize with its blocks reserved: a
// mapping reaches the tail through page faults, and a fault the file system
// cannot back ends the process (SIGBUS). A full disk is found here instead,
// as an error, and the file keeps its old length.
int reserveTail(int fd, uint64_t oldSize, uint64_t newSize) {
  int rc = VARNEL_FAULT_POINT("file.grow");
  if (rc == 0) rc = posix_fallocate(fd, static_cast<off_t>(oldSize), static_cast<off_t>(newSize - oldSize));
  if (rc != 0) (void)ftruncate(fd, static_cast<off_t>(oldSize));
  return rc;
}

}  // namespace

dbMappedFile::~dbMappedFile() { close(); }

int dbMappedFile::open(const char* path, bool ro, uint64_t initialSize) {
  readOnly = ro;
  if (int rc = VARNEL_FAULT_POINT("file.open"); rc != 0) return rc;
  int flags = ro ? O_RDWR : O_RDWR | O_CREAT;
  fd = ::open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0 && ro && (errno == EACCES || errno == EROFS)) fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int rc = errno;
    ::close(fd);
    fd = -1;
    return rc;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  dbAssert(fileSize < 0x100000000ULL && "highSize == 0");
  uint64_t mapSize = fileSize;
  if (!ro && fileSize < initialSize) {
    // The new tail reads as zeros.
    if (int rc = reserveTail(fd, fileSize, initialSize); rc != 0) {
      ::close(fd);
      fd = -1;
      return rc;
    }
    mapSize = initialSize;
  }
  if (mapSize == 0) {
    ::close(fd);
    fd = -1;
    return EINVAL;
  }
  void* p = mmap(nullptr, mapSize, ro ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int rc = errno;
    if (mapSize != fileSize) (void)ftruncate(fd, static_cast<off_t>(fileSize));
    ::close(fd);
    fd = -1;
    return rc;
  }
  base = static_cast<char*>(p);
  size = mapSize;
  adviseRandom();
  return 0;
}

int dbMappedFile::setSize(uint64_t newSize) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  // Another process may already have grown the file further: never shrink it.
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  const bool extend = fileSize < newSize;
  if (extend) {
    if (int rc = reserveTail(fd, fileSize, newSize); rc != 0) return rc;
  }
  int rc = VARNEL_FAULT_POINT("file.remap");
  void* p = rc != 0 ? MAP_FAILED : mremap(base, size, newSize, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    if (rc == 0) rc = errno;
    // The file keeps the length its header names.
    if (extend) (void)ftruncate(fd, static_cast<off_t>(fileSize));
    return rc;
  }
  base = static_cast<char*>(p);
  size = newSize;
  adviseRandom();
  return 0;
}

void dbMappedFile::adviseRandom() {
  // Readers that never write keep read-ahead for their scans. Advice only: a
  // kernel that refuses it changes nothing but speed.
  if (!readOnly) (void)madvise(base, size, MADV_RANDOM);
}

int dbMappedFile::flush() {
  if (base == nullptr) return 0;
  if (int rc = VARNEL_FAULT_POINT("file.flush"); rc != 0) return rc;
  return msync(base, size, MS_SYNC) == 0 ? 0 : errno;
}

int dbMappedFile::writeZerosAhead(uint64_t from, uint64_t to) {
  if (readOnly || fd < 0) return 0;
  if (int rc = VARNEL_FAULT_POINT("file.write-ahead"); rc != 0) return rc;
  // A page per call: a larger write gets a larger folio in the page cache,
  // and a folio is written back whole when one page of it changes.
  static const char zeros[4096] = {};
  for (uint64_t at = from; at < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, to - at));
    const ssize_t done = pwrite(fd, zeros, n, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return done < 0 ? errno : EIO;
    at += static_cast<uint64_t>(done);
  }
  // Only started: the next flush waits for what is not done by then.
  if (sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE) != 0) {
    return errno;
  }
  return 0;
}

int dbMappedFile::close() {
  int rc = 0;
  if (base != nullptr) {
    if (munmap(base, size) != 0) rc = errno;
    base = nullptr;
    size = 0;
  }
  if (fd >= 0) {
    if (::close(fd) != 0 && rc == 0) rc = errno;
    fd = -1;
  }
  return rc;
}

long readFilePrefix(const char* path, void* buffer, size_t len) {
  int f = ::open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return -1;
  ssize_t n = pread(f, buffer, len, 0);
  ::close(f);
  return n;
}

}  // namespace varnel
