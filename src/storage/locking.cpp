// The database lock: many readers or one writer, across threads and
// processes. Owners hand the lock to live waiters before waking them; a
// waiter takes back what dead users held, and gives up after the lock
// timeout while the holders live.
#include "storage/lock_monitor.h"
#include "storage/sync_objects.h"
#include "storage/engine.h"
#include "platform/system.h"

namespace varnel {

namespace {

// How often a waiter asks whether the users it waits for are still alive.
constexpr uint32_t lockPollMs = 100;

template <class T>
void setIfChanged(T& field, T value) {
  if (field != value) field = value;
}

}  // namespace

// Waits for a grant of the given kind to this process's user. A holder is
// never assumed dead because it is slow: every wake and every poll asks the
// kernel whether the users are alive and takes back only what the dead held
// or waited for. When the lock timeout passes first, the wait is withdrawn
// and the failure names the holders.
bool dbEngine::awaitLockGrant(std::atomic<int32_t> dbLockUser::*grant) {
  dbLockUser* me = ownLockUser();
  const uint32_t start = tickCount();
  for (;;) {
    uint32_t seq = me->wake.load();
    enterMonitor();
    auto take = [&] {
      if ((me->*grant) == 0) return false;
      me->*grant -= 1;
      return true;
    };
    bool granted = take();
    if (!granted && reapDeadLockUsers()) {
      handOverLock();
      granted = take();
    }
    if (granted) {
      monitorSection.leave();
      return true;
    }
    uint32_t waited = tickCount() - start;
    if (lockTimeout != dbWaitForever && waited >= lockTimeout) {
      if (grant == &dbLockUser::writeGrant) {
        me->queuedWriters -= 1;
        monitor->nQueuedWriters -= 1;
      } else if (grant == &dbLockUser::upgradeGrant) {
        me->upgrading = 0;
        monitor->waitForUpgrade = 0;
        monitor->nQueuedWriters -= 1;
      } else {
        me->queuedReaders -= 1;
        monitor->nQueuedReaders -= 1;
      }
      handOverLock();  // a writer that gave up may have held readers back
      std::string message = "Timed out after " + std::to_string(lockTimeout) +
                            " ms waiting for the database lock: " + describeLockHolders();
      monitorSection.leave();
      reportError(ErrOpenFailed, message.c_str());
      return false;
    }
    monitorSection.leave();
    uint32_t sleep = lockPollMs;
    if (lockTimeout != dbWaitForever && lockTimeout - waited < sleep) sleep = lockTimeout - waited;
    futexWait(&me->wake, seq, sleep);
  }
}

// Every cursor positioning re-enters the transaction. While the thread holds
// a lock that covers the request, nobody can grow the file or move the roots
// (a writer grows the file only before it admits readers, and no other writer
// runs), so the mapping and index addresses its first entry took are current.
// An exclusive holder whose lock was taken from it goes the long way, which
// reports the loss.
bool dbEngine::heldLockStillCurrent(const dbDatabaseThreadContext* ctx, bool exclusive) {
  if (ctx->writeAccess) {
    if (monitor->writerThreadId != ctx->threadId) return false;
    if (exclusive) header->isDirty = 1;
    return true;
  }
  return ctx->sharedAccess && !exclusive;
}

bool dbEngine::enterTransaction(bool exclusive) {
  if (refuseWhenFailed()) return false;
  bool entered = false;
  return survivesDamage([&] { entered = enterTransactionGuarded(exclusive); }) && entered;
}

bool dbEngine::enterTransactionGuarded(bool exclusive) {
  dbDatabaseThreadContext* ctx = threadSlot.get();
  if (ctx == nullptr) assertionFailed("ctx != NULL", __FILE__, __LINE__);
  if (commitDelaySeconds != 0) cancelDelayedCommit(ctx);
  if (heldLockStillCurrent(ctx, exclusive)) return true;
  if (!joinLockUsers()) return false;
  dbLockUser* me = ownLockUser();

  if (exclusive) {
    if (accessType == dbReadOnly) assertionFailed("accessType != dbReadOnly", __FILE__, __LINE__);
    if (ctx->writeAccess) {
      if (monitor->writerThreadId != ctx->threadId) {
        reportError(ErrLockLost);
        dropLostLock(ctx);
        markFailed(ctx);  // its changes are gone: the rest must not commit alone
        return false;
      }
    } else {
      if (ctx->sharedAccess) {
        enterMonitor();
        if (monitor->nWriters != 0) assertionFailed("monitor->nWriters == 0", __FILE__, __LINE__);
        if (monitor->nReadLocks == 1) {
          me->readLocks -= 1;
          me->writer = 1;
          monitor->nWriters = 1;
          monitor->nReadLocks = 0;
          monitorSection.leave();
        } else {
          if (monitor->waitForUpgrade) {
            monitorSection.leave();
            reportError(ErrUpgradeDeadlock);
            // Giving up our shared lock lets the other upgrade go on.
            endTransactionAfterFailure(ctx);
            return false;
          }
          me->upgrading = 1;
          monitor->waitForUpgrade = 1;
          monitor->nQueuedWriters += 1;
          monitorSection.leave();
          signalDelayedCommit();
          if (!awaitLockGrant(&dbLockUser::upgradeGrant)) {
            endTransactionAfterFailure(ctx);  // gives up the shared lock too
            return false;
          }
        }
        ctx->sharedAccess = 0;
      } else {
        enterMonitor();
        if (monitor->nWriters == 0 && monitor->nReadLocks == 0) {
          me->writer = 1;
          monitor->nWriters = 1;
          monitorSection.leave();
        } else {
          me->queuedWriters += 1;
          monitor->nQueuedWriters += 1;
          monitorSection.leave();
          signalDelayedCommit();
          if (!awaitLockGrant(&dbLockUser::writeGrant)) return false;
        }
      }
      monitor->writerThreadId = ctx->threadId;
      ctx->writeAccess = 1;
    }
  } else if (!ctx->writeAccess && !ctx->sharedAccess) {
    enterMonitor();
    if (monitor->nWriters + monitor->nQueuedWriters == 0) {
      me->readLocks += 1;
      monitor->nReadLocks += 1;
      monitorSection.leave();
    } else {
      me->queuedReaders += 1;
      monitor->nQueuedReaders += 1;
      monitorSection.leave();
      signalDelayedCommit();
      if (!awaitLockGrant(&dbLockUser::readGrants)) return false;
    }
    ctx->sharedAccess = 1;
  }

  if (!syncMapping()) return false;
  enterMonitor();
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

// The committer becomes a reader of the state it is writing; queued readers
// may read it too from now on, a queued writer waits for them all.
void dbEngine::downgradeForCommit(dbDatabaseThreadContext* ctx) {
  dbLockUser* me = ownLockUser();
  enterMonitor();
  monitor->commitActive = 1;
  me->writer = 0;
  me->readLocks += 1;
  me->committing = 1;
  monitor->nWriters -= 1;
  monitor->nReadLocks += 1;
  monitor->writerThreadId = 0;
  admitQueuedReaders();
  monitorSection.leave();
  ctx->writeAccess = 0;
  ctx->sharedAccess = 1;
}

void dbEngine::dropLostLock(dbDatabaseThreadContext* ctx) {
  resetTransactionMembers(ctx);
  dbLockUser* me = ownLockUser();
  enterMonitor();
  // Not reaped after all: the working state still holds only our changes.
  if (me != nullptr && me->writer != 0) {
    if (hasChanges) discardWorkingState();
    me->writer = 0;
    recountLockUsers();
    handOverLock();
  }
  monitorSection.leave();
  hasChanges = false;
  pendingAreas = nullptr;
  ctx->writeAccess = 0;
  ctx->sharedAccess = 0;
}

void dbEngine::resetTransactionMembers(dbDatabaseThreadContext* ctx) {
  while (dbTransactionMember* m = ctx->cursorList.first()) {
    m->unlinkFromTransaction();
    m->reset();
  }
}

void dbEngine::leaveTransaction(dbDatabaseThreadContext* ctx) {
  resetTransactionMembers(ctx);
  if (ctx->writeAccess || ctx->sharedAccess) {
    dbLockUser* me = ownLockUser();
    enterMonitor();
    if (ctx->writeAccess) {
      me->writer = 0;
      monitor->nWriters -= 1;
      monitor->writerThreadId = 0;
      if (monitor->nWriters != 0 || monitor->waitForUpgrade)
        assertionFailed("monitor->nWriters == 0 && !monitor->waitForUpgrade", __FILE__, __LINE__);
    } else {
      me->readLocks -= 1;
      monitor->nReadLocks -= 1;
      if (monitor->commitActive == 0) me->committing = 0;
      if (monitor->nReadLocks == 1 && monitor->waitForUpgrade && monitor->nWriters != 0)
        assertionFailed("monitor->nWriters == 0", __FILE__, __LINE__);
    }
    handOverLock();
    monitorSection.leave();
  }
  ctx->writeAccess = 0;
  ctx->sharedAccess = 0;
}

}  // namespace varnel
