// The engine behind a dbDatabase: the mapped file and its object index,
// space allocation, copy-on-write, the commit steps and the lock shared by
// threads and processes. The public entry points unwrap the application's
// dbDatabase once (engineOf, storage/engine_access.h) and the layers above
// storage take the engine itself; `owner` leads back to the handle for the
// application's error handler. Applications never see this type.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/assert.h"
#include "platform/mapped_file.h"
#include "platform/prefetch.h"
#include "platform/system.h"
#include "storage/file_layout.h"
#include "varnel/database.h"
#include "varnel/error.h"

namespace varnel {

class dbTableDescriptor;
struct dbLockMonitor;
template <class T>
class dbThreadContext;
class dbInitGuard;
class dbSharedMemory;
class dbSharedSection;
class dbSharedSemaphore;
class dbSharedEvent;
class dbPrivateEvent;
class dbMutex;
class dbThread;
struct dbLockUser;

class dbTransactionList {
 public:
  dbTransactionList() { head.next = head.prev = &head; }
  bool empty() const { return head.next == &head; }
  void add(dbTransactionMember* m) {
    if (m->inTransaction()) return;
    m->next = head.next;
    m->prev = &head;
    head.next->prev = m;
    head.next = m;
  }
  dbTransactionMember* first() const { return empty() ? nullptr : head.next; }
  template <class F>
  void forEach(F f) const {
    for (dbTransactionMember* m = head.next; m != &head; m = m->next) f(m);
  }
  // The image moved: every member follows it.
  void relocateAll(char* oldBase, uint32_t oldSize, ptrdiff_t shift) const {
    forEach([&](dbTransactionMember* m) { m->relocate(oldBase, oldSize, shift); });
  }
  void recordChanged(oid_t id) const {
    forEach([&](dbTransactionMember* m) { m->recordChanged(id); });
  }

 private:
  struct Sentinel : dbTransactionMember {
    void reset() override {}

   private:
    void relocate(char*, uint32_t, ptrdiff_t) override {}
  } head;
};

// What a layer above keeps per thread and database (the query compiler):
// the thread context owns it and ends it with the thread.
struct dbThreadState {
  virtual ~dbThreadState() = default;
};

// Per thread and database.
struct dbDatabaseThreadContext {
  // Atomic: a delayed commit ends the lock (and the pending state) of its
  // context on the commit thread while the owning thread may look at them.
  std::atomic<int> sharedAccess{0};
  std::atomic<int> writeAccess{0};
  dbTransactionList cursorList;
  std::unique_ptr<dbThreadState> compilerState;  // the thread's query compiler, when one exists
  // The index layer's work held back inside the transaction (its T-tree
  // insertions): a member of cursorList, so it goes in before the commit and
  // ends with the transaction, which clears this slot again.
  dbTransactionMember* heldBackIndexWork = nullptr;
  uint64_t threadId = 0;
  std::atomic<bool> commitPending{false};
  std::atomic<bool> discardWhenDone{false};
  // Set when an operation failed and its transaction was abandoned: the
  // first failure's line. Until the application rolls back (or commits,
  // which then fails), every operation of the thread is refused, so that
  // nothing after the failure starts a transaction of its own and gets
  // committed as if the batch had succeeded.
  bool failed = false;
  std::string failure;
  dbDatabaseThreadContext() = default;
  dbDatabaseThreadContext(const dbDatabaseThreadContext&) = delete;
  dbDatabaseThreadContext& operator=(const dbDatabaseThreadContext&) = delete;
};

// How the layer describing classes binds them at open and unbinds them at
// close; it registers itself (dbEngine::useSchemaBinding) when a program
// describes classes. attach runs in its own transaction and says whether
// the file was refused for its stored definitions before anything changed.
enum class dbSchemaAttach : uint8_t { bound, refused, failed };
struct dbSchemaBinding {
  dbSchemaAttach (*attach)(dbEngine& engine, bool alter);
  void (*detach)(dbEngine& engine);
};

// Thrown after damage has been reported (ErrDatabaseDamaged) and the
// handler returned: it unwinds the operation that met the damage to the
// call that entered the engine, which ends the transaction without its
// changes.
struct dbDatabaseDamaged {};

// The line the standard handler writes for an error, and whether a line
// end follows it; empty for kinds it does not know.
std::string dbErrorLine(int kind, const char* message, int argument, bool* lineEnd = nullptr);

class dbEngine {
 public:
  dbEngine(dbDatabase& owner, dbAccessType accessType, uint32_t initialFileSize, uint32_t growthQuantum,
           uint32_t initialIndexCapacity, uint32_t scanThreads);
  ~dbEngine();
  dbEngine(const dbEngine&) = delete;
  dbEngine& operator=(const dbEngine&) = delete;

  // The application's database: errors go to its (virtual) handler.
  dbDatabase& owner;
  // Recorded as the thread's last error before the handler sees it, so
  // that a failed transaction can name its failure whatever the handler
  // does.
  void reportError(int kind, const char* message = nullptr, int argument = 0) const;
  // The calling thread's last error (dbDatabase::lastError): recorded by
  // the standard handler and by every error the engine reports.
  void recordError(int kind, std::string text) const;
  int lastError() const;
  std::string lastErrorMessage() const;
  void clearLastError();
  // Whether the calling thread's transaction failed and awaits rollback.
  bool transactionFailed() const;
  // An operation of a failed transaction: reports ErrTransactionFailed,
  // naming the first failure, and answers true (the caller then fails
  // without touching the database).
  bool refuseWhenFailed();

  // path nullptr: "<name>.mem"; lockTimeout in ms (dbWaitForever: no
  // timeout); commitDelay in seconds (0: commit at once).
  bool open(const char* name, const char* path = nullptr, uint32_t lockTimeout = dbWaitForever,
            uint32_t commitDelay = 0);
  void close();
  bool isOpen() const { return opened; }

  void attachThread();
  void detachThread();

  // False when the changes could not be made durable: the failure was
  // reported and the transaction rolled back.
  bool commit();
  // Ends the calling thread's transaction without its changes, also one
  // that failed; false only when the rollback itself met a failure.
  bool rollback();

  // Transactions (normally entered by the operations that need them).
  bool enterTransaction(bool exclusive);
  void leaveTransaction(dbDatabaseThreadContext* ctx);
  dbDatabaseThreadContext* threadContext() const;

  // Object access; valid inside a transaction.
  uint32_t indexEntry(oid_t oid) const { return currIndex[oid]; }
  // For prefetching the entry ahead of its use; oid below getUsedHandles.
  const uint32_t* indexEntryAddress(oid_t oid) const { return currIndex + oid; }
  char* objectAddress(oid_t oid) const { return imageBase + (currIndex[oid] & ~dbInternalObjectMarker); }
  // Ask early for an object or its index entry (ids out of range, and any
  // id once the file is closed, are ignored; a prefetch never faults,
  // whatever the entry holds).
  void prefetchIndexEntry(oid_t oid) const {
    if (oid < usedHandles && currIndex != nullptr) prefetchLine(currIndex + oid);
  }
  void prefetchRecord(oid_t oid) const {
    if (oid < usedHandles && currIndex != nullptr) prefetchLine(objectAddress(oid));
  }
  // A record whose id, entry or size does not fit the file is damage,
  // reported and thrown as dbDatabaseDamaged.
  char* recordAddress(oid_t oid) const {
    const uint32_t entry = oid < usedHandles ? currIndex[oid] : dbFreeHandleMarker;
    if (!recordInFile(entry)) recordDamaged(oid);
    return imageBase + entry;
  }
  // An internal object of the given tag (tree node, hash header...), with
  // the same checks.
  char* checkedObject(oid_t oid, uint32_t tag) const {
    const uint32_t entry = oid < usedHandles ? currIndex[oid] : dbFreeHandleMarker;
    if ((entry & (dbFreeHandleMarker | dbInternalObjectMarker)) != tag || !placedInFile(entry, internalObjectSize(tag))) {
      objectDamaged(oid, tag);
    }
    return imageBase + (entry & ~dbInternalObjectMarker);
  }
  // What an index entry names lies past the header page on a quantum
  // boundary, its first `least` bytes in the file.
  bool placedInFile(uint32_t entry, uint32_t least) const {
    const uint32_t pos = entry & ~dbInternalObjectMarker;
    return (pos & (dbAllocationQuantum - 1)) == 0 && pos >= dbPageSize && pos <= file.getSize() - least;
  }
  // The entry names a record placed so, its size covering its header and
  // ending in the file.
  bool recordInFile(uint32_t entry) const {
    if (!isLiveRecordEntry(entry) || !placedInFile(entry, sizeof(dbRecordHeader))) return false;
    const uint32_t size = reinterpret_cast<const dbRecordHeader*>(imageBase + entry)->size;
    return size >= sizeof(dbRecordHeader) && size <= file.getSize() - entry;
  }
  // The stored bytes [data, data + size) of a string or array lie in the
  // file, a text ending with its NUL there; otherwise damage.
  void checkStoredBytes(const char* data, uint64_t size, bool text) const {
    const uint64_t start = static_cast<uint64_t>(data - imageBase);
    if (data < imageBase || start > file.getSize() || size > file.getSize() - start ||
        (text && (size == 0 || data[size - 1] != '\0'))) {
      reportDamage("a string or array of a record lies outside the file");
    }
  }
  // Reports "database is damaged: <what>" (ErrDatabaseDamaged) and throws
  // dbDatabaseDamaged when the handler returns.
  [[noreturn]] void reportDamage(const std::string& what) const;
  // Ends the calling thread's transaction after a failed operation: its
  // changes are discarded and its lock released.
  void abandonTransaction();
  // Runs `f` (an operation entered from the application); damage, a
  // failed internal check or any other failure unwinding out of it is
  // reported (when not already), abandons the transaction and makes the
  // result false. Nothing thrown inside the engine gets past this.
  template <class F>
  bool survivesDamage(F&& f) {
    try {
      f();
      return true;
    } catch (...) {
      reportFailure(std::current_exception());
      abandonTransactionQuietly();
      return false;
    }
  }
  // Reports what unwound a failed operation, unless it was reported where
  // it was met (damage, a full disk, an evaluation error).
  void reportFailure(std::exception_ptr failure);
  // abandonTransaction that reports instead of throwing when the rollback
  // itself meets a failure.
  void abandonTransactionQuietly();
  char* writableObject(oid_t oid);
  char* writableRecord(oid_t oid, uint32_t newSize);
  oid_t newInternalObject(uint32_t tag);
  void dropObject(oid_t oid);
  // A new record of `size` bytes (header included) with a fresh id; its
  // links are 0, the rest is for the caller to fill.
  oid_t allocateRecord(uint32_t size);
  // Frees a record's space and id (copy-on-write rule as for dropObject).
  void dropRecord(oid_t oid);

  offs_t allocateSpace(uint32_t size, oid_t oid = 0);
  void releaseSpace(offs_t pos, uint32_t size);
  void protectBitmap(offs_t pos, uint32_t size);
  oid_t allocateIds(uint32_t n);
  void releaseIds(oid_t oid, uint32_t n);
  void growFile(uint64_t newSize);

  void restoreWorkingIndex();
  bool commitNow(dbDatabaseThreadContext* ctx);

  // Introspection.
  char* getImageBase() const { return imageBase; }
  const dbFileHeader* getHeader() const { return header; }
  uint32_t getUsedHandles() const { return usedHandles; }
  uint32_t getCommittedHandles() const { return committedHandles; }
  // The end of the last area the working bitmap marks in use; 0 when none.
  uint64_t usedSpaceEnd() const;
  uint32_t committedEntry(oid_t oid) const { return indexAddr[header->committedRoot][oid]; }
  const dbLockMonitor* getMonitor() const { return monitor; }
  const std::string& getFilePath() const { return filePath; }
  bool isShared(oid_t oid) const;
  void markModified() { hasChanges = true; }

  const dbAccessType accessType;
  const uint32_t initialFileSize;
  const uint32_t growthQuantum;
  const uint32_t initialIndexCapacity;
  const uint32_t scanThreads;

  dbTableDescriptor* tables = nullptr;  // tables linked to this database
  oid_t updatingRecordId = 0;

  static void useSchemaBinding(const dbSchemaBinding* binding) { schemaBinding = binding; }

 private:
  friend class dbAllocatorAccess;
  // An area being given out: what its placing allocates meanwhile (file
  // growth, bitmap pages) must not land on it. Linked into the engine for
  // the scope of the placing, however that ends.
  struct PendingArea {
    PendingArea(dbEngine& e, offs_t areaPos, uint32_t areaSize)
        : pos(areaPos), size(areaSize), next(e.pendingAreas), engine(e) {
      e.pendingAreas = this;
    }
    ~PendingArea() { engine.pendingAreas = next; }
    PendingArea(const PendingArea&) = delete;
    PendingArea& operator=(const PendingArea&) = delete;

    const offs_t pos;
    const uint32_t size;
    PendingArea* const next;

   private:
    dbEngine& engine;
  };
  // The objects whose copies are being placed, innermost first.
  struct CopyInProgress {
    oid_t oid;
    const CopyInProgress* outer;
  };

  [[noreturn]] void recordDamaged(oid_t oid) const;
  [[noreturn]] void objectDamaged(oid_t oid, uint32_t tag) const;
  // An internal object of any kind, inside the file.
  void checkedInternalObject(oid_t oid) const;
  // Checks of what open trusts: header, roots, bitmap pages, Metatable.
  bool validateFile(bool dirty);
  bool validateRoot(uint32_t r, std::string& why) const;

  // open/close helpers
  bool openSharedObjects(bool firstOpener);
  void closeSharedObjects();
  bool openShared(const char* name, const char* path, uint32_t lockTimeout, uint32_t commitDelay);
  bool openFirst();
  void abandonOpen();
  // Binds the described classes to the stored table definitions.
  bool attachSchema(bool alter);
  void detachTables();
  bool formatFile();
  bool syncMapping(bool endTransactionOnFailure = true);
  std::string objectNameFor(const char* suffix) const { return objectPrefix + "." + suffix; }

  // allocation helpers
  void markChanged(oid_t oid);
  uint8_t* bitmapPageForWrite(oid_t pageId);
  bool overlapsPending(offs_t pos, uint32_t size) const;
  void setRunBackward(oid_t pageId, uint32_t byteEnd, uint32_t quanta);
  offs_t growForAllocation(uint32_t size, uint32_t need, oid_t firstMissingPage, uint32_t run, bool pageMode, oid_t oid);
  void moveObject(oid_t oid, offs_t newPos, uint32_t size);
  bool flushChecked(const char* step);

  // commit steps, in order
  bool prepareCommit(dbDatabaseThreadContext* ctx, uint32_t c, uint32_t w, bool indexGrew);
  void allocateSpareIndex(uint32_t c, uint32_t w);
  void releaseOldCopies(uint32_t c);
  void releaseOldCopies(uint32_t c, oid_t from, oid_t end);
  void releaseOldCopy(uint32_t c, oid_t oid);
  bool flushData(dbDatabaseThreadContext* ctx);
  void flipRoot(uint32_t w);
  void updateOldRoot(uint32_t c, uint32_t w, bool indexGrew);
  void writeAheadOfUse();
  void finishCommit(dbDatabaseThreadContext* ctx, uint32_t w);

  // locking helpers
  bool joinLockUsers();
  dbLockUser* ownLockUser() const;
  void enterMonitor();
  bool lockUserAlive(uint32_t user) const;
  bool reapDeadLockUsers();
  void dropLockUser(uint32_t user);
  void recountLockUsers();
  void handOverLock();
  void admitQueuedReaders();
  bool awaitLockGrant(std::atomic<int32_t> dbLockUser::*grant);
  std::string describeLockHolders() const;
  void repairAfterDeadWriter();
  void downgradeForCommit(dbDatabaseThreadContext* ctx);
  void deferCommit(dbDatabaseThreadContext* ctx);
  // Reports a failure to create or open a shared object, naming the object
  // and its owner when it was refused as untrusted.
  void reportObjectFailure(const char* message);
  void cancelDelayedCommit(dbDatabaseThreadContext* ctx);
  void signalDelayedCommit();
  static void delayedCommitThread(void* arg);
  void delayedCommitLoop();
  void cutUncommittedLinks();
  void discardWorkingState();
  void resetTransactionMembers(dbDatabaseThreadContext* ctx);
  void endTransactionAfterFailure(dbDatabaseThreadContext* ctx);
  void markFailed(dbDatabaseThreadContext* ctx);

  bool commitGuarded();
  void rollbackGuarded();
  bool enterTransactionGuarded(bool exclusive);
  bool heldLockStillCurrent(const dbDatabaseThreadContext* ctx, bool exclusive);
  // Our write lock was taken from us (our lock user was judged dead): the
  // working state is no longer ours to undo, only our own part is dropped.
  void dropLostLock(dbDatabaseThreadContext* ctx);

  // Names this engine in the threads' last-error slots (never reused, so
  // a slot of an engine gone cannot be taken for a new one's).
  const uint64_t serial;

  static inline const dbSchemaBinding* schemaBinding = nullptr;

  // The process-shared and thread objects, defined with the platform's own
  // headers (storage/sync_objects.h) so that this header needs none of them.
  struct SyncObjects;
  std::unique_ptr<SyncObjects> sync;
  dbThreadContext<dbDatabaseThreadContext>& threadSlot;
  dbInitGuard& initGuard;
  dbSharedMemory& monitorMemory;
  dbSharedSection& monitorSection;
  dbSharedSemaphore& writersSemaphore;
  dbSharedSemaphore& readersSemaphore;
  dbSharedSemaphore& upgradeSemaphore;
  // Set when a backup ends; a commit made while a backup runs waits for
  // it. This engine runs no backup, so nothing sets or waits for it, but
  // every open creates it: all processes share one set of named objects.
  dbSharedEvent& backupDoneEvent;
  dbSharedEvent& delayedCommitEvent;
  dbPrivateEvent& delayArmEvent;
  dbMutex& delayMutex;
  dbMutex& delayStateMutex;
  dbThread& commitThread;

  std::string dbName;
  std::string objectPrefix;
  std::string filePath;
  uint32_t lockTimeout = dbWaitForever;
  dbMappedFile file;
  char* imageBase = nullptr;
  dbFileHeader* header = nullptr;
  dbLockMonitor* monitor = nullptr;
  uint32_t mappingVersion = 0;
  dbObjectAccess objectMode;

  uint32_t commitDelaySeconds = 0;
  std::atomic<uint32_t> commitTimeLeft{0};
  std::atomic<uint32_t> commitTimerStart{0};
  bool delayStopFlag = false;
  // The context whose commit is delayed; the monitor only says which process
  // has one.
  std::atomic<dbDatabaseThreadContext*> delayedCtx{nullptr};

  int32_t* pageFreeHint;
  bool opened = false;

  uint32_t* currIndex = nullptr;
  uint32_t* indexAddr[2] = {nullptr, nullptr};
  uint32_t usedHandles = 0;
  uint32_t committedHandles = 0;
  uint32_t smallScanPage = dbBitmapFirstId, smallScanOffset = 0;
  uint32_t pageScanPage = dbBitmapFirstId, pageScanOffset = 0;
  PendingArea* pendingAreas = nullptr;
  const CopyInProgress* copiesInProgress = nullptr;
  // The highest end of what this process allocated, of what was released
  // since the last commit, and of the zeros written ahead of use.
  uint64_t allocatedEnd = 0;
  uint64_t releasedEnd = 0;
  uint64_t writtenAheadTo = 0;
  bool hasChanges = false;
};

}  // namespace varnel
