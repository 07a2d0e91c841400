// The lock's owners: every open database of every process is a user with a
// slot in the monitor. Locks are granted to users, and only to live ones; a
// user whose process died is dropped with everything it held or waited for.
// All of this runs inside the monitor section.
#include <unistd.h>

#include <cstdio>

#include "storage/lock_monitor.h"
#include "storage/sync_objects.h"
#include "storage/engine.h"

namespace varnel {

namespace {

void clearUser(dbLockUser& u) {
  u.pid = 0;
  u.readLocks = 0;
  u.writer = 0;
  u.queuedReaders = 0;
  u.queuedWriters = 0;
  u.upgrading = 0;
  u.readGrants = 0;
  u.writeGrant = 0;
  u.upgradeGrant = 0;
  u.committing = 0;
}

void wakeUser(dbLockUser& u) {
  u.wake.fetch_add(1);
  futexWakeAll(&u.wake);
}

}  // namespace

dbLockUser* dbEngine::ownLockUser() const { return &monitor->users[initGuard.userSlot()]; }

void dbEngine::enterMonitor() {
  // The previous holder died inside the section: the counters may be half
  // changed, but the users' records of the living are whole.
  if (monitorSection.enter()) reapDeadLockUsers();
}

bool dbEngine::joinLockUsers() {
  if (initGuard.userSlot() >= 0) return true;
  int slot = initGuard.claimUserSlot(dbMaxLockUsers);
  if (slot < 0) {
    reportError(ErrOpenFailed, "Too many processes have the database open");
    return false;
  }
  monitorSection.enter();
  if (initGuard.initialising()) {
    // Nobody else uses the database: records left by dead processes go.
    for (dbLockUser& u : monitor->users) clearUser(u);
  } else if (monitor->users[slot].pid != 0) {
    dropLockUser(static_cast<uint32_t>(slot));  // its owner is gone: we hold its slot
  }
  monitor->users[slot].pid = static_cast<int32_t>(getpid());
  monitorSection.leave();
  return true;
}

bool dbEngine::lockUserAlive(uint32_t user) const {
  return static_cast<int>(user) == initGuard.userSlot() || initGuard.userSlotHeld(user);
}

bool dbEngine::reapDeadLockUsers() {
  bool dropped = false;
  for (uint32_t k = 0; k < dbMaxLockUsers; k++) {
    if (monitor->users[k].pid != 0 && !lockUserAlive(k)) {
      dropLockUser(k);
      dropped = true;
    }
  }
  return dropped;
}

void dbEngine::dropLockUser(uint32_t k) {
  dbLockUser& u = monitor->users[k];
  // A committer that died after letting readers in holds a shared lock but
  // leaves a half-written state behind like a writer.
  bool writerDied = u.writer != 0 || (u.committing != 0 && monitor->commitActive != 0);
  clearUser(u);
  if (monitor->delayedContext == k + 1) monitor->delayedContext = 0;
  recountLockUsers();
  if (writerDied) {
    monitor->writerThreadId = 0;
    repairAfterDeadWriter();
  }
}

void dbEngine::recountLockUsers() {
  int32_t reads = 0, writers = 0, queuedReaders = 0, queuedWriters = 0, upgrading = 0;
  for (const dbLockUser& u : monitor->users) {
    if (u.pid == 0) continue;
    reads += u.readLocks;
    writers += u.writer;
    queuedReaders += u.queuedReaders;
    queuedWriters += u.queuedWriters + u.upgrading;
    upgrading += u.upgrading;
  }
  monitor->nReadLocks = reads;
  monitor->nWriters = writers;
  monitor->nQueuedReaders = queuedReaders;
  monitor->nQueuedWriters = queuedWriters;
  monitor->waitForUpgrade = upgrading != 0 ? 1 : 0;
}

// Rebuilds the working state from the root the file names as committed.
// Besides a writer dead in its transaction this covers a committer that died
// after letting readers in: it leaves commitActive set, which would turn
// every later commit into a no-op, and the monitor's root lagging behind the
// header's when it died after the flip.
void dbEngine::repairAfterDeadWriter() {
  if (accessType == dbReadOnly || !syncMapping(false)) return;  // the next writer repairs
  monitor->committedRoot = static_cast<int32_t>(header->committedRoot);
  restoreWorkingIndex();
  monitor->commitActive = 0;
}

void dbEngine::admitQueuedReaders() {
  for (uint32_t k = 0; k < dbMaxLockUsers; k++) {
    dbLockUser& u = monitor->users[k];
    if (u.pid == 0 || u.queuedReaders == 0) continue;
    if (!lockUserAlive(k)) {
      dropLockUser(k);
      continue;
    }
    int32_t n = u.queuedReaders;
    u.queuedReaders = 0;
    u.readLocks += n;
    u.readGrants += n;
    monitor->nQueuedReaders -= n;
    monitor->nReadLocks += n;
    wakeUser(u);
  }
}

// Passes the lock on as far as the state allows: to the upgrading reader
// once it is the only one, else to one queued writer once nobody holds the
// lock, else to all queued readers.
void dbEngine::handOverLock() {
  for (;;) {
    if (monitor->nWriters != 0) return;
    if (monitor->waitForUpgrade) {
      if (monitor->nReadLocks != 1) return;
      for (uint32_t k = 0; k < dbMaxLockUsers; k++) {
        dbLockUser& u = monitor->users[k];
        if (u.pid == 0 || u.upgrading == 0) continue;
        if (!lockUserAlive(k)) break;
        u.upgrading = 0;
        u.readLocks -= 1;
        u.writer = 1;
        u.upgradeGrant = 1;
        monitor->waitForUpgrade = 0;
        monitor->nQueuedWriters -= 1;
        monitor->nReadLocks -= 1;
        monitor->nWriters = 1;
        wakeUser(u);
        return;
      }
      // The upgrading user is dead (or the counters were): start over.
      reapDeadLockUsers();
      recountLockUsers();
      continue;
    }
    if (monitor->nQueuedWriters > 0) {
      if (monitor->nReadLocks != 0) return;
      uint32_t start = static_cast<uint32_t>(monitor->nextWriterUser) % dbMaxLockUsers;
      int found = -1;
      for (uint32_t i = 0; i < dbMaxLockUsers && found < 0; i++) {
        uint32_t k = (start + i) % dbMaxLockUsers;
        if (monitor->users[k].pid != 0 && monitor->users[k].queuedWriters > 0) found = static_cast<int>(k);
      }
      if (found < 0) {
        recountLockUsers();
        continue;
      }
      uint32_t k = static_cast<uint32_t>(found);
      if (!lockUserAlive(k)) {
        dropLockUser(k);
        continue;
      }
      dbLockUser& u = monitor->users[k];
      u.queuedWriters -= 1;
      u.writer = 1;
      u.writeGrant += 1;
      monitor->nQueuedWriters -= 1;
      monitor->nWriters = 1;
      monitor->nextWriterUser = static_cast<int32_t>((k + 1) % dbMaxLockUsers);
      wakeUser(u);
      return;
    }
    if (monitor->nQueuedReaders > 0) admitQueuedReaders();
    return;
  }
}

std::string dbEngine::describeLockHolders() const {
  std::string pids;
  bool exclusive = false;
  for (const dbLockUser& u : monitor->users) {
    if (u.pid == 0 || (u.writer == 0 && u.readLocks == 0)) continue;
    exclusive = exclusive || u.writer != 0;
    pids += (pids.empty() ? "" : ", ") + std::to_string(u.pid);
  }
  if (pids.empty()) return "writers queued before it";
  bool several = pids.find(',') != std::string::npos;
  return std::string(exclusive ? "the exclusive lock" : "the shared lock") + " is held by process" +
         (several ? "es " : " ") + pids;
}

}  // namespace varnel
