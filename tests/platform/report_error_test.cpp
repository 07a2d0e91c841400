// The standard error handler: the exact line written for each kind, and
// that none of them ends the process. Also the diagnostic of a violated
// precondition.
#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "platform/assert.h"
#include "varnel/database.h"

namespace varnel {
namespace {

#ifdef VARNEL_DEBUG_ABORT
// The whole of stderr must be exactly `text`.
std::string exactly(const std::string& text) {
  std::string re = "^";
  for (char c : text) {
    if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return re + "$";
}
#endif

struct Report {
  int kind;
  const char* message;
  int argument;
  const char* line;
};

// The kinds that once ended the process: the same line, then the handler
// returns (the failing operation returns its error) and the error is
// recorded without its line end.
TEST(ReportError, FormerlyFatalKindsWriteTheirLineRecordItAndReturn) {
  const Report cases[] = {
      {ErrArithmetic, "Division by zero", 0, "Division by zero\n"},
      {ErrIndexRange, nullptr, 7, "Index 7 is out of range\n"},
      {ErrIndexRange, nullptr, -1, "Index -1 is out of range\n"},
      {ErrIndexRange, "Index 4294967296 is out of range\n", INT32_MAX, "Index 4294967296 is out of range\n"},
      {ErrUpgradeDeadlock, nullptr, 0, "Deadlock is caused by upgrading shared locks to exclusive"},
      {ErrNullReference, nullptr, 0, "Null object reference is accessed\n"},
      {ErrLockLost, nullptr, 0, "Lock is revoked by some other client"},
      {ErrInternal, "Assertion failed: ctx != NULL, file database.cpp, line 42", 0,
       "Assertion failed: ctx != NULL, file database.cpp, line 42\n"},
  };
  varnelDatabase db;
  EXPECT_EQ(db.lastError(), dbNoError);
  for (const Report& r : cases) {
    SCOPED_TRACE(r.kind);
    ::testing::internal::CaptureStderr();
    db.reportError(r.kind, r.message, r.argument);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.line);
    std::string recorded = r.line;
    if (recorded.back() == '\n') recorded.pop_back();
    EXPECT_EQ(db.lastError(), r.kind);
    EXPECT_EQ(db.lastErrorMessage(), recorded);
  }
  db.clearLastError();
  EXPECT_EQ(db.lastError(), dbNoError);
  EXPECT_EQ(db.lastErrorMessage(), "");
}

// A failed check unwinds with its diagnostic for the call that entered the
// engine to report; only the debugging build stops the process.
TEST(ReportError, AssertionNamesConditionFileAndLine) {
  const std::string text = "Assertion failed: ctx != NULL, file database.cpp, line 42";
  EXPECT_EQ(assertionText("ctx != NULL", "database.cpp", 42), text);
#ifdef VARNEL_DEBUG_ABORT
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(assertionFailed("ctx != NULL", "database.cpp", 42), ::testing::KilledBySignal(SIGABRT),
              exactly(text + "\n"));
#else
  try {
    assertionFailed("ctx != NULL", "database.cpp", 42);
    ADD_FAILURE() << "returned";
  } catch (const dbAssertionFailure& failure) {
    EXPECT_EQ(failure.text, text);
  }
  // Reported where nothing could catch it: through the handler when there
  // is a database, else on standard error.
  varnelDatabase db;
  ::testing::internal::CaptureStderr();
  reportFailedCheck(&db, "opened", "cursor.cpp", 7);
  reportFailedCheck(nullptr, "currId != 0", "cursor.h", 9);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Assertion failed: opened, file cursor.cpp, line 7\n"
            "Assertion failed: currId != 0, file cursor.h, line 9\n");
  EXPECT_EQ(db.lastError(), ErrInternal);
  EXPECT_EQ(db.lastErrorMessage(), "Assertion failed: opened, file cursor.cpp, line 7");
#endif
}

TEST(ReportError, ReturningKindsWriteTheirLineOrNothing) {
  const Report cases[] = {
      {ErrQuerySyntax, "Unexpected token", 7, "Unexpected token in position 7\n"},
      {ErrOpenFailed, "Failed to extend file", 0, "Failed to extend file\n"},
      {ErrOpenFailed, "Can not open dirty file in read only moode", 5, "Can not open dirty file in read only moode\n"},
      {dbNoError, "ignored", 1, ""},
      {ErrFileIo, "Failed to extend file", EIO, "Failed to extend file: Input/output error\n"},
      {ErrFileIo, "Failed to reopen database file", 123456,
       "Failed to reopen database file: unknown error code 123456\n"},
      {ErrNoSpace, nullptr, 48, "Not enough memory: failed to allocate 48 bytes\n"},
      {ErrDatabaseDamaged, "database is damaged: id 9000 is not a record", 0,
       "database is damaged: id 9000 is not a record\n"},
      {ErrNoSpace, "the file could not grow to 2147745792 bytes: its size limit is 2048 MiB", 4096,
       "Not enough memory: failed to allocate 4096 bytes: the file could not grow to 2147745792 bytes: its size "
       "limit is 2048 MiB\n"},
      {ErrTransactionFailed, "Transaction failed and must be rolled back: Failed to extend file: No space left on device",
       0, "Transaction failed and must be rolled back: Failed to extend file: No space left on device\n"},
      {13, "ignored", 1, ""},
      {255, nullptr, 0, ""},
      {-1, "ignored", 0, ""},
  };
  varnelDatabase db;
  for (const Report& r : cases) {
    ::testing::internal::CaptureStderr();
    db.reportError(r.kind, r.message, r.argument);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.line) << "kind " << r.kind;
  }
}

}  // namespace
}  // namespace varnel
