// The lock monitor: lock state of one database shared by all its processes.
// It lives in shared memory only, so fields that hold thread ids are 64 bits
// wide, and it holds nothing that only one process can interpret.
#pragma once
#include <atomic>
#include <cstdint>

namespace varnel {

constexpr uint32_t dbChangedPageWords = 32768;  // one bit per index page of 4G ids
constexpr uint32_t dbMaxLockUsers = 256;        // databases open at once, in all processes

// One open database (of any process) as an owner of lock shares. Grants are
// made to a user, never to "whoever wakes first", so a lock is only ever
// handed to a user known to be alive; a user that dies is found through its
// slot in the init guard and everything it held or waited for is taken back.
struct dbLockUser {
  std::atomic<uint32_t> wake;           // futex word the user's waiting threads sleep on
  std::atomic<int32_t> pid;             // 0: slot not in use
  std::atomic<int32_t> readLocks;       // shared locks held or granted
  std::atomic<int32_t> writer;          // 1: holds or was granted the exclusive lock
  std::atomic<int32_t> queuedReaders;
  std::atomic<int32_t> queuedWriters;
  std::atomic<int32_t> upgrading;       // 1: one of its readers waits to upgrade
  std::atomic<int32_t> readGrants;      // granted to its waiting readers, not yet taken
  std::atomic<int32_t> writeGrant;      // ditto for a waiting writer
  std::atomic<int32_t> upgradeGrant;    // ditto for the upgrading reader
  std::atomic<int32_t> committing;      // its shared lock is a commit's downgraded one
};

struct dbLockMonitor {
  // The counters below are the sums over the users.
  std::atomic<int32_t> nReadLocks;
  std::atomic<int32_t> nWriters;
  std::atomic<int32_t> nQueuedReaders;
  std::atomic<int32_t> nQueuedWriters;  // waiting writers and the waiting upgrade
  std::atomic<int32_t> waitForUpgrade;
  std::atomic<int32_t> committedRoot;
  std::atomic<int32_t> commitActive;
  std::atomic<int32_t> nextWriterUser;  // where the search for a queued writer starts (fairness)
  std::atomic<uint32_t> mappingVersion;
  std::atomic<int32_t> nUsers;
  std::atomic<uint64_t> writerThreadId;
  // User slot + 1 of the process whose commit is delayed, 0 when none; the
  // context it is pending for is known to that process only.
  std::atomic<uint64_t> delayedContext;
  uint32_t changedIndexPages[dbChangedPageWords];
  dbLockUser users[dbMaxLockUsers];
};

static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the monitor is shared between processes");
static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are 32 bits");

}  // namespace varnel
