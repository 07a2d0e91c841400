#include "varnel/database.h"

#include <cstdio>
#include <cstdlib>

#include "storage/sync_objects.h"
#include "varnel/platform/system.h"

namespace varnel {

dbDatabase::dbDatabase(dbAccessType type, uint32_t fileSize, uint32_t quantum, uint32_t indexCapacity,
                       uint32_t threads)
    : accessType(type),
      initialFileSize(fileSize),
      growthQuantum(quantum),
      initialIndexCapacity(indexCapacity),
      scanThreads(threads == 0 ? (processorCount() > 64 ? 64 : processorCount()) : (threads > 64 ? 64 : threads)),
      sync(std::make_unique<SyncObjects>()),
      threadSlot(sync->threadSlot),
      initGuard(sync->initGuard),
      monitorMemory(sync->monitorMemory),
      monitorSection(sync->monitorSection),
      writersSemaphore(sync->writersSemaphore),
      readersSemaphore(sync->readersSemaphore),
      upgradeSemaphore(sync->upgradeSemaphore),
      backupDoneEvent(sync->backupDoneEvent),
      delayedCommitEvent(sync->delayedCommitEvent),
      delayArmEvent(sync->delayArmEvent),
      delayMutex(sync->delayMutex),
      delayStateMutex(sync->delayStateMutex),
      commitThread(sync->commitThread),
      pageFreeHint(new int32_t[dbFirstRecordId]) {}

dbDatabase::~dbDatabase() { delete[] pageFreeHint; }

dbDatabaseThreadContext* dbDatabase::threadContext() const { return threadSlot.get(); }

void dbDatabase::reportError(int kind, const char* message, int argument) {
  char text[256];
  switch (kind) {
    case ErrQuerySyntax:
      std::fprintf(stderr, "%s in position %d\n", message, argument);
      return;
    case ErrArithmetic:
      std::fprintf(stderr, "%s\n", message);
      break;
    case ErrIndexRange:
      // The evaluator passes the line with the index in full (it may not fit
      // the argument).
      if (message != nullptr) {
        std::fprintf(stderr, "%s", message);
      } else {
        std::fprintf(stderr, "Index %d is out of range\n", argument);
      }
      break;
    case ErrOpenFailed:
    case ErrDatabaseDamaged:
      std::fprintf(stderr, "%s\n", message);
      return;
    // The engine rolls the transaction back after these and goes on: a full
    // disk or a failed write must not end the host process.
    case ErrFileIo:
      formatError(argument, text, sizeof text);
      std::fprintf(stderr, "%s: %s\n", message, text);
      return;
    case ErrNoSpace:
      std::fprintf(stderr, "Not enough memory: failed to allocate %d bytes\n", argument);
      return;
    case ErrUpgradeDeadlock:
      std::fprintf(stderr, "Deadlock is caused by upgrading shared locks to exclusive");
      break;
    case ErrNullReference:
      std::fprintf(stderr, "Null object reference is accessed\n");
      break;
    case ErrLockLost:
      std::fprintf(stderr, "Lock is revoked by some other client");
      break;
    default:
      return;
  }
  std::fflush(stderr);
  std::abort();
}

dbNewFileLayout dbNewFileLayout::compute(uint32_t fileSize, uint32_t indexCapacity) {
  dbNewFileLayout l;
  uint64_t c = indexCapacity < dbFirstRecordId ? dbFirstRecordId : indexCapacity;
  c = (c + handlesPerIndexPage - 1) / handlesPerIndexPage * handlesPerIndexPage;
  uint64_t s = fileSize == 0 ? dbDefaultInitialFileSize : fileSize;
  s = (s + dbBitmapPageCoverage - 1) / dbBitmapPageCoverage * dbBitmapPageCoverage;
  if (s < 16 * c) s = 16 * c;
  dbAssert(s < 0x100000000ULL);
  l.indexCapacity = static_cast<uint32_t>(c);
  l.fileSize = static_cast<uint32_t>(s);
  l.bitmapPos = static_cast<uint32_t>(dbPageSize + 8 * c);
  l.bitmapPages = (l.bitmapPos + (dbBitmapPageCoverage - dbPageSize) - 1) / (dbBitmapPageCoverage - dbPageSize);
  return l;
}

}  // namespace varnel
