/*
 * Test helpers for multi-process storage tests. Child forks a process that runs a Body, and talks
 * to it one byte at a time over two pipes: the parent uses tell and next, and the child uses say,
 * hear and await on its Link. A child ends through finish, or through the destructor, which kills
 * and reaps it. Other helpers read shared segments and file headers directly, build and check
 * deterministic record patterns and counters, snapshot and diff the object index, and audit index
 * roots, space bitmap and free-id chain for consistency.
 */
#include "storage/multi_process_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/system.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {

// ---- Child ----

namespace {
// Parent-side pipe ends of every live Child: a new child closes them, so that
// each child sees end-of-file when its own parent side goes away.
std::vector<int>& parentEnds() {
  // Static local, so every Child in the process shares one list; entries are added in the
  // constructor and removed by forgetEnd.
  static std::vector<int> ends;
  return ends;
}

void forgetEnd(int fd) {
  auto& v = parentEnds();
  v.erase(std::remove(v.begin(), v.end(), fd), v.end());
  close(fd);
}
}  // namespace

// Any short write ends the child with exit code 98, so the parent sees a failed exchange as that
// exit status rather than a hang.
void Child::Link::say(char c) {
  if (write(out, &c, 1) != 1) _exit(98);
}

// Blocks until one byte arrives, retrying on EINTR; end-of-file or another read error exits the
// child with code 99.
char Child::Link::hear() {
  char c;
  for (;;) {
    ssize_t n = read(in, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    _exit(99);
  }
}

// Exits with 90 when the parent sends any byte other than the expected one.
void Child::Link::await(char c) {
  if (hear() != c) _exit(90);
}

Child::Child(const Body& body, const std::string& stderrPath) {
  int down[2], up[2];
  // Both pipes must exist before fork, since each side keeps one end of each pipe.
  if (pipe(down) != 0 || pipe(up) != 0) std::abort();
  // Flushes stdio buffers first so pending output is not written twice, once by each process.
  std::fflush(nullptr);
  childPid = fork();
  if (childPid == 0) {
    // Closes the pipe ends that belong to sibling Child objects, so a sibling's child sees
    // end-of-file once the parent closes its side.
    for (int fd : parentEnds()) close(fd);
    close(down[1]);
    close(up[0]);
    // Restores default SIGPIPE handling, so writing to a pipe whose reader is gone terminates the
    // child.
    signal(SIGPIPE, SIG_DFL);
    alarm(180);  // never outlive a hung test run by much
    if (!stderrPath.empty()) {
      int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 2);
        close(fd);
      }
    }
    Link link;
    link.in = down[0];
    link.out = up[1];
    // The Body's return value becomes the exit status that finish reports.
    int rc = body(link);
    std::fflush(nullptr);
    // _exit skips atexit handlers and static destructors copied from the parent.
    _exit(rc);
  }
  close(down[0]);
  close(up[1]);
  toChild = down[1];
  fromChild = up[0];
  // Records these ends so children forked later close them.
  parentEnds().push_back(toChild);
  parentEnds().push_back(fromChild);
}

Child::~Child() {
  // An unreaped child is killed and waited for, retrying waitpid on EINTR, so no zombie is left
  // behind.
  if (!reaped) {
    ::kill(childPid, SIGKILL);
    while (waitpid(childPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  forgetEnd(toChild);
  forgetEnd(fromChild);
}

// A failed write is ignored here; the lost exchange shows up later as a timeout in next or as the
// exit status from finish.
void Child::tell(char c) {
  if (write(toChild, &c, 1) != 1) {
  }
}

// Returns the next byte from the child, or 0 if none arrives within timeoutMs; the 0 doubles as a
// timeout signal, so bodies should not send it.
char Child::next(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Time left is recomputed on each pass, so an EINTR retry keeps the original deadline; with
    // timeoutMs 100 and 30 ms gone, poll waits at most 70.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fromChild, POLLIN, 0};
    int rc = poll(&p, 1, std::max(left, 0));
    if (rc < 0 && errno == EINTR) continue;
    // rc 0 is a plain timeout; any poll failure other than EINTR is reported the same way.
    if (rc <= 0) return 0;
    char c;
    ssize_t n = read(fromChild, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    // The child has gone: report nothing, but only once the time is up, so
    // that quietFor cannot mistake an early death for silence.
    if (left > 0) sleepMs(left);
    return 0;
  }
}

void Child::kill(int sig) { ::kill(childPid, sig); }

// Returns the exit code, 128 plus the signal number if a signal ended the child (SIGKILL gives
// 137), -1 if it had to be killed after timeoutMs, and -2 otherwise.
int Child::finish(int timeoutMs) {
  if (!reaped) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Polls with WNOHANG every 5 ms instead of blocking, so the deadline can be enforced.
      pid_t r = waitpid(childPid, &status, WNOHANG);
      if (r == childPid) break;
      if (Clock::now() > deadline) {
        ::kill(childPid, SIGKILL);
        waitpid(childPid, &status, 0);
        reaped = true;
        return -1;
      }
      sleepMs(5);
    }
    // The status is cached, so a later call returns the same result without waiting again.
    reaped = true;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -2;
}

// Checks pred first, so it returns true at once if the condition already holds; after the
// deadline, false.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    sleepMs(2);
  }
  return true;
}

// ---- shared state ----

MonitorView::MonitorView(const std::string& name, const std::string& path) {
  std::string segmentName = sharedObjectPrefix(name, path) + ".dm";
  // mustExist keeps this from creating the segment; monitor is assigned only when the open
  // succeeds.
  if (segment.open(segmentName, sizeof(dbLockMonitor), 0600, /*mustExist=*/true))
    monitor = static_cast<const dbLockMonitor*>(segment.address());
}

void removeSharedObjects(const std::string& name, const std::string& path) {
  std::string prefix = sharedObjectPrefix(name, path);
  // Unlinks the eight segments derived from the same prefix, so a test can start without leftovers
  // from an earlier run.
  for (const char* suffix : {"in", "dm", "ws", "rs", "us", "bce", "dce", "cs"})
    dbSharedSegment::unlink(prefix + "." + suffix);
}

dbFileHeader readHeader(const std::string& path) {
  dbFileHeader h{};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    // A short read yields a zeroed header, the same as a missing file.
    if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) h = dbFileHeader{};
    close(fd);
  }
  return h;
}

// Reads the committed value of a counter from the file itself, bypassing any open database; ~0
// means the file, header, entry or value could not be read.
uint64_t committedValueInFile(const std::string& path, oid_t oid) {
  uint64_t v = ~0ull;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return v;
  dbFileHeader h{};
  uint32_t entry = 0;
  // committedRoot is checked against 1 before indexing roots; the entry is read from the committed
  // index table at 4 bytes per id, and the value follows the record header.
  if (pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && h.committedRoot <= 1 &&
      pread(fd, &entry, 4, h.roots[h.committedRoot].indexPos + 4 * off_t{oid}) == 4 && isLiveRecordEntry(entry) &&
      pread(fd, &v, sizeof v, entry + sizeof(dbRecordHeader)) != static_cast<ssize_t>(sizeof v)) {
    v = ~0ull;
  }
  close(fd);
  return v;
}

// ---- records ----

namespace {
// Gives the same byte for the same seed and offset, so a record can be checked against its seed
// later.
uint8_t patternByte(uint32_t seed, uint32_t i) {
  uint32_t x = seed * 2654435761u + i * 40503u;
  x ^= x >> 13;
  return static_cast<uint8_t>(x * 0x9E3779B1u >> 24);
}
void fillPattern(char* rec, uint32_t size, uint32_t seed) {
  // Starts after the record header, leaving size and other header fields as the engine set them.
  for (uint32_t i = sizeof(dbRecordHeader); i < size; i++) rec[i] = static_cast<char>(patternByte(seed, i));
}
}  // namespace

oid_t newPatternRecord(dbDatabase& db, uint32_t size, uint32_t seed) {
  oid_t oid = engineOf(db).allocateRecord(size);
  // Fills the record in place with no transaction of its own; the caller must already hold a write
  // transaction.
  fillPattern(engineOf(db).recordAddress(oid), size, seed);
  return oid;
}

void rewritePatternRecord(dbDatabase& db, oid_t oid, uint32_t size, uint32_t seed) {
  fillPattern(engineOf(db).writableRecord(oid, size), size, seed);
}

bool hasPattern(dbDatabase& db, oid_t oid, uint32_t size, uint32_t seed) {
  // Rejects ids past the used handles or with no live entry before touching memory, so a freed or
  // never-used id gives false.
  if (oid >= engineOf(db).getUsedHandles() || !isLiveRecordEntry(engineOf(db).indexEntry(oid))) return false;
  const char* rec = engineOf(db).recordAddress(oid);
  if (reinterpret_cast<const dbRecordHeader*>(rec)->size != size) return false;
  for (uint32_t i = sizeof(dbRecordHeader); i < size; i++) {
    if (static_cast<uint8_t>(rec[i]) != patternByte(seed, i)) return false;
  }
  return true;
}

uint64_t counterValue(dbDatabase& db, oid_t oid) {
  uint64_t v;
  std::memcpy(&v, engineOf(db).recordAddress(oid) + sizeof(dbRecordHeader), sizeof v);
  return v;
}

void setCounterValue(dbDatabase& db, oid_t oid, uint64_t v) {
  // writableRecord is called with counterRecordSize, so a counter is always rewritten at that
  // size.
  std::memcpy(engineOf(db).writableRecord(oid, counterRecordSize) + sizeof(dbRecordHeader), &v, sizeof v);
}

oid_t createCounter(dbDatabase& db, uint64_t value) {
  // Opens a write transaction and commits it, so the new counter is durable before its id is
  // returned.
  engineOf(db).enterTransaction(true);
  oid_t oid = engineOf(db).allocateRecord(counterRecordSize);
  std::memcpy(engineOf(db).recordAddress(oid) + sizeof(dbRecordHeader), &value, sizeof value);
  db.commit();
  return oid;
}

uint64_t readCounter(dbDatabase& db, oid_t oid) {
  engineOf(db).enterTransaction(false);
  uint64_t v = counterValue(db, oid);
  db.commit();
  return v;
}

void addToCounter(dbDatabase& db, oid_t oid, uint64_t delta) {
  engineOf(db).enterTransaction(true);
  uint64_t v = counterValue(db, oid);
  setCounterValue(db, oid, v + delta);
  db.commit();
}

Child::Body lockActor(const std::string& name, const std::string& path, oid_t counter, uint32_t lockTimeout,
                      uint32_t commitDelay) {
  // Runs in the child: it opens the database, replies 'O', then answers each command with its
  // upper-case letter. 'v' replies '0' plus the counter, which is only a digit while the counter
  // stays below 10. 'q' closes and exits with 0, an open failure exits with 10, and an unknown
  // command exits with 91.
  return [=](Child::Link& link) {
    varnelDatabase db;
    if (!db.open(name.c_str(), path.c_str(), lockTimeout, commitDelay)) return 10;
    link.say('O');
    for (;;) {
      switch (link.hear()) {
        case 'x':
          engineOf(db).enterTransaction(true);
          link.say('X');
          break;
        case 's':
          engineOf(db).enterTransaction(false);
          link.say('S');
          break;
        case 'i':
          // Increments without opening a transaction, so the parent must send 'x' before 'i'.
          setCounterValue(db, counter, counterValue(db, counter) + 1);
          link.say('I');
          break;
        case 'v':
          link.say(static_cast<char>('0' + counterValue(db, counter)));
          break;
        case 'c':
          db.commit();
          link.say('C');
          break;
        case 'r':
          db.rollback();
          link.say('R');
          break;
        case 'q':
          db.close();
          return 0;
        default:
          return 91;
      }
    }
  };
}

Snapshot snapshot(dbDatabase& db) {
  Snapshot s;
  const char* base = engineOf(db).getImageBase();
  // Walks every used id except the bitmap-page range, which is skipped by jumping to
  // dbFirstRecordId; free handles are left out.
  for (oid_t oid = dbMetatableId; oid < engineOf(db).getUsedHandles(); oid++) {
    if (oid == dbBitmapFirstId) oid = dbFirstRecordId;
    if (oid >= engineOf(db).getUsedHandles()) break;
    uint32_t e = engineOf(db).indexEntry(oid);
    if (e & dbFreeHandleMarker) continue;
    uint32_t tag = e & dbInternalObjectMarker;
    const char* obj = base + (e & ~dbInternalObjectMarker);
    uint32_t size = tag != 0 ? internalObjectSize(tag) : reinterpret_cast<const dbRecordHeader*>(obj)->size;
    // Byte 0 keeps the internal-object tag, so the same bytes under a different tag still compare
    // as different.
    std::vector<char> bytes(1 + size);
    bytes[0] = static_cast<char>(tag);
    std::memcpy(bytes.data() + 1, obj, size);
    s[oid] = std::move(bytes);
  }
  return s;
}

// Reports at most 8 differences in total: ids missing from or different in b first, then ids only
// in b.
std::string describeDifference(const Snapshot& a, const Snapshot& b) {
  std::ostringstream out;
  int shown = 0;
  for (const auto& [oid, bytes] : a) {
    auto it = b.find(oid);
    if (it == b.end()) {
      out << " id " << oid << " only in the first;";
    } else if (it->second != bytes) {
      out << " id " << oid << " differs;";
    } else {
      continue;
    }
    if (++shown == 8) return out.str();
  }
  for (const auto& [oid, bytes] : b) {
    if (a.count(oid) == 0) {
      out << " id " << oid << " only in the second;";
      if (++shown == 8) break;
    }
  }
  return out.str();
}

std::string checkConsistency(dbDatabase& db) {
  std::ostringstream out;
  int faults = 0;
  // Every fault is counted, but only the first 8 are written.
  auto fault = [&](const std::string& s) {
    if (faults++ < 8) out << s << "; ";
  };
  const dbFileHeader* h = engineOf(db).getHeader();
  const char* base = engineOf(db).getImageBase();
  const uint32_t c = h->committedRoot, w = 1 - c;
  const dbIndexRoot& rc = h->roots[c];
  const dbIndexRoot& rw = h->roots[w];
  const uint32_t used = engineOf(db).getUsedHandles();

  if (rc.handlesUsed != used || rw.handlesUsed != used) fault("roots disagree on handlesUsed");
  if (rc.freeHandle != rw.freeHandle) fault("roots disagree on freeHandle");
  if (rc.sparePos != rw.indexPos || rw.sparePos != rc.indexPos) fault("spare tables are not the other root's");
  if (rc.spareCapacity != rw.indexCapacity || rw.spareCapacity != rc.indexCapacity)
    fault("spare capacities are not the other root's");
  if (used > rc.indexCapacity || used > rw.indexCapacity) fault("handlesUsed above capacity");
  // Stops early after root-level faults, since the later checks index tables and space using these
  // same fields.
  if (faults != 0) return out.str();
  for (oid_t i = 0; i < used; i++) {
    if (engineOf(db).committedEntry(i) != engineOf(db).indexEntry(i)) {
      fault("index tables differ at id " + std::to_string(i));
      break;
    }
  }

  const uint32_t quanta = h->size / dbAllocationQuantum;
  std::vector<uint8_t> expect(quanta, 0);
  // Marks every allocation quantum covered by [pos, pos+size) and faults on overlap or overrun;
  // with a quantum of 16, pos 40 and size 10 mark quanta 2 and 3.
  auto mark = [&](uint64_t pos, uint64_t size, const std::string& what) {
    for (uint64_t q = pos / dbAllocationQuantum; q < (pos + size + dbAllocationQuantum - 1) / dbAllocationQuantum;
         q++) {
      if (q >= quanta) {
        fault(what + " lies beyond the end of the file");
        return;
      }
      if (expect[q]) {
        fault(what + " overlaps another object at offset " + std::to_string(q * dbAllocationQuantum));
        return;
      }
      expect[q] = 1;
    }
  };
  mark(0, dbPageSize, "header");
  mark(rc.indexPos, uint64_t{rc.indexCapacity} * 4, "committed index table");
  mark(rw.indexPos, uint64_t{rw.indexCapacity} * 4, "working index table");
  // Starts at 1 and includes bitmap pages, whose space is marked like any other object's.
  for (oid_t oid = 1; oid < used; oid++) {
    uint32_t e = engineOf(db).indexEntry(oid);
    if (e & dbFreeHandleMarker) continue;
    uint32_t tag = e & dbInternalObjectMarker;
    uint32_t pos = e & ~dbInternalObjectMarker;
    if (pos >= h->size) {
      fault("id " + std::to_string(oid) + " points beyond the file");
      continue;
    }
    uint32_t size = tag != 0 ? internalObjectSize(tag) : reinterpret_cast<const dbRecordHeader*>(base + pos)->size;
    mark(pos, size, "id " + std::to_string(oid));
  }

  // The bitmap pages: contiguous from the first id, then free ids.
  uint32_t pages = 0;
  while (pages < dbMaxBitmapPages && (engineOf(db).indexEntry(dbBitmapFirstId + pages) & dbInternalObjectMarker) == tagPage)
    pages++;
  for (uint32_t p = pages; p < dbMaxBitmapPages; p++) {
    if (engineOf(db).indexEntry(dbBitmapFirstId + p) != dbFreeHandleMarker) {
      fault("bitmap page ids are not contiguous");
      break;
    }
  }
  const uint32_t perPage = dbPageSize * 8;
  // Covers the larger of the quanta the bitmap describes and the quanta in the file: bits past the
  // file end must be clear, and file quanta past the bitmap must be unused.
  for (uint64_t q = 0; q < uint64_t{pages} * perPage || q < quanta; q++) {
    uint32_t p = static_cast<uint32_t>(q / perPage);
    bool wanted = q < quanta && expect[q];
    if (p >= pages) {
      if (wanted) fault("offset " + std::to_string(q * dbAllocationQuantum) + " is used but not described");
      continue;
    }
    const uint8_t* bm = reinterpret_cast<const uint8_t*>(base + (engineOf(db).indexEntry(dbBitmapFirstId + p) & ~dbInternalObjectMarker));
    uint32_t k = static_cast<uint32_t>(q % perPage);
    bool marked = (bm[k / 8] >> (k % 8)) & 1;
    if (marked != wanted) {
      fault(std::string(marked ? "leaked" : "unmarked") + " quantum at offset " + std::to_string(q * dbAllocationQuantum));
    }
  }

  // Free ids: exactly the chain.
  std::set<oid_t> chain;
  // Each free entry holds the next free id in its low bits; the set catches cycles, since a
  // repeated id fails the insert.
  for (oid_t f = rw.freeHandle; f != 0;) {
    if (f >= used || !(engineOf(db).indexEntry(f) & dbFreeHandleMarker) || !chain.insert(f).second) {
      fault("free chain is broken at id " + std::to_string(f));
      break;
    }
    f = engineOf(db).indexEntry(f) & ~dbFreeHandleMarker;
  }
  // Every free id at or above dbFirstRecordId must be reachable from the chain; the first one that
  // is not is reported.
  for (oid_t oid = dbFirstRecordId; oid < used; oid++) {
    if ((engineOf(db).indexEntry(oid) & dbFreeHandleMarker) && chain.count(oid) == 0) {
      fault("free id " + std::to_string(oid) + " is not in the free chain");
      break;
    }
  }
  return out.str();
}

bool spaceIsFree(dbDatabase& db, offs_t pos, uint32_t size) {
  const uint32_t perPage = dbPageSize * 8;
  for (uint32_t q = pos / dbAllocationQuantum; q < (pos + size + dbAllocationQuantum - 1) / dbAllocationQuantum; q++) {
    uint32_t e = engineOf(db).indexEntry(dbBitmapFirstId + q / perPage);
    // A quantum whose bitmap page does not exist counts as free.
    if ((e & dbInternalObjectMarker) != tagPage) return true;  // not even described
    const uint8_t* bm = reinterpret_cast<const uint8_t*>(engineOf(db).getImageBase() + (e & ~dbInternalObjectMarker));
    uint32_t k = q % perPage;
    if ((bm[k / 8] >> (k % 8)) & 1) return false;
  }
  return true;
}

}  // namespace varnel::test
