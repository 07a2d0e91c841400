// Small operating-system services: error texts, clocks, thread ids and the
// names under which a database's shared objects live.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "varnel/types.h"

namespace varnel {

// Fills buffer with the system's text for an error code, or
// "unknown error code %u" when the system has none.
void formatError(int code, char* buffer, size_t bufferSize);

uint64_t currentThreadId();   // unique across the processes of the machine
unsigned processorCount();
uint32_t tickCount();         // milliseconds, wraps at 2^32
uint32_t secondsClock();      // calendar time in seconds

// Prefix for the shared objects of the database called `name` kept in
// `filePath`. Two files never share a prefix, even when they carry the same
// database name in different directories; different paths to the same file
// give the same prefix.
std::string sharedObjectPrefix(const std::string& name, const std::string& filePath);

// Creation mode for the shared objects of a database: owner-only, widened to
// the group when the database file grants its group read and write access.
unsigned sharedObjectMode(const std::string& filePath);

// Who may create and use the shared objects of a database: they are created
// with `mode`, and an existing one is trusted only when it belongs to this
// user, or to `group` (the file's group, >= 0 only when the file grants its
// group access), and its mode grants nothing beyond `mode`.
struct dbObjectAccess {
  dbObjectAccess(unsigned m = 0600, long g = -1) : mode(m), group(g) {}
  unsigned mode;
  long group;
};
dbObjectAccess sharedObjectAccess(const std::string& filePath);

}  // namespace varnel
