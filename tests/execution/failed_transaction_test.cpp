// A transaction that met a failure stays failed until the application ends
// it: every later operation of the thread is refused and changes nothing,
// commit writes nothing and returns false, rollback ends it, and the next
// transaction works. Nothing after the failure may be committed as if the
// batch had succeeded.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/returning_database.h"
#include "common/test_util.h"
#include "execution/records.h"
#include "platform/fault_hooks.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/query.h"
#include "varnel/short_names.h"

namespace varnel::test {

ReturningDatabase& failedTransactionDatabase() {
  static ReturningDatabase database;
  return database;
}

struct ftNote {
  int32_t n = 0;
  const char* text = "";
  TYPE_DESCRIPTOR(KEY(n, IndexHash | IndexTree), FIELD(text));
};

}  // namespace varnel::test

REGISTER_IN(varnel::test::ftNote, &varnel::test::failedTransactionDatabase());

namespace varnel::test {
namespace {

const std::string filler(2000, 'x');
const std::string longer(6000, 'y');

std::string objectName(const char* base) { return std::string(base) + std::to_string(getpid()); }

bool insertNote(int32_t n) {
  ftNote note;
  note.n = n;
  note.text = filler.c_str();
  return insertRecord(engineOf(failedTransactionDatabase()), &ftNote::dbDescriptor, &note) != 0;
}

const char* failingPoint = nullptr;
int failAtPoint(const char* point) { return std::strcmp(point, failingPoint) == 0 ? ENOSPC : 0; }
int failFlush(const char* point) { return std::strcmp(point, "commit.flush-data") == 0 ? EIO : 0; }

enum class Failure { noSpace, sizeLimit, flushError, damage };
enum class Operation { select, insert, update, remove, commit };

const char* nameOf(Failure f) {
  switch (f) {
    case Failure::noSpace: return "no space when growing";
    case Failure::sizeLimit: return "the size limit";
    case Failure::flushError: return "an I/O error at flush";
    case Failure::damage: return "damage met while reading";
  }
  return "";
}

const char* nameOf(Operation o) {
  switch (o) {
    case Operation::select: return "select";
    case Operation::insert: return "insert";
    case Operation::update: return "update";
    case Operation::remove: return "remove";
    case Operation::commit: return "commit";
  }
  return "";
}

class FailedTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
    name = objectName("ftx");
    path = dir.path("ftx.mem");
  }
  void TearDown() override {
    disarm();
    if (db.isOpen()) {
      db.rollback();
      db.close();
    }
    db.kinds.clear();
  }

  void open() {
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    db.kinds.clear();
  }
  void disarm() {
    testing::setFaultHook(nullptr);
    testing::setSizeLimit(0);
  }
  uint32_t count() {
    varnelCursor<ftNote> c(dbCursorForReading, &db);
    const uint32_t n = c.select();
    EXPECT_TRUE(db.commit());
    return n;
  }
  // Commits notes until not even one more fits (the growth failing).
  uint32_t fill() {
    int32_t n = 0;
    for (int32_t batch : {100, 10, 1}) {
      for (;;) {
        bool ok = true;
        for (int32_t i = 0; i < batch && ok; i++) ok = insertNote(n + i);
        if (ok && db.commit()) {
          n += batch;
          continue;
        }
        db.rollback();
        break;
      }
    }
    db.kinds.clear();
    return static_cast<uint32_t>(n);
  }
  // The size field of a record's header, made to claim more than the file.
  void damage(oid_t id) {
    dbRecordHeader* h = reinterpret_cast<dbRecordHeader*>(engineOf(db).getImageBase() + engineOf(db).committedEntry(id));
    savedSize = h->size;
    h->size = 0x7FFFFFF0;
    damaged = h;
  }
  void repair() {
    if (damaged != nullptr) damaged->size = savedSize;
    damaged = nullptr;
  }

  ReturningDatabase& db = failedTransactionDatabase();
  TempDir dir;
  std::string name;
  std::string path;
  dbRecordHeader* damaged = nullptr;
  uint32_t savedSize = 0;
};

// Each operation that fails for each reason it can fail: the call fails,
// later calls of the same transaction are refused and change nothing,
// commit returns false, rollback ends the next failed one, and the next
// transaction works; the file holds the last commit.
TEST_F(FailedTransaction, EveryLaterCallIsRefusedUntilTheTransactionEnds) {
  struct Case {
    Operation op;
    Failure failure;
  } cases[] = {
      {Operation::select, Failure::damage},     {Operation::insert, Failure::noSpace},
      {Operation::insert, Failure::sizeLimit},  {Operation::insert, Failure::damage},
      {Operation::update, Failure::noSpace},    {Operation::update, Failure::sizeLimit},
      {Operation::update, Failure::damage},     {Operation::remove, Failure::noSpace},
      {Operation::remove, Failure::sizeLimit},  {Operation::remove, Failure::damage},
      {Operation::commit, Failure::flushError},
  };
  for (const Case& c : cases) {
    for (bool endByCommit : {true, false}) {
      SCOPED_TRACE(std::string(nameOf(c.op)) + " x " + nameOf(c.failure) + (endByCommit ? ", commit" : ", rollback"));
      std::remove(path.c_str());
      open();
      uint32_t committed = 0;
      // Growth failing from the start: the notes fill the file.
      if (c.failure == Failure::noSpace) {
        failingPoint = "file.grow";
        testing::setFaultHook(failAtPoint);
      }
      if (c.failure == Failure::sizeLimit) testing::setSizeLimit(engineOf(db).getHeader()->size);
      if (c.failure == Failure::noSpace || c.failure == Failure::sizeLimit) {
        committed = fill();
        ASSERT_GT(committed, 100u);
      } else {
        for (int32_t i = 0; i < 20; i++) ASSERT_TRUE(insertNote(i));
        ASSERT_TRUE(db.commit());
        committed = 20;
      }
      const oid_t last = [&] {
        varnelCursor<ftNote> all(dbCursorForReading, &db);
        all.select();
        all.last();
        const oid_t id = all.getOid();
        db.commit();
        return id;
      }();
      db.kinds.clear();

      // The failing call.
      varnelCursor<ftNote> cursor(dbCursorForUpdate, &db);
      bool failed = false;
      switch (c.op) {
        case Operation::select: {
          damage(last);
          dbQuery q;
          q = "text = 'none'";
          failed = cursor.select(q) == 0;
          break;
        }
        case Operation::insert:
          if (c.failure == Failure::damage) damage(last);
          failed = !insertNote(100000);
          break;
        case Operation::update:
        case Operation::remove:
          ASSERT_NE(cursor.select(), 0u);
          ASSERT_NE(cursor.last(), nullptr);
          if (c.failure == Failure::damage) damage(last);
          if (c.op == Operation::update) {
            cursor->text = longer.c_str();
            cursor.update();
          } else {
            // Each removal copies the row before it: on a full file the
            // copies soon find no room.
            do cursor.remove();
            while (!db.transactionFailed() && cursor.getOid() != 0);
          }
          failed = db.transactionFailed();
          break;
        case Operation::commit:
          ASSERT_TRUE(insertNote(100000));
          testing::setFaultHook(failFlush);
          failed = !db.commit();
          break;
      }
      disarm();
      repair();
      EXPECT_TRUE(failed);
      ASSERT_FALSE(db.kinds.empty());
      EXPECT_NE(db.kinds[0], ErrTransactionFailed);
      const std::string first = db.lastErrorMessage();
      EXPECT_FALSE(first.empty());

      if (c.op == Operation::commit) {
        // A commit that fails ends its transaction: nothing is left to refuse.
        EXPECT_FALSE(db.transactionFailed());
      } else {
        ASSERT_TRUE(db.transactionFailed());
        // Every later call is refused at once, naming the first failure,
        // though nothing would make it fail now.
        const int refusedBefore = db.count(ErrTransactionFailed);
        varnelCursor<ftNote> reader(dbCursorForReading, &db);
        EXPECT_EQ(reader.select(), 0u);
        EXPECT_EQ(db.lastError(), ErrTransactionFailed);
        EXPECT_NE(db.lastErrorMessage().find(first), std::string::npos) << db.lastErrorMessage();
        EXPECT_FALSE(insertNote(200000));
        varnelCursor<ftNote> writer(dbCursorForUpdate, &db);
        EXPECT_EQ(writer.select(), 0u);
        EXPECT_EQ(db.count(ErrTransactionFailed), refusedBefore + 3);
        EXPECT_TRUE(db.transactionFailed());
        if (endByCommit) {
          EXPECT_FALSE(db.commit());
          EXPECT_EQ(db.lastError(), ErrTransactionFailed);
        } else {
          EXPECT_TRUE(db.rollback());
        }
        EXPECT_FALSE(db.transactionFailed());
      }
      // The file holds the last commit, and the next transaction works.
      EXPECT_EQ(count(), committed);
      ASSERT_TRUE(insertNote(300000));
      ASSERT_TRUE(db.commit());
      EXPECT_EQ(count(), committed + 1);
      db.close();
      open();
      EXPECT_EQ(count(), committed + 1);
      db.close();
    }
  }
}

// Closing commits the thread's transaction: a failed one must not have its
// tail committed then.
TEST_F(FailedTransaction, CloseCommitsNothingOfAFailedTransaction) {
  open();
  for (int32_t i = 0; i < 20; i++) ASSERT_TRUE(insertNote(i));
  ASSERT_TRUE(db.commit());
  for (int32_t i = 20; i < 40; i++) ASSERT_TRUE(insertNote(i));
  testing::setSizeLimit(engineOf(db).getHeader()->size);
  int32_t n = 40;
  while (insertNote(n)) n++;  // fails once the file is full
  disarm();
  EXPECT_FALSE(insertNote(n + 1));  // refused, not begun afresh
  db.close();
  open();
  EXPECT_EQ(count(), 20u);
}

// One thread's failure leaves another's transaction and last error alone.
TEST_F(FailedTransaction, AFailureBelongsToItsThread) {
  open();
  for (int32_t i = 0; i < 20; i++) ASSERT_TRUE(insertNote(i));
  ASSERT_TRUE(db.commit());
  db.clearLastError();

  // The other thread reads, in a transaction of its own, around this
  // thread's failure.
  std::atomic<int> step{0};
  int otherRows = -1, otherRowsAfter = -1, otherError = -1;
  bool otherFailed = true, otherCommitted = false;
  std::thread other([&] {
    db.attachThread();
    {
      varnelCursor<ftNote> c(dbCursorForReading, &db);
      otherRows = static_cast<int>(c.select());
      step = 1;
      while (step != 2) std::this_thread::yield();
      int n = 0;
      if (c.first() != nullptr) {
        do n++;
        while (c.next() != nullptr);
      }
      otherRowsAfter = n;
      otherFailed = db.transactionFailed();
      otherError = db.lastError();
      otherCommitted = db.commit();
    }
    db.detachThread();
  });
  while (step != 1) std::this_thread::yield();
  dbRecordHeader* h = nullptr;
  {
    varnelCursor<ftNote> all(dbCursorForReading, &db);
    ASSERT_EQ(all.select(), 20u);
    all.last();
    h = reinterpret_cast<dbRecordHeader*>(engineOf(db).getImageBase() + engineOf(db).committedEntry(all.getOid()));
  }
  const uint32_t size = h->size;
  h->size = 0x7FFFFFF0;
  varnelCursor<ftNote> scan(dbCursorForReading, &db);
  dbQuery q;
  q = "text = 'none'";
  EXPECT_EQ(scan.select(q), 0u);
  h->size = size;
  EXPECT_TRUE(db.transactionFailed());
  EXPECT_EQ(db.lastError(), ErrDatabaseDamaged);
  step = 2;
  other.join();
  EXPECT_EQ(otherRows, 20);
  EXPECT_EQ(otherRowsAfter, 20);
  EXPECT_FALSE(otherFailed);
  EXPECT_EQ(otherError, dbNoError);
  EXPECT_TRUE(otherCommitted);
  // This thread's mark and error are its own still.
  EXPECT_TRUE(db.transactionFailed());
  EXPECT_EQ(db.lastError(), ErrDatabaseDamaged);
  EXPECT_TRUE(db.rollback());
  EXPECT_EQ(count(), 20u);
}

// Growth past the size limit is a full database, said so at the first
// insert that needs it, never damage.
TEST_F(FailedTransaction, AFullDatabaseSaysWhichLimitItMet) {
  open();
  testing::setSizeLimit(engineOf(db).getHeader()->size);
  int32_t n = 0;
  while (insertNote(n)) n++;
  ASSERT_GT(n, 100);
  EXPECT_EQ(db.count(ErrDatabaseDamaged), 0);
  ASSERT_EQ(db.kinds.size(), 1u);
  EXPECT_EQ(db.kinds[0], ErrNoSpace);
  EXPECT_EQ(db.lastError(), ErrNoSpace);
  EXPECT_NE(db.lastErrorMessage().find(": the file could not grow to "), std::string::npos) << db.lastErrorMessage();
  EXPECT_TRUE(db.lastErrorMessage().ends_with(" bytes: its size limit is 1 MiB"))
      << db.lastErrorMessage();
  EXPECT_EQ(db.lastErrorMessage().rfind("Not enough memory: failed to allocate ", 0), 0u) << db.lastErrorMessage();
  EXPECT_TRUE(db.rollback());
  disarm();
}

}  // namespace
}  // namespace varnel::test
