// The database lock: many readers or one writer, across threads and
// processes. Owners hand the lock to waiters before waking them; a wait that
// outlasts the lock timeout assumes the holder died and repairs the state.
#include "storage/lock_monitor.h"
#include "varnel/database.h"
#include "varnel/platform/system.h"

namespace varnel {

namespace {

template <class T>
void setIfChanged(T& field, T value) {
  if (field != value) field = value;
}

}  // namespace

// Inside the monitor section: true when a waiter may assume a holder died.
bool dbDatabase::lockRecoveryDue() {
  uint32_t now = tickCount();
  if (now - monitor->lastRecoveryTick.load() >= lockTimeout) {
    monitor->lastRecoveryTick = now;
    return true;
  }
  return false;
}

bool dbDatabase::enterTransaction(bool exclusive) {
  dbDatabaseThreadContext* ctx = threadSlot.get();
  if (ctx == nullptr) assertionFailed("ctx != NULL", __FILE__, __LINE__);
  if (commitDelaySeconds != 0) cancelDelayedCommit(ctx);

  // Inside the monitor section, when a waiter takes the lock over from an
  // owner taken to be dead: rebuild the working state from the root the file
  // names as committed. Besides a writer dead in its transaction this covers
  // a committer that died after letting readers in: it leaves commitActive
  // set, which would turn every later commit into a no-op, and the monitor's
  // root lagging behind the header's when it died after the flip.
  auto repairAfterDeadOwner = [this] {
    if (accessType == dbReadOnly || !syncMapping(false)) return;
    monitor->committedRoot = static_cast<int32_t>(header->committedRoot);
    restoreWorkingIndex();
    monitor->commitActive = 0;
  };

  if (exclusive) {
    if (accessType == dbReadOnly) assertionFailed("accessType != dbReadOnly", __FILE__, __LINE__);
    if (ctx->writeAccess) {
      if (monitor->writerThreadId != ctx->threadId) reportError(ErrLockLost);
    } else {
      bool granted = false;
      if (ctx->sharedAccess) {
        monitorSection.enter();
        if (monitor->nWriters != 0) assertionFailed("monitor->nWriters == 0", __FILE__, __LINE__);
        if (monitor->nReadLocks == 1) {
          monitor->nWriters = 1;
          monitor->nReadLocks = 0;
          granted = true;
          monitorSection.leave();
        } else {
          if (monitor->waitForUpgrade) {
            monitorSection.leave();
            reportError(ErrUpgradeDeadlock);
            return false;
          }
          monitor->waitForUpgrade = 1;
          monitor->nQueuedWriters += 1;
          monitorSection.leave();
          signalDelayedCommit();
          while (!granted) {
            if (upgradeSemaphore.wait(lockTimeout) && monitor->nWriters == 1 && monitor->nReadLocks == 0) {
              granted = true;
              break;
            }
            monitorSection.enter();
            if (lockRecoveryDue()) {
              monitor->nReadLocks -= 1;  // one reader is taken to be dead
              if (monitor->nReadLocks == 1) {
                monitor->nWriters = 1;
                monitor->nReadLocks = 0;
                monitor->nQueuedWriters -= 1;
                monitor->waitForUpgrade = 0;
                granted = true;
                if (monitor->commitActive) repairAfterDeadOwner();
              }
            }
            monitorSection.leave();
          }
        }
        ctx->sharedAccess = 0;
      } else {
        monitorSection.enter();
        if (monitor->nWriters == 0 && monitor->nReadLocks == 0) {
          monitor->nWriters = 1;
          granted = true;
          monitorSection.leave();
        } else {
          monitor->nQueuedWriters += 1;
          monitorSection.leave();
          signalDelayedCommit();
          while (!granted) {
            if (writersSemaphore.wait(lockTimeout) && monitor->nWriters == 1 && monitor->nReadLocks == 0) {
              granted = true;
              break;
            }
            monitorSection.enter();
            if (lockRecoveryDue()) {
              if (monitor->nWriters != 0) {
                // The writer is taken to be dead: undo its transaction.
                repairAfterDeadOwner();
                monitor->nWriters = 1;
                monitor->nQueuedWriters -= 1;
                granted = true;
              } else {
                monitor->nReadLocks -= 1;
                if (monitor->nReadLocks <= 0) {
                  monitor->nReadLocks = 0;
                  monitor->nWriters = 1;
                  monitor->nQueuedWriters -= 1;
                  granted = true;
                  if (monitor->commitActive) repairAfterDeadOwner();
                }
              }
            }
            monitorSection.leave();
          }
        }
      }
      monitor->writerThreadId = ctx->threadId;
      ctx->writeAccess = 1;
    }
  } else if (!ctx->writeAccess && !ctx->sharedAccess) {
    monitorSection.enter();
    if (monitor->nWriters + monitor->nQueuedWriters == 0) {
      monitor->nReadLocks += 1;
      monitorSection.leave();
    } else {
      monitor->nQueuedReaders += 1;
      monitorSection.leave();
      signalDelayedCommit();
      for (;;) {
        if (readersSemaphore.wait(lockTimeout) && monitor->nWriters == 0 && monitor->nReadLocks >= 1) break;
        monitorSection.enter();
        if (lockRecoveryDue()) {
          if (monitor->nWriters != 0) {
            // A read-only process cannot repair the file; the next writer will.
            repairAfterDeadOwner();
            monitor->nWriters = 0;
          } else {
            monitor->nQueuedWriters -= 1;  // a queued writer is taken to be dead
          }
          monitor->nReadLocks += 1;
          monitor->nQueuedReaders -= 1;
          monitorSection.leave();
          break;
        }
        monitorSection.leave();
      }
    }
    ctx->sharedAccess = 1;
  }

  if (!syncMapping()) return false;
  monitorSection.enter();
  uint32_t r = static_cast<uint32_t>(monitor->committedRoot.load());
  // Other threads of this process may be inside their own read transactions,
  // reading these: while any reader holds the lock they cannot change, so
  // only a changed value is stored.
  setIfChanged(indexAddr[0], reinterpret_cast<uint32_t*>(imageBase + header->roots[0].indexPos));
  setIfChanged(indexAddr[1], reinterpret_cast<uint32_t*>(imageBase + header->roots[1].indexPos));
  setIfChanged(currIndex, indexAddr[1 - r]);
  setIfChanged(usedHandles, static_cast<uint32_t>(header->roots[1 - r].handlesUsed));
  setIfChanged(committedHandles, static_cast<uint32_t>(header->roots[r].handlesUsed));
  monitorSection.leave();
  if (exclusive) header->isDirty = 1;
  return true;
}

void dbDatabase::leaveTransaction(dbDatabaseThreadContext* ctx) {
  while (dbTransactionMember* m = ctx->cursorList.first()) {
    m->unlinkFromTransaction();
    m->reset();
  }
  if (ctx->writeAccess) {
    monitorSection.enter();
    monitor->nWriters -= 1;
    monitor->writerThreadId = 0;
    if (monitor->nWriters != 0 || monitor->waitForUpgrade)
      assertionFailed("monitor->nWriters == 0 && !monitor->waitForUpgrade", __FILE__, __LINE__);
    if (monitor->nQueuedWriters > 0) {
      monitor->nQueuedWriters -= 1;
      monitor->nWriters = 1;
      writersSemaphore.signal(1);
    } else if (monitor->nQueuedReaders > 0) {
      int32_t queued = monitor->nQueuedReaders;
      monitor->nReadLocks = queued;
      monitor->nQueuedReaders = 0;
      readersSemaphore.signal(static_cast<unsigned>(queued));
    }
    monitorSection.leave();
  } else if (ctx->sharedAccess) {
    monitorSection.enter();
    monitor->nReadLocks -= 1;
    if (monitor->nReadLocks == 1 && monitor->waitForUpgrade) {
      if (monitor->nWriters != 0) assertionFailed("monitor->nWriters == 0", __FILE__, __LINE__);
      monitor->waitForUpgrade = 0;
      monitor->nQueuedWriters -= 1;
      monitor->nWriters = 1;
      monitor->nReadLocks = 0;
      upgradeSemaphore.signal(1);
    } else if (monitor->nReadLocks == 0 && monitor->nQueuedWriters > 0) {
      if (monitor->nWriters != 0 || monitor->waitForUpgrade)
        assertionFailed("monitor->nWriters == 0 && !monitor->waitForUpgrade", __FILE__, __LINE__);
      monitor->nQueuedWriters -= 1;
      monitor->nWriters = 1;
      writersSemaphore.signal(1);
    }
    monitorSection.leave();
  }
  ctx->writeAccess = 0;
  ctx->sharedAccess = 0;
}

}  // namespace varnel
