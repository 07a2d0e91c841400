// Through the public interface, with the standard error handler: every
// failure comes back as a value (and as the recorded last error), nothing
// thrown inside the engine gets out, the process goes on and the database
// is left at its last commit, ready for the next change.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "execution/select_support.h"
#include "storage/lock_monitor.h"
#include "platform/fault_hooks.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {
namespace {

class ErrorsAsValues : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    name = "errval" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ASSERT_TRUE(db.open(name.c_str(), dir.path("errval.mem").c_str()));
    for (int i = 0; i < 3; i++) addItem(i);
    ASSERT_TRUE(db.commit());
    committed = 3;
  }
  void TearDown() override {
    testing::setFaultHook(nullptr);
    if (db.isOpen()) {
      db.rollback();
      db.close();
    }
  }

  oid_t addItem(int i) {
    eItem item;
    item.i4 = i;
    int32_t ints[] = {1, 2, 3};
    item.ints = dbArray<int32_t>(ints, 3);
    return insertInto(db, item);
  }
  uint32_t countItems() {
    varnelCursor<eItem> all(tableIn(db, &eItem::dbDescriptor), dbCursorForReading, &db);
    return all.select();
  }
  // Nothing of the failed work is left, and the next change commits.
  void expectAtLastCommitAndUsable() {
    db.rollback();
    EXPECT_EQ(countItems(), committed);
    EXPECT_NE(addItem(100), 0u);
    EXPECT_TRUE(db.commit());
    committed += 1;
    EXPECT_EQ(countItems(), committed);
  }
  void expectLastError(int kind, const std::string& messageStart) {
    EXPECT_EQ(db.lastError(), kind);
    EXPECT_EQ(db.lastErrorMessage().substr(0, messageStart.size()), messageStart) << db.lastErrorMessage();
  }

  TempDir dir;
  std::string name;
  varnelDatabase db;
  uint32_t committed = 0;
};

TEST_F(ErrorsAsValues, FailingQueriesSelectNothingAndTheProcessGoesOn) {
  struct Case {
    const char* query;
    int kind;
    const char* message;
  } cases[] = {
      {"i4 = ! 1", ErrQuerySyntax, "Invalid token '!' in position 5"},
      {"i4 = 'x'", ErrQuerySyntax, "operands of relation operator should be of integer, real or string type"},
      {"10 / (i4 - i4) = 1", ErrArithmetic, "Division by zero"},
      {"ints[i4 + 5] = 1", ErrIndexRange, "Index 5 is out of range"},
      {"ref.i4 = 1", ErrNullReference, "Null object reference is accessed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    db.clearLastError();
    ASSERT_NE(addItem(50), 0u);  // uncommitted work in progress
    dbQuery q(c.query);
    varnelCursor<eItem> cursor(tableIn(db, &eItem::dbDescriptor), dbCursorForUpdate, &db);
    uint32_t found = 1;
    EXPECT_NO_THROW(found = cursor.select(q));
    EXPECT_EQ(found, 0u);
    expectLastError(c.kind, c.message);
    expectAtLastCommitAndUsable();
  }
}

TEST_F(ErrorsAsValues, DamageMetByACursorEndsTheTransaction) {
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  ASSERT_NE(addItem(50), 0u);
  varnelCursor<eItem> cursor(tableIn(db, &eItem::dbDescriptor), dbCursorForUpdate, &db);
  ASSERT_EQ(cursor.select(), committed + 1);
  // The working copy of the first row claims more bytes than the file has.
  const oid_t first = cursor.getOid();
  const uint32_t size = reinterpret_cast<const dbRecordHeader*>(engineOf(db).recordAddress(first))->size;
  reinterpret_cast<dbRecordHeader*>(engineOf(db).writableRecord(first, size))->size = 0x7FFFFFF0;
  EXPECT_NO_THROW(cursor.select());
  EXPECT_EQ(cursor.getOid(), 0u);
  expectLastError(ErrDatabaseDamaged, "database is damaged: ");
  expectAtLastCommitAndUsable();
}

TEST_F(ErrorsAsValues, AFileThatCannotGrowFailsTheChange) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
  testing::setFaultHook([](const char* point) { return std::string(point) == "file.grow" ? 28 : 0; });
  std::string big(4 << 20, 'x');  // more than the file has free
  eItem item;
  item.s = big.c_str();
  oid_t id = 1;
  EXPECT_NO_THROW(id = insertInto(db, item));
  EXPECT_EQ(id, 0u);
  expectLastError(ErrFileIo, "Failed to extend file: ");
  testing::setFaultHook(nullptr);
  expectAtLastCommitAndUsable();
}

TEST_F(ErrorsAsValues, ALostLockFailsTheCommit) {
  ASSERT_NE(addItem(50), 0u);
  // As if another client had taken the lock over.
  auto* monitor = const_cast<dbLockMonitor*>(engineOf(db).getMonitor());
  const uint64_t ours = monitor->writerThreadId;
  monitor->writerThreadId = ours + 1;
  bool done = true;
  EXPECT_NO_THROW(done = db.commit());
  EXPECT_FALSE(done);
  expectLastError(ErrLockLost, "Lock is revoked by some other client");
  EXPECT_EQ(monitor->nWriters, 0);
  expectAtLastCommitAndUsable();
}

// Two readers asking to write at once: the second is told of the deadlock
// and gives its lock up, so the first goes on.
TEST_F(ErrorsAsValues, AnUpgradeDeadlockFailsTheSecondUpgrade) {
  dbTableDescriptor* items = tableIn(db, &eItem::dbDescriptor);
  varnelCursor<eItem> reading(items, dbCursorForReading, &db);
  ASSERT_EQ(reading.select(), committed);
  std::atomic<bool> otherReading{false};
  oid_t otherInserted = 0;
  std::thread other([&] {
    db.attachThread();
    {
      varnelCursor<eItem> mine(items, dbCursorForReading, &db);
      mine.select();
      otherReading = true;
      otherInserted = addItem(7);  // waits for our shared lock to go
    }
    db.detachThread();  // commits
  });
  while (!otherReading || engineOf(db).getMonitor()->waitForUpgrade == 0) std::this_thread::yield();
  oid_t id = 1;
  EXPECT_NO_THROW(id = addItem(8));
  EXPECT_EQ(id, 0u);
  expectLastError(ErrUpgradeDeadlock, "Deadlock is caused by upgrading shared locks to exclusive");
  other.join();
  EXPECT_NE(otherInserted, 0u);
  committed += 1;
  expectAtLastCommitAndUsable();
}

TEST_F(ErrorsAsValues, MisusesAreReportedNotFatal) {
  eItem bad;
  bad.s = nullptr;
  oid_t id = 1;
  ASSERT_NE(addItem(50), 0u);
  EXPECT_NO_THROW(id = insertInto(db, bad));
  EXPECT_EQ(id, 0u);
  expectLastError(ErrInternal, "Assertion failed: str != NULL, file ");
  // The insert's transaction failed: ended by the application.
  EXPECT_TRUE(db.transactionFailed());
  EXPECT_TRUE(db.rollback());
  EXPECT_EQ(countItems(), committed) << "the transaction was rolled back";

  varnelCursor<eItem> reading(tableIn(db, &eItem::dbDescriptor), dbCursorForReading, &db);
  ASSERT_EQ(reading.select(), committed);
  EXPECT_NO_THROW(reading.update());
  expectLastError(ErrInternal, "Assertion failed: type == dbCursorForUpdate && currId != 0, file ");
  EXPECT_NO_THROW(reading.remove());
  expectLastError(ErrInternal, "Assertion failed: type == dbCursorForUpdate && removedId != 0, file ");
  varnelCursor<eItem> none(tableIn(db, &eItem::dbDescriptor), dbCursorForReading, &db);
  EXPECT_NO_THROW(none.get());
  expectLastError(ErrInternal, "Assertion failed: currId != 0, file ");
  expectAtLastCommitAndUsable();
}

TEST(ErrorsAsValuesOpen, MisusedOpenAndCloseAreReportedNotFatal) {
  TempDir dir;
  varnelDatabase db;
  const std::string name = "errvalopen" + std::to_string(getpid());
  EXPECT_NO_THROW(db.close());
  EXPECT_EQ(db.lastErrorMessage().rfind("Assertion failed: opened, file ", 0), 0u) << db.lastErrorMessage();
  ASSERT_TRUE(db.open(name.c_str(), dir.path("o.mem").c_str()));
  EXPECT_FALSE(db.open(name.c_str(), dir.path("o.mem").c_str()));
  EXPECT_EQ(db.lastError(), ErrInternal);
  EXPECT_TRUE(db.isOpen()) << "the open database is left as it was";
  db.close();
}

}  // namespace
}  // namespace varnel::test
