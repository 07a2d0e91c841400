// Delayed commit: the committing thread keeps its exclusive lock and a
// background thread writes the commit after the delay, or as soon as anyone
// else waits for the lock.
#include "storage/lock_monitor.h"
#include "storage/sync_objects.h"
#include "storage/engine.h"
#include "platform/system.h"

namespace varnel {

void dbEngine::signalDelayedCommit() {
  if (commitDelaySeconds != 0) delayedCommitEvent.signal();
}

// Under delayMutex. The monitor names the process (its user slot + 1), so
// every process can read it; the context stays here.
void dbEngine::deferCommit(dbDatabaseThreadContext* ctx) {
  {
    dbCriticalSection cs(delayStateMutex);
    delayedCtx = ctx;
    ctx->commitPending = true;
  }
  monitorSection.enter();
  monitor->delayedContext = static_cast<uint64_t>(initGuard.userSlot()) + 1;
  monitorSection.leave();
}

void dbEngine::cancelDelayedCommit(dbDatabaseThreadContext* ctx) {
  dbCriticalSection cs(delayStateMutex);
  if (delayedCtx == ctx && ctx->commitPending) {
    delayedCtx = nullptr;
    monitorSection.enter();
    monitor->delayedContext = 0;
    monitorSection.leave();
    ctx->commitPending = false;
    if (commitTimerStart != 0) {
      uint32_t elapsed = secondsClock() - commitTimerStart;
      uint32_t left = commitTimeLeft;
      commitTimeLeft = elapsed < left ? left - elapsed : 0;
      delayedCommitEvent.signal();
    }
  }
}

// A failed wait ends the thread with a report rather than the process.
void dbEngine::delayedCommitThread(void* arg) {
  auto* db = static_cast<dbEngine*>(arg);
  try {
    db->delayedCommitLoop();
  } catch (...) {
    db->reportFailure(std::current_exception());
  }
}

void dbEngine::delayedCommitLoop() {
  delayMutex.lock();
  for (;;) {
    delayArmEvent.waitReleasing(delayMutex);
    delayArmEvent.reset();
    // close() arms the thread to stop it; that may coincide with the arming
    // of a commit deferred just before, which is written without waiting.
    if (!delayStopFlag) {
      commitTimerStart = secondsClock();
      delayedCommitEvent.wait(commitTimeLeft * 1000);
      delayedCommitEvent.reset();
    }
    {
      dbCriticalSection cs(delayStateMutex);
      if (dbDatabaseThreadContext* ctx = delayedCtx; ctx != nullptr && hasChanges) {
        commitTimeLeft = commitDelaySeconds;
        delayedCtx = nullptr;
        monitorSection.enter();
        monitor->delayedContext = 0;
        monitorSection.leave();
        // The commit runs on behalf of ctx: growing the file there relocates
        // ctx's cursors.
        threadSlot.set(ctx);
        survivesDamage([&] { commitNow(ctx); });
        threadSlot.set(nullptr);
        ctx->commitPending = false;
        if (ctx->discardWhenDone) delete ctx;
      }
    }
    if (delayStopFlag) break;
  }
  delayMutex.unlock();
}

}  // namespace varnel
