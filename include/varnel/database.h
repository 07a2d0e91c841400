// The database an application opens: open and close, threads, commit and
// rollback, and the error handler. The engine behind it (storage, locking,
// indices) is the library's own: the library unwraps this handle once, at
// its public entry points, and its layers pass the engine down.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "varnel/error.h"
#include "varnel/types.h"

namespace varnel {

class dbEngine;
class dbTransactionList;
struct dbDatabaseAccess;

// Something that lives for the rest of a thread's transaction and must be
// told when it ends or when the mapped image moves (cursors).
class dbTransactionMember {
 public:
  virtual ~dbTransactionMember() = default;
  virtual void reset() = 0;
  // The transaction is about to commit, still under the exclusive lock:
  // work held back until now goes into the file here. May allocate.
  virtual void beforeCommit() {}

  void unlinkFromTransaction() {
    if (next != nullptr) {
      next->prev = prev;
      prev->next = next;
      next = prev = nullptr;
    }
  }
  bool inTransaction() const { return next != nullptr; }

 private:
  friend class dbTransactionList;
  // The mapped image moved by `shift` (it was at `oldBase`, `oldSize`
  // bytes): pointers into it must follow. Only the engine calls it, while
  // it grows the file under the exclusive lock.
  virtual void relocate(char* oldBase, uint32_t oldSize, ptrdiff_t shift) = 0;
  // Record `id` was changed by this thread's own work (an update, or an
  // inverse reference added to or dropped from it): a cursor standing on it
  // fetches again.
  virtual void recordChanged(oid_t /*id*/) {}
  dbTransactionMember* next = nullptr;
  dbTransactionMember* prev = nullptr;
};

enum dbAccessType : uint8_t { dbReadOnly = 0, dbAllAccess = 1 };

class dbDatabase {
 public:
  dbDatabase(dbAccessType accessType = dbAllAccess, uint32_t initialFileSize = 0,
             uint32_t growthQuantum = 0, uint32_t initialIndexCapacity = 0, uint32_t scanThreads = 1);
  // The standard handler writes the error's line to standard error and
  // records it (lastError); it never ends the process: the failing
  // operation returns its failure. An operation that fails so ends its
  // transaction without its changes and leaves it failed (see
  // transactionFailed).
  virtual void reportError(int kind, const char* message = nullptr, int argument = 0);
  virtual ~dbDatabase();
  // The calling thread's last error, as given to the standard handler or
  // reported by the engine: its kind (dbNoError when none since
  // clearLastError) and its line without the line end. Each thread has
  // its own.
  int lastError() const;
  std::string lastErrorMessage() const;
  void clearLastError();
  // True when an operation of the calling thread failed and ended its
  // transaction: every later operation of the thread that reads or
  // changes the database (select, fetch, insert, update, remove, commit)
  // is refused with ErrTransactionFailed, naming the first failure, until
  // rollback() (or commit(), which then returns false and writes
  // nothing). A select that found no rows and one that failed differ
  // here. Other threads' transactions are not affected.
  bool transactionFailed() const;
  dbDatabase(const dbDatabase&) = delete;
  dbDatabase& operator=(const dbDatabase&) = delete;

  // path nullptr: "<name>.mem"; lockTimeout in ms (dbWaitForever: no
  // timeout); commitDelay in seconds (0: commit at once).
  bool open(const char* name, const char* path = nullptr, uint32_t lockTimeout = dbWaitForever,
            uint32_t commitDelay = 0);
  void close();
  bool isOpen() const;

  // A thread other than the one that opened the database attaches before
  // its first operation and detaches before it ends.
  void attachThread();
  void detachThread();

  // False when the changes could not be made durable (the failure was
  // reported and the transaction rolled back) or when the transaction had
  // failed before (nothing is written); the transaction ends either way,
  // and with it an update in progress.
  bool commit();
  // Ends the calling thread's transaction without its changes, a failed
  // one too, and an update in progress; false only when the rollback
  // itself met a failure (reported).
  bool rollback();

  // Keeps `member` told of the calling thread's transaction (see
  // dbTransactionMember) until it ends; nothing when there is none.
  void addTransactionMember(dbTransactionMember* member);

  // The engine behind this database is the library's own: nothing public
  // names it. The library reaches it through its internal accessor.
 private:
  friend struct dbDatabaseAccess;
  std::unique_ptr<dbEngine> impl;
};

// The database class applications construct.
class varnelDatabase : public dbDatabase {
 public:
  using dbDatabase::dbDatabase;
};

}  // namespace varnel
