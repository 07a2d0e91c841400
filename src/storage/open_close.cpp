#include <cerrno>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "storage/lock_monitor.h"
#include "storage/sync_objects.h"
#include "storage/engine.h"
#include "platform/system.h"
#include "storage/table_definition.h"

namespace varnel {

namespace {
const char* const sharedObjectSuffixes[] = {"in", "dm", "ws", "rs", "us", "bce", "dce", "cs"};

enum class dbFileKind { formatted, formattable, foreign };

// What the file holds, read without changing it. Only an absent or empty
// file, one of zero bytes only, or one our format step marked and did not
// finish may be formatted: anything else would be lost. A file that
// cannot be read is left for the open to fail on.
dbFileKind judgeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return dbFileKind::formattable;  // absent: created; unreadable: open fails
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char page[dbPageSize];
  const ssize_t n = ::pread(fd, page, sizeof page, 0);
  if (n < 0) return dbFileKind::formatted;  // the mapping's open reports it
  if (n == 0) return dbFileKind::formattable;
  dbFileHeader h{};
  std::memcpy(&h, page, std::min<size_t>(static_cast<size_t>(n), sizeof h));
  if (static_cast<size_t>(n) >= sizeof h && h.isInitialized == 1) return dbFileKind::formatted;
  if (static_cast<size_t>(n) >= dbFormatMarkerPos + sizeof dbFormatMarker &&
      std::memcmp(page + dbFormatMarkerPos, dbFormatMarker, sizeof dbFormatMarker) == 0) {
    return dbFileKind::formattable;
  }
  std::vector<char> block(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), at);
    if (got < 0) return dbFileKind::foreign;
    if (got == 0) return dbFileKind::formattable;
    for (ssize_t i = 0; i < got; i++) {
      if (block[i] != 0) return dbFileKind::foreign;
    }
    at += got;
  }
}
}  // namespace

bool dbEngine::openSharedObjects(bool first) {
  if (!monitorMemory.open(objectNameFor("dm"), sizeof(dbLockMonitor), objectMode)) {
    reportObjectFailure("Failed to open database monitor");
    return false;
  }
  monitor = static_cast<dbLockMonitor*>(monitorMemory.get());
  if (!writersSemaphore.open(objectNameFor("ws"), 0, objectMode, first)) {
    reportObjectFailure("Failed to initialize database writers semaphore");
    return false;
  }
  if (!readersSemaphore.open(objectNameFor("rs"), 0, objectMode, first)) {
    reportObjectFailure("Failed to initialize database readers semaphore");
    return false;
  }
  if (!upgradeSemaphore.open(objectNameFor("us"), 0, objectMode, first)) {
    reportObjectFailure("Failed to initialize database upgrade semaphore");
    return false;
  }
  if (!backupDoneEvent.open(objectNameFor("bce"), false, objectMode, first)) {
    reportObjectFailure("Failed to initialize database backup completed event");
    return false;
  }
  if (commitDelaySeconds != 0) {
    if (!delayedCommitEvent.open(objectNameFor("dce"), false, objectMode, first)) {
      reportObjectFailure("Failed to initialize delayed commit event");
      return false;
    }
    delayArmEvent.open(false);
  }
  return true;
}

bool dbEngine::open(const char* name, const char* path, uint32_t timeout, uint32_t delay) {
  if (opened) {
    reportFailedCheck(&owner, "!opened", __FILE__, __LINE__);
    return false;
  }
  if (!threadSlot.usable()) {
    reportFailedCheck(&owner, "index != TLS_OUT_OF_INDEXES", __FILE__, __LINE__);
    return false;
  }
  try {
    if (openShared(name, path, timeout, delay)) return true;
  } catch (...) {
    reportFailure(std::current_exception());
  }
  try {
    abandonOpen();
  } catch (...) {
    reportFailure(std::current_exception());
  }
  opened = false;
  return false;
}

// A failed open gives back everything it took, so that the file and the
// shared objects are left as a crash would leave them.
void dbEngine::abandonOpen() {
  if (dbDatabaseThreadContext* ctx = threadSlot.get()) {
    if (ctx->writeAccess || ctx->sharedAccess) {
      dbAssert(monitor != nullptr);
      leaveTransaction(ctx);
    }
    delete ctx;
    threadSlot.set(nullptr);
  }
  file.close();
  imageBase = nullptr;
  header = nullptr;
  currIndex = indexAddr[0] = indexAddr[1] = nullptr;
  mappingVersion = 0;
  detachTables();
  closeSharedObjects();
}

bool dbEngine::openShared(const char* name, const char* path, uint32_t timeout, uint32_t delay) {
  lockTimeout = timeout;
  commitTimeLeft = 0;
  commitTimerStart = 0;
  opened = false;
  delayStopFlag = false;
  commitDelaySeconds = delay;

  dbName = name;
  filePath = path != nullptr ? std::string(path) : dbName + ".mem";
  objectPrefix = sharedObjectPrefix(dbName, filePath);
  objectMode = sharedObjectAccess(filePath);

  int guard = initGuard.open(objectNameFor("in"), objectMode);
  if (guard == 0) {
    reportObjectFailure("Failed to start database initialization");
    return false;
  }
  bool first = guard == 2;
  if (!openSharedObjects(first)) {
    if (first) initGuard.release();
    return false;
  }

  for (uint32_t i = 0; i < dbFirstRecordId; i++) pageFreeHint[i] = 0x7FFFFFFF;
  smallScanPage = pageScanPage = dbBitmapFirstId;
  smallScanOffset = pageScanOffset = 0;
  pendingAreas = nullptr;
  tables = nullptr;
  hasChanges = false;

  attachThread();

  if (first) {
    bool ok = false;
    try {
      ok = openFirst();
    } catch (...) {
      initGuard.release();  // later openers must not wait for us
      throw;
    }
    initGuard.release();
    if (!ok) return false;
  } else {
    if (!monitorSection.open(objectNameFor("cs"), objectMode)) {
      reportObjectFailure("Failed to open shared semaphore");
      return false;
    }
    mappingVersion = 0;
    if (!attachSchema(false)) return false;
  }

  monitor->nUsers += 1;
  opened = true;
  if (delay != 0) {
    commitDelaySeconds = commitTimeLeft = delay;
    commitThread.start(&dbEngine::delayedCommitThread, this);
  }
  return true;
}

bool dbEngine::openFirst() {
  if (!monitorSection.create(objectNameFor("cs"), objectMode)) {
    reportObjectFailure("Failed to initialize database monitor");
    return false;
  }
  readersSemaphore.drain();
  writersSemaphore.drain();
  upgradeSemaphore.drain();
  monitor->nReadLocks = 0;
  monitor->nWriters = 0;
  monitor->nQueuedReaders = 0;
  monitor->nQueuedWriters = 0;
  monitor->waitForUpgrade = 0;
  monitor->nUsers = 0;
  monitor->commitActive = 0;
  monitor->delayedContext = 0;
  monitor->writerThreadId = 0;
  std::memset(monitor->changedIndexPages, 0, sizeof monitor->changedIndexPages);
  monitor->mappingVersion = 1;
  mappingVersion = 1;

  dbNewFileLayout layout = dbNewFileLayout::compute(initialFileSize, initialIndexCapacity);
  // The file is judged before anything is written to it or extended: the
  // initial size only applies to one that is to be formatted (extending a
  // formatted one would make its header disagree with its length), and one
  // that holds something else is refused untouched.
  uint64_t initialSize = layout.fileSize;
  switch (judgeFile(filePath.c_str())) {
    case dbFileKind::formatted:
      initialSize = 0;
      break;
    case dbFileKind::formattable:
      break;
    case dbFileKind::foreign:
      reportError(ErrOpenFailed, (filePath + " is not a database file: it is neither empty nor formatted").c_str());
      return false;
  }
  if (int rc = file.open(filePath.c_str(), accessType == dbReadOnly, initialSize); rc != 0) {
    // A file that exists but that this user may only read is not one that
    // could not be created.
    struct stat st;
    if ((rc == EACCES || rc == EROFS) && accessType != dbReadOnly && ::stat(filePath.c_str(), &st) == 0) {
      reportError(ErrOpenFailed, ("Database file can not be opened for writing: " + std::string(std::strerror(rc))).c_str());
    } else {
      reportError(ErrOpenFailed, "Failed to create database file");
    }
    return false;
  }
  imageBase = file.getBase();
  header = reinterpret_cast<dbFileHeader*>(imageBase);
  updatingRecordId = 0;
  if (file.getSize() < sizeof(dbFileHeader) || header->committedRoot > 1) {
    reportError(ErrOpenFailed, "Database file was corrupted: invalid root index");
    return false;
  }
  if (header->isInitialized == 1) {
    monitor->committedRoot = static_cast<int32_t>(header->committedRoot);
    if (header->isDirty) {
      if (accessType == dbReadOnly) {
        reportError(ErrOpenFailed, "Can not open dirty file in read only moode");
        return false;
      }
      if (!validateFile(true)) return false;
      if (!survivesDamage([&] { restoreWorkingIndex(); })) return false;
    } else if (file.getSize() != header->size) {
      reportError(ErrOpenFailed, "Database file was corrupted: file size in header differs from actual file size");
      return false;
    } else if (!validateFile(false)) {
      return false;
    }
  } else {
    if (accessType == dbReadOnly) {
      reportError(ErrOpenFailed, "Can not open uninitialized file in read only mode");
      return false;
    }
    if (file.getSize() < layout.fileSize && file.setSize(layout.fileSize) != 0) {
      reportError(ErrOpenFailed, "Failed to create database file");
      return false;
    }
    imageBase = file.getBase();
    header = reinterpret_cast<dbFileHeader*>(imageBase);
    monitor->committedRoot = 0;
    if (!formatFile()) return false;
  }
  return attachSchema(true);
}

bool dbEngine::attachSchema(bool alter) {
  if (schemaBinding == nullptr) return true;
  // A file refused for its definitions is left as it was found: the
  // exclusive lock marks it dirty, nothing else is written before the check.
  const bool cleanBefore = header != nullptr && header->isDirty == 0;
  switch (schemaBinding->attach(*this, alter)) {
    case dbSchemaAttach::bound:
      return true;
    case dbSchemaAttach::refused:
      if (cleanBefore && accessType != dbReadOnly) header->isDirty = 0;
      return false;
    case dbSchemaAttach::failed:
      break;
  }
  return false;
}

void dbEngine::detachTables() {
  if (schemaBinding != nullptr) schemaBinding->detach(*this);
  tables = nullptr;
}

bool dbEngine::formatFile() {
  dbNewFileLayout l = dbNewFileLayout::compute(initialFileSize, initialIndexCapacity);
  // The marker goes to disk before anything else is written and stays
  // until the file is formatted: a crash in between leaves a file that the
  // next open recognises as its own and formats again.
  std::memcpy(imageBase + dbFormatMarkerPos, dbFormatMarker, sizeof dbFormatMarker);
  if (file.flush() != 0) {
    reportError(ErrOpenFailed, "Failed to create database file");
    return false;
  }
  // A file left half-formatted by a crash may hold anything.
  std::memset(imageBase, 0, dbFormatMarkerPos);
  std::memset(imageBase + dbFormatMarkerPos + sizeof dbFormatMarker, 0,
              dbPageSize - dbFormatMarkerPos - sizeof dbFormatMarker);
  header->size = file.getSize();
  header->committedRoot = 0;
  header->isDirty = 0;
  header->roots[0] = {dbPageSize, dbPageSize + 4 * l.indexCapacity, l.indexCapacity, l.indexCapacity,
                      dbFirstRecordId, 0};
  header->roots[1] = {dbPageSize + 4 * l.indexCapacity, dbPageSize, l.indexCapacity, l.indexCapacity,
                      dbFirstRecordId, 0};
  indexAddr[0] = reinterpret_cast<uint32_t*>(imageBase + header->roots[0].indexPos);
  indexAddr[1] = reinterpret_cast<uint32_t*>(imageBase + header->roots[1].indexPos);
  currIndex = indexAddr[0];
  usedHandles = dbFirstRecordId;
  committedHandles = 0;

  std::memset(imageBase + l.bitmapPos, 0, static_cast<size_t>(l.bitmapPages) * dbPageSize);
  currIndex[0] = dbFreeHandleMarker;
  currIndex[1] = 0;
  for (uint32_t j = 0; j < dbMaxBitmapPages; j++) {
    currIndex[dbBitmapFirstId + j] = j < l.bitmapPages ? (l.bitmapPos + dbPageSize * j) | tagPage : dbFreeHandleMarker;
  }
  std::memset(imageBase + l.bitmapPos, 0xFF, (l.bitmapPos + dbPageSize * l.bitmapPages) / 128);

  uint32_t metaSize = metatableDefinitionSize();
  offs_t pos = allocateSpace(metaSize);
  currIndex[dbMetatableId] = pos;
  auto* rec = reinterpret_cast<dbRecordHeader*>(imageBase + pos);
  std::memset(rec, 0, metaSize);
  rec->size = metaSize;
  writeMetatableDefinition(imageBase + pos);

  hasChanges = false;  // formatting is not a transaction
  header->isDirty = 1;
  std::memcpy(indexAddr[1], indexAddr[0], dbFirstRecordId * sizeof(uint32_t));
  std::memset(monitor->changedIndexPages, 0, sizeof monitor->changedIndexPages);
  if (file.flush() != 0) {
    reportError(ErrOpenFailed, "Failed to create database file");
    return false;
  }
  header->isInitialized = 1;
  if (file.flush() != 0) {
    reportError(ErrOpenFailed, "Failed to create database file");
    return false;
  }
  // Formatted: the page is as every formatted file has it again (the
  // cleared marker reaches the disk with the next flush; a file formatted
  // and still marked is just as valid).
  std::memset(imageBase + dbFormatMarkerPos, 0, sizeof dbFormatMarker);
  return true;
}

bool dbEngine::syncMapping(bool endTransactionOnFailure) {
  uint32_t version = monitor->mappingVersion;
  if (version == mappingVersion) return true;
  if (mappingVersion == 0) {
    if (file.open(filePath.c_str(), accessType == dbReadOnly, 0) != 0) {
      reportError(ErrOpenFailed, "Failed to open database file");
      if (endTransactionOnFailure) endTransactionAfterFailure(threadSlot.get());
      return false;
    }
  } else {
    int rc = file.setSize(reinterpret_cast<dbFileHeader*>(imageBase)->size);
    if (rc != 0) {
      reportError(ErrFileIo, "Failed to reopen database file", rc);
      if (endTransactionOnFailure) endTransactionAfterFailure(threadSlot.get());
      return false;
    }
  }
  mappingVersion = version;
  imageBase = file.getBase();
  header = reinterpret_cast<dbFileHeader*>(imageBase);
  if (file.getSize() != header->size) assertionFailed("file.getSize() == header->size", __FILE__, __LINE__);
  return true;
}

void dbEngine::close() {
  if (!opened) {
    reportFailedCheck(&owner, "opened", __FILE__, __LINE__);
    return;
  }
  detachThread();
  if (commitDelaySeconds != 0) {
    delayedCommitEvent.signal();
    {
      dbCriticalSection cs(delayMutex);
      delayStopFlag = true;
      delayArmEvent.signal();
    }
    commitThread.join();
    commitDelaySeconds = 0;
  }
  opened = false;
  monitor->nUsers -= 1;
  if (header != nullptr && header->isDirty && accessType != dbReadOnly) {
    // Another process in the middle of a transaction still needs the flag:
    // should it crash, the next open must repair the file.
    bool writerActive = true;  // when the monitor cannot be read, the next open repairs
    try {
      monitorSection.enter();
      writerActive = monitor->nWriters != 0;
      monitorSection.leave();
    } catch (...) {
      reportFailure(std::current_exception());
    }
    // A flush that failed leaves the flag set: what reached the disk is
    // unknown, and the next open repairs from the last commit.
    if (!writerActive && flushChecked("close.flush")) header->isDirty = 0;
  }
  detachTables();
  file.close();
  imageBase = nullptr;
  header = nullptr;
  currIndex = indexAddr[0] = indexAddr[1] = nullptr;
  mappingVersion = 0;

  closeSharedObjects();
}

void dbEngine::closeSharedObjects() {
  monitorSection.close();
  monitorMemory.close();
  monitor = nullptr;
  readersSemaphore.close();
  writersSemaphore.close();
  upgradeSemaphore.close();
  backupDoneEvent.close();
  delayedCommitEvent.close();
  delayArmEvent.close();
  // The last user removes the named objects; releasing the guard removes the
  // guard itself.
  if (initGuard.closeAsLastUser()) {
    for (const char* suffix : sharedObjectSuffixes) {
      if (std::strcmp(suffix, "in") != 0) dbSharedSegment::unlink(objectNameFor(suffix));
    }
    initGuard.release();
  }
  initGuard.close();
}

void dbEngine::attachThread() {
  if (threadSlot.get() == nullptr) {
    auto* ctx = new dbDatabaseThreadContext;
    ctx->threadId = currentThreadId();
    threadSlot.set(ctx);
  }
}

void dbEngine::detachThread() {
  dbDatabaseThreadContext* ctx = threadSlot.get();
  if (ctx == nullptr) return;
  survivesDamage([&] { commit(); });
  bool keep = false;
  if (commitDelaySeconds != 0) {
    dbCriticalSection cs(delayStateMutex);
    if (ctx->commitPending) {
      ctx->discardWhenDone = true;
      keep = true;
    }
  }
  if (!keep) delete ctx;
  threadSlot.set(nullptr);
}

}  // namespace varnel
