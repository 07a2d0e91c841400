#include "platform/sync.h"
#include "platform/assert.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <climits>

#include <fcntl.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace varnel {

namespace {

std::string shmName(const std::string& name) { return "/" + name; }

// Deadline on the monotonic clock, so that changes of the wall clock neither
// shorten nor stretch lock waits.
timespec deadlineAfter(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

[[noreturn]] void waitFailed() { assertionFailed("rc == WAIT_OBJECT_0 || rc == WAIT_TIMEOUT", __FILE__, __LINE__); }

void initRobustMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

// Locks a robust mutex; a mutex left by a dead owner is taken over, and
// true tells so.
bool lockRobust(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return true;
  }
  if (rc != 0) assertionFailed("rc == WAIT_OBJECT_0", __FILE__, __LINE__);
  return false;
}

thread_local std::string refusal;

// The names are derived from public facts, so any local user can create the
// objects first: only objects of this user (or of the file's group, when the
// file is shared with it) that nobody else may touch are used.
void refuse(const std::string& name, const struct stat& st) {
  char text[512];
  std::snprintf(text, sizeof text, "Shared object /dev/shm%s belongs to user %u (group %u, mode %04o): not trusted",
                name.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                static_cast<unsigned>(st.st_mode & 07777));
  refusal = text;
}

// An existing object this user may not even open is someone else's.
void refuseUnopenable(const std::string& name) {
  struct stat st;
  if (stat(("/dev/shm" + name).c_str(), &st) == 0 && st.st_uid != geteuid()) refuse(name, st);
}

bool trusted(int fd, const std::string& name, const dbObjectAccess& access) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  bool mine = st.st_uid == geteuid();
  bool ownerOk = mine || (access.group >= 0 && st.st_gid == static_cast<gid_t>(access.group));
  bool modeOk = (st.st_mode & 0777 & ~access.mode) == 0;
  // An object of our own left wider than now wanted (the file was shared
  // with its group before) is narrowed.
  if (mine && !modeOk) modeOk = fchmod(fd, access.mode) == 0;
  if (ownerOk && modeOk) return true;
  refuse(name, st);
  return false;
}

// A new object gets the mode asked for, not narrowed by the umask, and the
// file's group when it is shared with its group.
void setCreatedAccess(int fd, const dbObjectAccess& access) {
  if (access.group >= 0 && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) {
    // Not a member of the file's group: the object stays in ours.
  }
  fchmod(fd, access.mode);
}

}  // namespace

const std::string& sharedObjectRefusal() { return refusal; }

// ---- dbSharedSegment ----

bool dbSharedSegment::open(const std::string& name, size_t sz, const dbObjectAccess& access, bool mustExist) {
  close();
  refusal.clear();
  std::string n = shmName(name);
  int fd = -1;
  wasCreated = false;
  if (!mustExist) {
    fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, access.mode);
    if (fd >= 0) {
      wasCreated = true;
      setCreatedAccess(fd, access);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (fd < 0) fd = shm_open(n.c_str(), O_RDWR | O_CLOEXEC, access.mode);
  if (fd < 0) {
    // Someone else's object we may not open: name it rather than fail mutely.
    if (errno == EACCES) refuseUnopenable(n);
    return false;
  }
  if (!trusted(fd, n, access)) {
    ::close(fd);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < sz && ftruncate(fd, static_cast<off_t>(sz)) != 0)) {
    ::close(fd);
    return false;
  }
  void* p = mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  addr = p;
  size = sz;
  return true;
}

void dbSharedSegment::close() {
  if (addr != nullptr) munmap(addr, size);
  addr = nullptr;
  size = 0;
}

void dbSharedSegment::unlink(const std::string& name) { shm_unlink(shmName(name).c_str()); }

// ---- dbInitGuard ----
// Byte 0 of the guard object is the initialisation lock, byte 1 the users'
// lock. Open-file-description locks belong to this open, not to the process,
// so two databases opened by one process are two users.

namespace {
bool ofdLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}
}  // namespace

namespace {
// Whether `name` still names the object open as fd.
bool stillNamed(int fd, const std::string& name) {
  int other = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (other < 0) return false;
  struct stat a, b;
  bool same = fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::close(other);  // an OFD lock belongs to its own open: fd keeps its locks
  return same;
}
}  // namespace

int dbInitGuard::open(const std::string& name, const dbObjectAccess& access) {
  close();
  refusal.clear();
  std::string n = shmName(name);
  for (;;) {
    fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, access.mode);
    if (fd >= 0) {
      setCreatedAccess(fd, access);
    } else if (errno == EEXIST) {
      fd = shm_open(n.c_str(), O_RDWR | O_CLOEXEC, access.mode);
      if (fd < 0 && errno == ENOENT) continue;  // removed by its last user meanwhile
      if (fd < 0 && errno == EACCES) refuseUnopenable(n);
    }
    if (fd < 0) return 0;
    if (!trusted(fd, n, access)) {
      close();
      return 0;
    }
    if (!ofdLock(fd, F_WRLCK, 0, true)) {
      close();
      return 0;
    }
    // The last user of the database may have removed the guard while this
    // open waited for it: a lock on the removed object guards nothing.
    if (stillNamed(fd, n)) break;
    close();
  }
  guardName = n;
  guardHeld = true;
  if (ofdLock(fd, F_WRLCK, 1, false)) {
    // Nobody uses the database: this opener initialises it. Turning the
    // users' lock into a shared one under the guard is atomic for others.
    ofdLock(fd, F_RDLCK, 1, true);
    return 2;
  }
  bool ok = ofdLock(fd, F_RDLCK, 1, true);
  release();
  if (!ok) {
    close();
    return 0;
  }
  return 1;
}

void dbInitGuard::release() {
  if (fd >= 0 && guardHeld) {
    // The last user removes the guard while still holding it; openers that
    // wait for it then find it gone and start over with a new one.
    if (lastUser) shm_unlink(guardName.c_str());
    ofdLock(fd, F_UNLCK, 0, false);
  }
  guardHeld = false;
  lastUser = false;
}

bool dbInitGuard::closeAsLastUser() {
  if (fd < 0) return false;
  ofdLock(fd, F_WRLCK, 0, true);
  guardHeld = true;
  if (ofdLock(fd, F_WRLCK, 1, false)) {
    // Nobody else uses it; the guard alone keeps openers out from here on.
    ofdLock(fd, F_UNLCK, 1, false);
    lastUser = true;
    return true;
  }
  release();
  return false;
}

void dbInitGuard::close() {
  if (fd >= 0) ::close(fd);  // drops every lock of this open
  fd = -1;
  guardHeld = false;
  lastUser = false;
  slot = -1;
}

// Bytes from userSlotBase on are the lock owners' slots, one per open
// database, write-locked by their owner.
namespace {
constexpr off_t userSlotBase = 16;
}

int dbInitGuard::claimUserSlot(unsigned slots) {
  if (fd < 0) return -1;
  if (slot >= 0) return slot;
  for (unsigned k = 0; k < slots; k++) {
    if (ofdLock(fd, F_WRLCK, userSlotBase + k, false)) return slot = static_cast<int>(k);
  }
  return -1;
}

bool dbInitGuard::userSlotHeld(unsigned k) const {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = userSlotBase + k;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // when in doubt, alive
  return fl.l_type != F_UNLCK;
}

// ---- dbSharedSemaphore ----

bool dbSharedSemaphore::open(const std::string& name, unsigned initialCount, const dbObjectAccess& access,
                             bool reinitialise) {
  if (!segment.open(name, sizeof(sem_t), access)) return false;
  if (segment.created() || reinitialise) {
    sem_init(static_cast<sem_t*>(segment.address()), 1, initialCount);
  }
  return true;
}

bool dbSharedSemaphore::wait(uint32_t timeoutMs) {
  sem_t* s = static_cast<sem_t*>(segment.address());
  if (timeoutMs == dbWaitForever) {
    while (sem_wait(s) != 0) {
      if (errno != EINTR) waitFailed();
    }
    return true;
  }
  timespec deadline = deadlineAfter(timeoutMs);
  for (;;) {
    if (sem_clockwait(s, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) waitFailed();
  }
}

void dbSharedSemaphore::signal(unsigned n) {
  sem_t* s = static_cast<sem_t*>(segment.address());
  while (n-- > 0) sem_post(s);
}

void dbSharedSemaphore::drain() {
  sem_t* s = static_cast<sem_t*>(segment.address());
  while (sem_trywait(s) == 0) {
  }
}

// ---- dbSharedEvent ----
// A process-shared condition variable cannot be used here: a waiter killed in
// it leaves the variable in a state in which the next broadcast blocks for
// ever. The event is two words instead; waiters sleep on a futex and leave
// nothing behind when they die.

struct dbSharedEventState {
  std::atomic<uint32_t> signalled;
  // Bumped by every signal and slept on by waiters: a signal releases all
  // threads waiting at that moment even when the event is reset right after.
  std::atomic<uint32_t> generation;
};

namespace {

long futexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                 FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeoutMs) {
  timespec deadline = deadlineAfter(timeoutMs == dbWaitForever ? 0 : timeoutMs);
  futexWaitUntil(word, expected, timeoutMs == dbWaitForever ? nullptr : &deadline);
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

dbSharedEventState* dbSharedEvent::state() const { return static_cast<dbSharedEventState*>(segment.address()); }

bool dbSharedEvent::open(const std::string& name, bool signalled, const dbObjectAccess& access, bool reinitialise) {
  if (!segment.open(name, sizeof(dbSharedEventState), access)) return false;
  if (segment.created() || reinitialise) {
    state()->signalled = signalled ? 1 : 0;
    state()->generation = 0;
  }
  return true;
}

bool dbSharedEvent::wait(uint32_t timeoutMs) {
  dbSharedEventState* s = state();
  timespec deadline = deadlineAfter(timeoutMs == dbWaitForever ? 0 : timeoutMs);
  for (;;) {
    uint32_t generation = s->generation.load();
    if (s->signalled.load()) return true;
    long rc = futexWaitUntil(&s->generation, generation, timeoutMs == dbWaitForever ? nullptr : &deadline);
    if (s->generation.load() != generation) return true;
    if (rc != 0) {
      if (errno == ETIMEDOUT) return s->signalled.load() != 0;
      if (errno != EINTR && errno != EAGAIN) waitFailed();
    }
  }
}

void dbSharedEvent::signal() {
  dbSharedEventState* s = state();
  s->signalled = 1;
  s->generation.fetch_add(1);
  futexWakeAll(&s->generation);
}

void dbSharedEvent::reset() { state()->signalled = 0; }

// ---- dbSharedSection ----

bool dbSharedSection::create(const std::string& name, const dbObjectAccess& access) {
  if (!segment.open(name, sizeof(pthread_mutex_t), access)) return false;
  initRobustMutex(static_cast<pthread_mutex_t*>(segment.address()));
  return true;
}

bool dbSharedSection::open(const std::string& name, const dbObjectAccess& access) {
  return segment.open(name, sizeof(pthread_mutex_t), access, /*mustExist=*/true);
}

bool dbSharedSection::enter() { return lockRobust(static_cast<pthread_mutex_t*>(segment.address())); }

void dbSharedSection::leave() { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(segment.address())); }

// ---- dbPrivateEvent ----

void dbPrivateEvent::open(bool s) {
  std::lock_guard<std::mutex> g(m);
  signalled = s;
}

void dbPrivateEvent::signal() {
  std::lock_guard<std::mutex> g(m);
  signalled = true;
  cv.notify_all();
}

void dbPrivateEvent::reset() {
  std::lock_guard<std::mutex> g(m);
  signalled = false;
}

void dbPrivateEvent::waitReleasing(dbMutex& mutex) {
  mutex.unlock();
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return signalled; });
  }
  mutex.lock();
}

}  // namespace varnel
