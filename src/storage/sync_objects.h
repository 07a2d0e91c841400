// The database's process-shared and thread objects (see dbDatabase::sync).
#pragma once
#include "platform/sync.h"
#include "varnel/database.h"

namespace varnel {

struct dbDatabase::SyncObjects {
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
