// Helpers for the multi-process, multi-thread and crash tests of the
// storage engine: scripted child processes, shared scratch memory, a view of
// the lock monitor, record helpers and a whole-file consistency check.
#pragma once
#include <sys/mman.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "storage/lock_monitor.h"
#include "varnel/database.h"
#include "storage/file_layout.h"

namespace varnel::test {

// ---- processes ----

// A forked child running a script; parent and child talk in single
// characters through two pipes.
class Child {
 public:
  // The child's end of the conversation.
  class Link {
   public:
    void say(char c);
    // Blocks for the next character; the child exits when the parent is gone.
    char hear();
    // Blocks until `c` arrives; any other character ends the child with 90.
    void await(char c);

   private:
    friend class Child;
    int in = -1, out = -1;
  };
  using Body = std::function<int(Link&)>;

  // stderrPath: when not empty, the child's standard error goes to that file.
  explicit Child(const Body& body, const std::string& stderrPath = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void tell(char c);
  // The next character from the child, or 0 when none came within timeoutMs
  // (or the child ended).
  char next(int timeoutMs);
  bool says(char c, int timeoutMs = 20000) { return next(timeoutMs) == c; }
  bool quietFor(int ms) { return next(ms) == 0; }
  void kill(int sig = 9);
  // Exit status, 128 + signal, or -1 when it did not end in time (it is then
  // killed).
  int finish(int timeoutMs = 60000);
  pid_t pid() const { return childPid; }

 private:
  pid_t childPid = -1;
  int toChild = -1, fromChild = -1;
  bool reaped = false;
  int status = 0;
};

// Memory shared by the test and the children it forks afterwards.
template <class T>
class SharedBlock {
 public:
  SharedBlock() {
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    block = new (p) T{};
  }
  ~SharedBlock() {
    block->~T();
    munmap(block, sizeof(T));
  }
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  T* operator->() const { return block; }
  T& operator*() const { return *block; }

 private:
  T* block;
};

// Polls pred every few milliseconds; true once it holds, false after timeoutMs.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000);

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- the database's shared state, seen from outside ----

// Maps the lock monitor of a database that is open somewhere without opening
// the database itself (opening would take the lock).
class MonitorView {
 public:
  MonitorView(const std::string& name, const std::string& path);
  bool valid() const { return monitor != nullptr; }
  const dbLockMonitor* operator->() const { return monitor; }

 private:
  dbSharedSegment segment;
  const dbLockMonitor* monitor = nullptr;
};

// Removes the named objects of a database that nobody has open any more
// (after children that died with it open).
void removeSharedObjects(const std::string& name, const std::string& path);

// The header as it is in the file (read with pread, not through a mapping).
dbFileHeader readHeader(const std::string& path);

// The 8-byte value after the record header of `oid` in the committed state
// as it is in the file (read with pread).
uint64_t committedValueInFile(const std::string& path, oid_t oid);

// ---- records ----

constexpr uint32_t counterRecordSize = sizeof(dbRecordHeader) + 8;
// The first record of a fresh database gets this id.
constexpr oid_t firstRecord = dbFirstRecordId;

// New record of `size` bytes whose body is the pattern of `seed`; needs the
// exclusive lock.
oid_t newPatternRecord(dbDatabase& db, uint32_t size, uint32_t seed);
// Rewrites a record (possibly resizing it) with the pattern of `seed`.
void rewritePatternRecord(dbDatabase& db, oid_t oid, uint32_t size, uint32_t seed);
bool hasPattern(dbDatabase& db, oid_t oid, uint32_t size, uint32_t seed);

uint64_t counterValue(dbDatabase& db, oid_t oid);           // needs a lock
void setCounterValue(dbDatabase& db, oid_t oid, uint64_t v);  // needs the exclusive lock
// Whole transactions.
oid_t createCounter(dbDatabase& db, uint64_t value);
uint64_t readCounter(dbDatabase& db, oid_t oid);
void addToCounter(dbDatabase& db, oid_t oid, uint64_t delta);

// Every live record with an id of dbFirstRecordId or more, and the Metatable,
// by id; needs a lock.
using Snapshot = std::map<oid_t, std::vector<char>>;
Snapshot snapshot(dbDatabase& db);
std::string describeDifference(const Snapshot& a, const Snapshot& b);

// Checks the whole working state against the bitmap: every object, both
// index tables and the header are marked, nothing else is, nothing overlaps;
// both roots agree; the free-id chain holds exactly the free ids. Call it
// between transactions while holding a lock. Returns "" or the first faults.
std::string checkConsistency(dbDatabase& db);

// Whether every quantum of [pos, pos + size) is free in the working bitmap.
bool spaceIsFree(dbDatabase& db, offs_t pos, uint32_t size);

// A child that opens the database, says 'O', then obeys one-letter orders:
//   x  take the exclusive lock, say 'X'     s  take the shared lock, say 'S'
//   i  add 1 to the counter, say 'I'        v  say '0' + the counter value
//   c  commit, say 'C'                      r  roll back, say 'R'
//   q  close and exit 0
// Exits 10 when open fails, 91 on an unknown order.
Child::Body lockActor(const std::string& name, const std::string& path, oid_t counter,
                      uint32_t lockTimeout = dbWaitForever, uint32_t commitDelay = 0);

// The small layout used by these tests: 1 MB file, 9216 index entries.
inline constexpr uint32_t smallIndexCapacity = 9216;

}  // namespace varnel::test
