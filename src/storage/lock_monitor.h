// The lock monitor: lock state of one database shared by all its processes.
// It lives in shared memory only, so fields that hold thread ids or
// addresses are 64 bits wide.
#pragma once
#include <atomic>
#include <cstdint>

namespace varnel {

constexpr uint32_t dbChangedPageWords = 32768;  // one bit per index page of 4G ids

struct dbLockMonitor {
  std::atomic<int32_t> sectionCount;  // unused: the section is a robust mutex of its own
  std::atomic<int32_t> nReadLocks;
  std::atomic<int32_t> nWriters;
  std::atomic<int32_t> nQueuedReaders;
  std::atomic<int32_t> nQueuedWriters;
  std::atomic<int32_t> waitForUpgrade;
  std::atomic<int32_t> backupActive;
  std::atomic<int32_t> committedRoot;
  std::atomic<int32_t> commitActive;
  std::atomic<int32_t> reserved;
  std::atomic<uint32_t> lastRecoveryTick;
  std::atomic<uint32_t> mappingVersion;
  std::atomic<int32_t> nUsers;
  std::atomic<uint64_t> writerThreadId;
  std::atomic<uint64_t> delayedContext;
  uint32_t changedIndexPages[dbChangedPageWords];
};

static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the monitor is shared between processes");

}  // namespace varnel
