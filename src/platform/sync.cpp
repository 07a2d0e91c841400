#include "varnel/platform/sync.h"

#include <atomic>
#include <cerrno>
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

// Locks a robust mutex; a mutex left by a dead owner is taken over.
void lockRobust(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
  } else if (rc != 0) {
    assertionFailed("rc == WAIT_OBJECT_0", __FILE__, __LINE__);
  }
}

}  // namespace

// ---- dbSharedSegment ----

bool dbSharedSegment::open(const std::string& name, size_t sz, unsigned mode, bool mustExist) {
  close();
  std::string n = shmName(name);
  int fd = -1;
  wasCreated = false;
  if (!mustExist) {
    fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      wasCreated = true;
      fchmod(fd, mode);  // not narrowed by the umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (fd < 0) fd = shm_open(n.c_str(), O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return false;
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

int dbInitGuard::open(const std::string& name, unsigned mode) {
  close();
  std::string n = shmName(name);
  for (;;) {
    fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return 0;
    if (fchmod(fd, mode) != 0) {
      // Not ours to change: another user created it; its mode stands.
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
}

// ---- dbSharedSemaphore ----

bool dbSharedSemaphore::open(const std::string& name, unsigned initialCount, unsigned mode, bool reinitialise) {
  if (!segment.open(name, sizeof(sem_t), mode)) return false;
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

long futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                 FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

dbSharedEventState* dbSharedEvent::state() const { return static_cast<dbSharedEventState*>(segment.address()); }

bool dbSharedEvent::open(const std::string& name, bool signalled, unsigned mode, bool reinitialise) {
  if (!segment.open(name, sizeof(dbSharedEventState), mode)) return false;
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
    long rc = futexWait(&s->generation, generation, timeoutMs == dbWaitForever ? nullptr : &deadline);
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

bool dbSharedSection::create(const std::string& name, unsigned mode) {
  if (!segment.open(name, sizeof(pthread_mutex_t), mode)) return false;
  initRobustMutex(static_cast<pthread_mutex_t*>(segment.address()));
  return true;
}

bool dbSharedSection::open(const std::string& name, unsigned mode) {
  return segment.open(name, sizeof(pthread_mutex_t), mode, /*mustExist=*/true);
}

void dbSharedSection::enter() { lockRobust(static_cast<pthread_mutex_t*>(segment.address())); }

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
