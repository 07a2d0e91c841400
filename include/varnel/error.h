// The kinds of error a database reports through its handler.
#pragma once

namespace varnel {

enum dbErrorKind {
  dbNoError = 0,
  ErrQuerySyntax = 1,
  ErrArithmetic = 2,
  ErrIndexRange = 3,
  ErrOpenFailed = 4,
  ErrFileIo = 5,
  ErrNoSpace = 6,
  ErrUpgradeDeadlock = 7,
  ErrNullReference = 8,
  ErrLockLost = 9,
  // A stored structure is inconsistent: the operation failed and its
  // transaction was rolled back.
  ErrDatabaseDamaged = 10,
  // An internal check failed (a misuse of the interface or a broken
  // invariant): the message is the "Assertion failed: ..." diagnostic; the
  // operation failed and its transaction was rolled back.
  ErrInternal = 11,
  // An operation of a transaction that failed earlier: refused without
  // touching the database until the application rolls back; the message
  // names the first failure.
  ErrTransactionFailed = 12,
};

class dbDatabase;

// Reports a failed check without unwinding: through the handler of `db`
// (ErrInternal) when there is one, else on standard error alone.
void reportFailedCheck(dbDatabase* db, const char* condition, const char* file, int line);

}  // namespace varnel
