// Synchronisation primitives: objects shared by name between processes and
// process-local ones. Named objects live in POSIX shared memory; the ones a
// process can die holding or waiting in (the init guard, the shared section,
// the events) are built so that a dead process leaves nothing behind that
// stops the others: locks the kernel releases or marks when their owner dies,
// and plain futex words.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include "platform/assert.h"
#include "platform/system.h"

namespace varnel {

// Why the last named object this thread tried to create or open was refused
// as untrusted (see sharedObjectAccess); empty when none was.
const std::string& sharedObjectRefusal();

// Sleeps while *word == expected, at most timeoutMs (dbWaitForever: no
// limit); the word may live in memory shared between processes.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeoutMs);
void futexWakeAll(std::atomic<uint32_t>* word);

// A named shared memory segment; the building block of the named objects.
class dbSharedSegment {
 public:
  ~dbSharedSegment() { close(); }
  // Creates or opens; `created` tells which. false on failure, also when
  // the object is not trusted under `access` (sharedObjectRefusal says why).
  bool open(const std::string& name, size_t size, const dbObjectAccess& access, bool mustExist = false);
  void close();
  void* address() const { return addr; }
  bool created() const { return wasCreated; }
  static void unlink(const std::string& name);

 private:
  void* addr = nullptr;
  size_t size = 0;
  bool wasCreated = false;
};

// Serialises the initialisation of a database's shared state and tells the
// first opener from later ones. Every open database holds a shared "user"
// lock on the guard object until it closes; the kernel drops it when the
// process dies, so once every user is gone the next opener is first again.
class dbInitGuard {
 public:
  ~dbInitGuard() { close(); }
  // 2: first opener (holds the guard until release()); 1: joiner; 0: failure.
  int open(const std::string& name, const dbObjectAccess& access);
  void release();
  // While held from open() returning 2 until release(): the caller
  // initialises the database's shared state.
  bool initialising() const { return guardHeld && !lastUser; }
  // Lock owner slots: each open database claims one slot under its guard
  // open; the kernel frees it with that open, also when the process dies.
  // claimUserSlot returns the slot number, or -1 when all are taken.
  int claimUserSlot(unsigned slots);
  int userSlot() const { return slot; }
  // Whether some open (of any process) holds slot k.
  bool userSlotHeld(unsigned k) const;
  // Drops the user lock. Returns true when this was the last user; the guard
  // is then held and must be released by release() after cleanup, which
  // also removes the guard object's name.
  bool closeAsLastUser();
  void close();

 private:
  int fd = -1;
  bool guardHeld = false;
  bool lastUser = false;
  int slot = -1;
  std::string guardName;
};

// The lock monitor's memory; a new block reads as zeros.
class dbSharedMemory {
 public:
  bool open(const std::string& name, size_t size, const dbObjectAccess& access) {
    return segment.open(name, size, access);
  }
  void close() { segment.close(); }
  void* get() const { return segment.address(); }

 private:
  dbSharedSegment segment;
};

class dbSharedSemaphore {
 public:
  // reinitialise: the caller is the first opener, so any state left by dead
  // processes is discarded.
  bool open(const std::string& name, unsigned initialCount, const dbObjectAccess& access, bool reinitialise);
  bool wait(uint32_t timeoutMs = dbWaitForever);
  void signal(unsigned n = 1);
  void drain();
  void close() { segment.close(); }

 private:
  dbSharedSegment segment;
};

struct dbSharedEventState;

// Named manual-reset event.
class dbSharedEvent {
 public:
  bool open(const std::string& name, bool signalled, const dbObjectAccess& access, bool reinitialise);
  bool wait(uint32_t timeoutMs = dbWaitForever);
  void signal();
  void reset();
  void close() { segment.close(); }

 private:
  dbSharedEventState* state() const;
  dbSharedSegment segment;
};

// Short critical section shared by all processes of a database. Not
// re-entrant. A holder that dies leaves it free for the next one.
class dbSharedSection {
 public:
  bool create(const std::string& name, const dbObjectAccess& access);
  bool open(const std::string& name, const dbObjectAccess& access);
  // True when the previous holder died inside the section: what it guarded
  // may be half changed.
  bool enter();
  void leave();
  void close() { segment.close(); }

 private:
  dbSharedSegment segment;
};

class dbMutex {
 public:
  void lock() { m.lock(); }
  void unlock() { m.unlock(); }
  std::mutex& native() { return m; }

 private:
  std::mutex m;
};

class dbCriticalSection {
 public:
  explicit dbCriticalSection(dbMutex& m) : mutex(m) { mutex.lock(); }
  ~dbCriticalSection() { mutex.unlock(); }
  dbCriticalSection(const dbCriticalSection&) = delete;
  dbCriticalSection& operator=(const dbCriticalSection&) = delete;

 private:
  dbMutex& mutex;
};

// Unnamed manual-reset event.
class dbPrivateEvent {
 public:
  void open(bool signalled);
  void signal();
  void reset();
  // Leaves `mutex`, waits for the event, enters `mutex` again.
  void waitReleasing(dbMutex& mutex);
  void close() {}

 private:
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
};

class dbThread {
 public:
  using Function = void (*)(void*);
  ~dbThread() {
    if (thread.joinable()) thread.detach();
  }
  void start(Function f, void* arg) { thread = std::thread(f, arg); }
  void join() {
    if (thread.joinable()) thread.join();
  }

 private:
  std::thread thread;
};

// A thread-local slot holding a T* per thread.
template <class T>
class dbThreadContext {
 public:
  // Without a slot the owner cannot be used: it checks `usable` before its
  // first use instead of failing here, where nothing could catch it.
  dbThreadContext() : created(pthread_key_create(&key, nullptr) == 0) {}
  ~dbThreadContext() {
    if (created) pthread_key_delete(key);
  }
  bool usable() const { return created; }
  T* get() const { return created ? static_cast<T*>(pthread_getspecific(key)) : nullptr; }
  void set(T* ctx) {
    if (created) pthread_setspecific(key, ctx);
  }

 private:
  pthread_key_t key{};
  bool created;
};

class dbSmallBuffer {
 public:
  explicit dbSmallBuffer(size_t size) : ptr(size <= sizeof(inlineArea) ? inlineArea : new char[size]) {}
  ~dbSmallBuffer() {
    if (ptr != inlineArea) delete[] ptr;
  }
  dbSmallBuffer(const dbSmallBuffer&) = delete;
  dbSmallBuffer& operator=(const dbSmallBuffer&) = delete;
  char* base() { return ptr; }

 private:
  char inlineArea[1024];
  char* ptr;
};

}  // namespace varnel
