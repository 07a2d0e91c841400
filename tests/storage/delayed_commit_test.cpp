// Delayed commit: the committing thread keeps its lock and the commit is
// written after the delay, at once when someone else waits for the lock, and
// at the latest by close. What "written" means is checked in the file itself
// (pread): its header names the new root and that root holds the new data.
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/counter_fixture.h"
#include "storage/multi_process_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::Child;
using test::Clock;
using test::secondsSince;

class DelayedCommit : public test::CounterDatabaseTest {
 protected:
  DelayedCommit() : CounterDatabaseTest("delayed") {}
  uint64_t inFile() const { return test::committedValueInFile(path, counter); }
  // Seconds until the file holds `value` as committed, or -1 after `limit`.
  double secondsUntilWritten(uint64_t value, Clock::time_point from, double limit = 20) const {
    while (inFile() != value) {
      if (secondsSince(from) > limit) return -1;
      test::sleepMs(10);
    }
    return secondsSince(from);
  }
};

TEST_F(DelayedCommit, CommitReachesTheFileAfterTheDelay) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str(), dbWaitForever, 2));
  engineOf(db).enterTransaction(true);
  test::setCounterValue(db, counter, 2);
  Clock::time_point committed = Clock::now();
  db.commit();
  // The thread keeps the lock while the commit waits.
  EXPECT_TRUE(engineOf(db).threadContext()->commitPending);
  EXPECT_EQ(engineOf(db).getMonitor()->nWriters, 1);
  double after = secondsUntilWritten(2, committed);
  EXPECT_GE(after, 1.0) << "written before the delay";
  EXPECT_GT(after, 0) << "never written";
  EXPECT_LE(after, 10.0);
  EXPECT_TRUE(test::waitUntil([&] { return !engineOf(db).threadContext()->commitPending; }));
  EXPECT_EQ(engineOf(db).getMonitor()->nWriters, 0);
  EXPECT_EQ(test::readCounter(db, counter), 2u);
  db.close();
}

// The waiter gets the lock as soon as the commit has let readers in, and the
// commit is in the file shortly after.
TEST_F(DelayedCommit, AnotherThreadWaitingForTheLockHasThePendingCommitWrittenAtOnce) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str(), dbWaitForever, 60));
  engineOf(db).enterTransaction(true);
  test::setCounterValue(db, counter, 2);
  db.commit();
  Clock::time_point asked = Clock::now();
  std::atomic<uint64_t> seen{0};
  std::thread reader([&] {
    db.attachThread();
    engineOf(db).enterTransaction(false);
    seen = test::counterValue(db, counter);
    db.commit();
    db.detachThread();
  });
  reader.join();
  EXPECT_EQ(seen, 2u);
  double written = secondsUntilWritten(2, asked);
  EXPECT_GT(written, 0) << "never written";
  EXPECT_LE(written, 20.0);
  db.close();
}

TEST_F(DelayedCommit, AProcessWaitingForTheLockHasAnotherProcesssPendingCommitWrittenAtOnce) {
  Child deferrer([&](Child::Link& link) {
    varnelDatabase db;
    if (!db.open(name.c_str(), path.c_str(), dbWaitForever, 60)) return 10;
    engineOf(db).enterTransaction(true);
    test::setCounterValue(db, counter, 2);
    db.commit();
    link.say('C');
    link.await('q');
    db.close();
    return 0;
  });
  ASSERT_TRUE(deferrer.says('C'));
  test::sleepMs(300);
  EXPECT_EQ(inFile(), 1u);
  Clock::time_point asked = Clock::now();
  // Its open already waits for the lock.
  Child other(test::lockActor(name, path, counter, dbWaitForever, 60));
  ASSERT_TRUE(other.says('O', 30000));
  EXPECT_LE(secondsSince(asked), 20.0);
  EXPECT_EQ(inFile(), 2u);
  other.tell('s');
  other.tell('v');
  EXPECT_TRUE(other.says('S') && other.says('2'));
  other.tell('c');
  other.tell('q');
  deferrer.tell('q');
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(deferrer.finish(), 0);
}

// New work before the pending commit was written continues the same
// transaction, and its commit waits only what was left of the delay.
TEST_F(DelayedCommit, NewWorkWithinTheDelayIsWrittenWhenTheFirstCommitWouldHaveBeen) {
  constexpr int delay = 6;
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str(), dbWaitForever, delay));
  engineOf(db).enterTransaction(true);
  test::setCounterValue(db, counter, 2);
  Clock::time_point first = Clock::now();
  db.commit();
  // Nothing is written while the delay runs.
  while (secondsSince(first) < delay / 2.0) {
    ASSERT_EQ(inFile(), 1u) << "written after " << secondsSince(first) << " s";
    test::sleepMs(20);
  }
  engineOf(db).enterTransaction(true);
  EXPECT_FALSE(engineOf(db).threadContext()->commitPending);
  EXPECT_EQ(test::counterValue(db, counter), 2u);
  test::setCounterValue(db, counter, 3);
  Clock::time_point second = Clock::now();
  db.commit();
  double written = secondsUntilWritten(3, second);
  ASSERT_GT(written, 0) << "never written";
  EXPECT_GE(written, delay / 4.0) << "written before the rest of the delay";
  EXPECT_LE(secondsSince(first), delay + 1.5) << "the second commit waited a whole delay again";
  db.close();
}

TEST_F(DelayedCommit, CloseWritesAPendingCommitBeforeReturning) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str(), dbWaitForever, 60));
  engineOf(db).enterTransaction(true);
  test::setCounterValue(db, counter, 2);
  db.commit();
  Clock::time_point closing = Clock::now();
  db.close();
  EXPECT_LE(secondsSince(closing), 20.0);
  EXPECT_EQ(inFile(), 2u);
  EXPECT_EQ(test::readHeader(path).isDirty, 0u);
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  EXPECT_EQ(test::readCounter(db, counter), 2u);
  db.close();
}

TEST_F(DelayedCommit, ADetachedThreadsPendingCommitIsStillWritten) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str(), dbWaitForever, 1));
  std::thread worker([&] {
    db.attachThread();
    engineOf(db).enterTransaction(true);
    test::setCounterValue(db, counter, 2);
    db.detachThread();  // commits: deferred, the context lives on until written
  });
  worker.join();
  EXPECT_GT(secondsUntilWritten(2, Clock::now()), 0);
  EXPECT_EQ(test::readCounter(db, counter), 2u);
  db.close();
}

// A process killed while its commit thread waited on the event shared by
// all processes must not stall the others when they signal that event.
TEST_F(DelayedCommit, ProcessesKilledWhileTheirCommitWaitedDoNotStallTheOthers) {
  // Keeps the database open, so that nobody re-initialises the shared state.
  Child keeper(test::lockActor(name, path, counter, 1000));
  ASSERT_TRUE(keeper.says('O'));
  for (int victim = 0; victim < 2; victim++) {
    Child deferrer([&](Child::Link& link) {
      varnelDatabase db;
      // The second one takes over the first one's lock after the timeout.
      if (!db.open(name.c_str(), path.c_str(), 1000, 60)) return 10;
      // The event may still be signalled from this process's own wait for
      // the lock; a deferred commit is then written at once and the event
      // reset. Defer until one stays pending: the commit thread then waits.
      for (int attempt = 0;; attempt++) {
        if (attempt == 5) return 11;
        engineOf(db).enterTransaction(true);
        test::setCounterValue(db, counter, test::counterValue(db, counter) + 1);
        db.commit();
        test::sleepMs(300);
        if (engineOf(db).threadContext()->commitPending) break;
      }
      link.say('C');
      pause();
      return 0;
    });
    ASSERT_TRUE(deferrer.says('C')) << "victim " << victim;
    test::sleepMs(100);
    deferrer.kill();
    ASSERT_EQ(deferrer.finish(), 128 + SIGKILL);
  }

  Child survivor([&](Child::Link&) {
    varnelDatabase db;
    // Takes over the dead writer's lock after the timeout.
    if (!db.open(name.c_str(), path.c_str(), 1000, 1)) return 10;
    uint64_t start = test::readCounter(db, counter);
    for (int round = 0; round < 6; round++) {
      engineOf(db).enterTransaction(true);
      test::setCounterValue(db, counter, test::counterValue(db, counter) + 1);
      db.commit();  // deferred
      std::thread other([&] {  // waits for the lock: signals the shared event
        db.attachThread();
        engineOf(db).enterTransaction(false);
        db.commit();
        db.detachThread();
      });
      other.join();
    }
    if (test::readCounter(db, counter) != start + 6) return 12;
    db.close();
    return 0;
  });
  EXPECT_EQ(survivor.finish(40000), 0) << "-1: stalled";
  keeper.tell('q');
  EXPECT_EQ(keeper.finish(), 0);
}

// The commit thread writes on behalf of another thread; growing the file
// there may move the image, which must not need a context of its own.
TEST_F(DelayedCommit, CommitThreadMayGrowTheFileAndMoveTheImage) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str(), dbWaitForever, 1));
  engineOf(db).enterTransaction(true);
  // Outgrow the index: the commit must then allocate a new spare table...
  for (uint32_t i = 0; i < 1100; i++) test::newPatternRecord(db, 24, i);
  // ...in a file left too full for it.
  uint32_t size = engineOf(db).getHeader()->size;
  uint32_t freeBytes = 0;
  for (uint32_t pos = size - 16; pos > 0 && test::spaceIsFree(db, pos, 16); pos -= 16) freeBytes += 16;
  ASSERT_GT(freeBytes, 20000u);
  oid_t filler = test::newPatternRecord(db, freeBytes - 8192, 77);
  ASSERT_EQ(engineOf(db).getHeader()->size, size) << "the filler itself grew the file";
  // Keep the address range after the image taken so that growing moves it.
  void* fence = mmap(engineOf(db).getImageBase() + size, 64 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
  char* before = engineOf(db).getImageBase();
  db.commit();
  ASSERT_TRUE(test::waitUntil([&] { return !engineOf(db).threadContext()->commitPending; }));
  engineOf(db).enterTransaction(false);
  EXPECT_GT(engineOf(db).getHeader()->size, size);
  if (fence != MAP_FAILED) {
    EXPECT_NE(engineOf(db).getImageBase(), before);
  }
  EXPECT_TRUE(test::hasPattern(db, filler, freeBytes - 8192, 77));
  EXPECT_EQ(test::checkConsistency(db), "");
  db.commit();
  db.close();
  if (fence != MAP_FAILED) munmap(fence, 64 << 20);
}

}  // namespace
}  // namespace varnel
