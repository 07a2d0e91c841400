#include "storage/engine.h"
#include "storage/engine_access.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/sync_objects.h"
#include "platform/system.h"

namespace varnel {

namespace {

// Each thread's last error per engine: one thread's failure is not
// another's.
struct ThreadError {
  uint64_t engine;
  int kind;
  std::string text;
};
thread_local std::vector<ThreadError> threadErrors;
std::atomic<uint64_t> engineSerials{1};

ThreadError* threadError(uint64_t engine) {
  for (ThreadError& e : threadErrors) {
    if (e.engine == engine) return &e;
  }
  return nullptr;
}

}  // namespace

dbDatabase::dbDatabase(dbAccessType type, uint32_t fileSize, uint32_t quantum, uint32_t indexCapacity,
                       uint32_t threads)
    : impl(std::make_unique<dbEngine>(*this, type, fileSize, quantum, indexCapacity, threads)) {}

// Out of line: only here is the engine a complete type.
dbDatabase::~dbDatabase() = default;

bool dbDatabase::open(const char* name, const char* path, uint32_t lockTimeout, uint32_t commitDelay) {
  return impl->open(name, path, lockTimeout, commitDelay);
}
void dbDatabase::close() { impl->close(); }
bool dbDatabase::isOpen() const { return impl->isOpen(); }
void dbDatabase::attachThread() { impl->attachThread(); }
void dbDatabase::detachThread() { impl->detachThread(); }

namespace {

// Commit and rollback also end an update in progress (one that failed
// half way). Only the writer owns it; readers ending their transactions
// must not touch it.
template <class End>
bool endingUpdate(dbEngine& e, End end) {
  const dbDatabaseThreadContext* ctx = e.threadContext();
  const bool writer = ctx != nullptr && ctx->writeAccess != 0;
  const bool done = end();
  if (writer) e.updatingRecordId = 0;
  return done;
}

}  // namespace

bool dbDatabase::commit() {
  return endingUpdate(*impl, [&] { return impl->commit(); });
}
bool dbDatabase::rollback() {
  return endingUpdate(*impl, [&] { return impl->rollback(); });
}

void dbDatabase::addTransactionMember(dbTransactionMember* member) {
  if (dbDatabaseThreadContext* ctx = impl->threadContext()) ctx->cursorList.add(member);
}

dbEngine::dbEngine(dbDatabase& db, dbAccessType type, uint32_t fileSize, uint32_t quantum, uint32_t indexCapacity,
                   uint32_t threads)
    : owner(db),
      accessType(type),
      initialFileSize(fileSize),
      growthQuantum(quantum),
      initialIndexCapacity(indexCapacity),
      scanThreads(threads == 0 ? (processorCount() > 64 ? 64 : processorCount()) : (threads > 64 ? 64 : threads)),
      serial(engineSerials.fetch_add(1)),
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

// The threads' error slots of this engine stay (a few bytes each): at
// exit they may be gone before a static database is destroyed, and no new
// engine takes this one's serial.
dbEngine::~dbEngine() { delete[] pageFreeHint; }

dbDatabaseThreadContext* dbEngine::threadContext() const { return threadSlot.get(); }

std::string dbErrorLine(int kind, const char* message, int argument, bool* lineEnd) {
  char text[256];
  char line[1024];
  bool end = true;  // kinds 7 and 9 have no line end
  switch (kind) {
    case ErrQuerySyntax:
      std::snprintf(line, sizeof line, "%s in position %d", message, argument);
      break;
    case ErrArithmetic:
    case ErrOpenFailed:
    case ErrDatabaseDamaged:
    case ErrInternal:
    case ErrTransactionFailed:
      std::snprintf(line, sizeof line, "%s", message);
      break;
    case ErrIndexRange:
      // The evaluator passes the line with the index in full (it may not fit
      // the argument).
      if (message != nullptr) {
        std::snprintf(line, sizeof line, "%s", message);
        end = false;
      } else {
        std::snprintf(line, sizeof line, "Index %d is out of range", argument);
      }
      break;
    case ErrFileIo:
      formatError(argument, text, sizeof text);
      std::snprintf(line, sizeof line, "%s: %s", message, text);
      break;
    case ErrNoSpace:
      // The engine adds which limit a full database met.
      if (message != nullptr) {
        std::snprintf(line, sizeof line, "Not enough memory: failed to allocate %d bytes: %s", argument, message);
      } else {
        std::snprintf(line, sizeof line, "Not enough memory: failed to allocate %d bytes", argument);
      }
      break;
    case ErrUpgradeDeadlock:
      std::snprintf(line, sizeof line, "Deadlock is caused by upgrading shared locks to exclusive");
      end = false;
      break;
    case ErrNullReference:
      std::snprintf(line, sizeof line, "Null object reference is accessed");
      break;
    case ErrLockLost:
      std::snprintf(line, sizeof line, "Lock is revoked by some other client");
      end = false;
      break;
    default:
      return {};
  }
  if (lineEnd != nullptr) *lineEnd = end;
  return line;
}

namespace {

// What is recorded of a line: without its line end.
std::string withoutLineEnd(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

// Writes the kind's line and records it; never ends the process: every
// caller goes on to fail its operation (and end its transaction where the
// change cannot be kept).
void dbDatabase::reportError(int kind, const char* message, int argument) {
  bool lineEnd = true;
  std::string line = dbErrorLine(kind, message, argument, &lineEnd);
  if (line.empty()) return;
  std::fprintf(stderr, "%s%s", line.c_str(), lineEnd ? "\n" : "");
  std::fflush(stderr);
  impl->recordError(kind, withoutLineEnd(std::move(line)));
}

void dbEngine::reportError(int kind, const char* message, int argument) const {
  std::string line = dbErrorLine(kind, message, argument);
  if (!line.empty()) recordError(kind, withoutLineEnd(std::move(line)));
  owner.reportError(kind, message, argument);
}


void dbEngine::recordError(int kind, std::string text) const {
  if (ThreadError* e = threadError(serial)) {
    e->kind = kind;
    e->text = std::move(text);
  } else {
    threadErrors.push_back({serial, kind, std::move(text)});
  }
}

int dbDatabase::lastError() const { return impl->lastError(); }
std::string dbDatabase::lastErrorMessage() const { return impl->lastErrorMessage(); }
void dbDatabase::clearLastError() { impl->clearLastError(); }
bool dbDatabase::transactionFailed() const { return impl->transactionFailed(); }

int dbEngine::lastError() const {
  const ThreadError* e = threadError(serial);
  return e != nullptr ? e->kind : dbNoError;
}

std::string dbEngine::lastErrorMessage() const {
  const ThreadError* e = threadError(serial);
  return e != nullptr ? e->text : std::string();
}

void dbEngine::clearLastError() {
  if (ThreadError* e = threadError(serial)) {
    e->kind = dbNoError;
    e->text.clear();
  }
}

void reportFailedCheck(dbDatabase* db, const char* condition, const char* file, int line) {
  try {
    assertionFailed(condition, file, line);  // ends the process in a debugging build
  } catch (const dbAssertionFailure& failure) {
    if (db != nullptr) {
      db->reportError(ErrInternal, failure.text.c_str());
    } else {
      std::fprintf(stderr, "%s\n", failure.text.c_str());
    }
  }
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
