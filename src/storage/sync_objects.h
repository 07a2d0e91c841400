// The database's process-shared and thread objects (see dbEngine::sync).
#pragma once
#include "platform/sync.h"
#include "storage/engine.h"

namespace varnel {

// Gathers into one structure, nested in dbEngine, the engine's thread context slot, init guard,
// shared monitor memory and section, three shared semaphores, two shared events, one private
// event, two mutexes and a commit thread.
struct dbEngine::SyncObjects {
  dbThreadContext<dbDatabaseThreadContext> threadSlot;
  dbInitGuard initGuard;
  dbSharedMemory monitorMemory;
  dbSharedSection monitorSection;
  dbSharedSemaphore writersSemaphore;
  dbSharedSemaphore readersSemaphore;
  dbSharedSemaphore upgradeSemaphore;
  dbSharedEvent backupDoneEvent;
  dbSharedEvent delayedCommitEvent;
  dbPrivateEvent delayArmEvent;
  dbMutex delayMutex;
  dbMutex delayStateMutex;
  dbThread commitThread;
};

}  // namespace varnel
