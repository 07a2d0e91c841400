/*
 * Wraps a few Linux calls that give error texts, thread ids, the processor count and two clocks.
 * It also derives the names and access rules of a database's shared objects. sharedObjectPrefix
 * joins a cleaned, shortened copy of the database name with a hash of that name and of the file's
 * canonical path. sharedObjectMode and sharedObjectAccess read the file's mode and group, so
 * shared objects are opened to the group only when the file itself is.
 */
#include "platform/system.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace varnel {

void formatError(int code, char* buffer, size_t bufferSize) {
  if (bufferSize == 0) return;
  char tmp[256];
  // GNU strerror_r returns a message, possibly not in tmp.
  const char* text = strerror_r(code, tmp, sizeof tmp);
  // Glibc answers a code it does not know with a text that begins "Unknown error", so that case
  // also falls to the numeric form, as do zero and negative codes.
  if (code <= 0 || text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
    std::snprintf(buffer, bufferSize, "unknown error code %u", static_cast<unsigned>(code));
  } else {
    std::snprintf(buffer, bufferSize, "%s", text);
  }
}

uint64_t currentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

unsigned processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

uint32_t tickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The 64-bit millisecond count is cut to 32 bits, so the result wraps after 2^32 ms, about 49.7
  // days.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

uint32_t secondsClock() { return static_cast<uint32_t>(time(nullptr)); }

namespace {

// The file's canonical identity: its resolved path when it exists, otherwise
// the resolved directory followed by the file name.
std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::string dir = ".", base = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // A path such as "/db" has its slash at index 0, so its directory is the root rather than an
    // empty string.
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  if (realpath(dir.c_str(), resolved) != nullptr) return std::string(resolved) + "/" + base;
  return path;
}

uint64_t fnv1a(const std::string& s, uint64_t h = 1469598103934665603ULL) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

std::string sharedObjectPrefix(const std::string& name, const std::string& filePath) {
  std::string readable;
  for (char c : name) {
    if (readable.size() >= 32) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    readable += ok ? c : '_';
  }
  // The name is hashed first, with a terminating zero byte, and its hash seeds the hash of the
  // path. The zero byte keeps name and path from shifting into each other: name "ab" with path
  // "/c" hashes differently from name "a" with path "b/c".
  uint64_t h = fnv1a(canonicalPath(filePath), fnv1a(name + '\0'));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "varnel-" + readable + "-" + hex;
}

unsigned sharedObjectMode(const std::string& filePath) {
  struct stat st;
  unsigned mode = 0600;
  // Group access is added only when the file gives its group both read and write (0060). A file
  // with mode 0640 therefore gets shared objects of mode 0600.
  if (stat(filePath.c_str(), &st) == 0 && (st.st_mode & 0060) == 0060) mode |= 0060;
  return mode;
}

dbObjectAccess sharedObjectAccess(const std::string& filePath) {
  unsigned mode = sharedObjectMode(filePath);
  struct stat st;
  if ((mode & 0060) != 0 && stat(filePath.c_str(), &st) == 0) return {mode, static_cast<long>(st.st_gid)};
  return {mode, -1};
}

}  // namespace varnel
