// The database lock across processes and threads: exclusion, writer
// priority, upgrades, growth of the file by another process, and many
// processes and threads changing one database at once.
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/counter_fixture.h"
#include "storage/multi_process_support.h"
#include "platform/system.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::Child;
using test::MonitorView;
using test::waitUntil;

class LockTest : public test::CounterDatabaseTest {
 protected:
  LockTest() : CounterDatabaseTest("locks") {}
};

// ---- across processes ----

TEST_F(LockTest, WriterInOneProcessHoldsOffReadersOfOthersThatThenShareTheLock) {
  Child w(actor()), r1(actor()), r2(actor());
  ASSERT_TRUE(w.says('O') && r1.says('O') && r2.says('O'));
  MonitorView monitor(name, path);
  ASSERT_TRUE(monitor.valid());

  w.tell('x');
  ASSERT_TRUE(w.says('X'));
  w.tell('i');
  ASSERT_TRUE(w.says('I'));
  r1.tell('s');
  r2.tell('s');
  EXPECT_TRUE(r1.quietFor(500)) << "a reader got in while a writer held the lock";
  EXPECT_TRUE(r2.quietFor(10));
  EXPECT_EQ(monitor->nQueuedReaders, 2);

  w.tell('c');
  ASSERT_TRUE(w.says('C'));
  // Both are in before either leaves: the shared lock is held twice.
  ASSERT_TRUE(r1.says('S'));
  ASSERT_TRUE(r2.says('S'));
  EXPECT_EQ(monitor->nReadLocks, 2);
  r1.tell('v');
  r2.tell('v');
  EXPECT_TRUE(r1.says('2')) << "the reader does not see the committed change";
  EXPECT_TRUE(r2.says('2'));

  // Readers hold off a writer until the last of them leaves.
  w.tell('x');
  EXPECT_TRUE(w.quietFor(500)) << "a writer got in while readers held the lock";
  r1.tell('c');
  ASSERT_TRUE(r1.says('C'));
  EXPECT_TRUE(w.quietFor(300)) << "a writer got in while a reader held the lock";
  r2.tell('c');
  ASSERT_TRUE(r2.says('C'));
  ASSERT_TRUE(w.says('X'));
  w.tell('i');
  w.tell('c');
  EXPECT_TRUE(w.says('I') && w.says('C'));

  for (Child* c : {&w, &r1, &r2}) c->tell('q');
  for (Child* c : {&w, &r1, &r2}) EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(finalCounter(), 3u);
}

TEST_F(LockTest, WaitingWriterHoldsOffNewReaders) {
  Child r1(actor()), w(actor()), r2(actor());
  ASSERT_TRUE(r1.says('O') && w.says('O') && r2.says('O'));
  MonitorView monitor(name, path);
  ASSERT_TRUE(monitor.valid());

  r1.tell('s');
  ASSERT_TRUE(r1.says('S'));
  w.tell('x');
  ASSERT_TRUE(waitUntil([&] { return monitor->nQueuedWriters == 1; }));
  r2.tell('s');
  EXPECT_TRUE(r2.quietFor(500)) << "a new reader overtook a waiting writer";
  EXPECT_TRUE(w.quietFor(10));

  r1.tell('c');
  ASSERT_TRUE(r1.says('C'));
  ASSERT_TRUE(w.says('X'));
  EXPECT_TRUE(r2.quietFor(300));
  w.tell('i');
  w.tell('c');
  ASSERT_TRUE(w.says('I') && w.says('C'));
  ASSERT_TRUE(r2.says('S'));
  r2.tell('v');
  EXPECT_TRUE(r2.says('2'));
  r2.tell('c');
  ASSERT_TRUE(r2.says('C'));

  for (Child* c : {&r1, &w, &r2}) c->tell('q');
  for (Child* c : {&r1, &w, &r2}) EXPECT_EQ(c->finish(), 0);
}

TEST_F(LockTest, ReleasedWriterHandsTheLockToAQueuedWriterBeforeQueuedReaders) {
  Child w1(actor()), w2(actor()), r1(actor()), r2(actor());
  for (Child* c : {&w1, &w2, &r1, &r2}) ASSERT_TRUE(c->says('O'));
  MonitorView monitor(name, path);
  ASSERT_TRUE(monitor.valid());

  w1.tell('x');
  ASSERT_TRUE(w1.says('X'));
  r1.tell('s');
  w2.tell('x');
  r2.tell('s');
  ASSERT_TRUE(waitUntil([&] { return monitor->nQueuedWriters == 1 && monitor->nQueuedReaders == 2; }));

  // Rolled back: a plain release.
  w1.tell('i');
  w1.tell('r');
  ASSERT_TRUE(w1.says('I') && w1.says('R'));
  ASSERT_TRUE(w2.says('X')) << "the queued writer was not served first";
  EXPECT_TRUE(r1.quietFor(300));
  EXPECT_TRUE(r2.quietFor(10));
  w2.tell('c');  // nothing changed: also a plain release
  ASSERT_TRUE(w2.says('C'));
  // Both readers are admitted together.
  ASSERT_TRUE(r1.says('S'));
  ASSERT_TRUE(r2.says('S'));
  EXPECT_EQ(monitor->nReadLocks, 2);
  r1.tell('v');
  EXPECT_TRUE(r1.says('1')) << "the rolled back change is visible";
  r1.tell('c');
  r2.tell('c');
  EXPECT_TRUE(r1.says('C') && r2.says('C'));

  for (Child* c : {&w1, &w2, &r1, &r2}) c->tell('q');
  for (Child* c : {&w1, &w2, &r1, &r2}) EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(finalCounter(), 1u);
}

// A commit lets the queued readers in as soon as the new state is complete,
// while it is still being written; a queued writer waits for them.
TEST_F(LockTest, CommitLetsQueuedReadersInBeforeAQueuedWriter) {
  Child w1(actor()), w2(actor()), r1(actor()), r2(actor());
  for (Child* c : {&w1, &w2, &r1, &r2}) ASSERT_TRUE(c->says('O'));
  MonitorView monitor(name, path);
  ASSERT_TRUE(monitor.valid());

  w1.tell('x');
  ASSERT_TRUE(w1.says('X'));
  w2.tell('x');
  r1.tell('s');
  r2.tell('s');
  ASSERT_TRUE(waitUntil([&] { return monitor->nQueuedWriters == 1 && monitor->nQueuedReaders == 2; }));

  w1.tell('i');
  w1.tell('c');
  ASSERT_TRUE(w1.says('I') && w1.says('C'));
  ASSERT_TRUE(r1.says('S'));
  ASSERT_TRUE(r2.says('S'));
  r1.tell('v');
  r2.tell('v');
  EXPECT_TRUE(r1.says('2') && r2.says('2'));
  EXPECT_TRUE(w2.quietFor(300));
  r1.tell('c');
  r2.tell('c');
  EXPECT_TRUE(r1.says('C') && r2.says('C'));
  ASSERT_TRUE(w2.says('X'));
  w2.tell('i');
  w2.tell('c');
  EXPECT_TRUE(w2.says('I') && w2.says('C'));

  for (Child* c : {&w1, &w2, &r1, &r2}) c->tell('q');
  for (Child* c : {&w1, &w2, &r1, &r2}) EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(finalCounter(), 3u);
}

TEST_F(LockTest, ProcessesUpgradeSharedToExclusiveWhenTheOtherReaderLeaves) {
  Child a(actor()), b(actor());
  ASSERT_TRUE(a.says('O') && b.says('O'));
  a.tell('s');
  b.tell('s');
  ASSERT_TRUE(a.says('S') && b.says('S'));
  a.tell('x');
  EXPECT_TRUE(a.quietFor(500)) << "upgraded while another reader held the lock";
  b.tell('c');
  ASSERT_TRUE(b.says('C'));
  ASSERT_TRUE(a.says('X'));
  a.tell('i');
  a.tell('c');
  EXPECT_TRUE(a.says('I') && a.says('C'));
  a.tell('q');
  b.tell('q');
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(finalCounter(), 2u);
}

// ---- threads of one process ----

// Each thread is a lock owner of its own, exactly like a process.
TEST_F(LockTest, ThreadsOfOneProcessExcludeEachOtherLikeProcesses) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  std::atomic<int> inside{0}, maxInside{0};
  std::atomic<bool> readerDone{false};
  std::atomic<uint64_t> seen{0};

  engineOf(db).enterTransaction(true);
  test::setCounterValue(db, counter, 2);
  std::thread reader([&] {
    db.attachThread();
    engineOf(db).enterTransaction(false);
    seen = test::counterValue(db, counter);
    readerDone = true;
    db.commit();
    db.detachThread();
  });
  test::sleepMs(400);
  EXPECT_FALSE(readerDone) << "a reader thread got in while another thread held the exclusive lock";
  db.commit();
  reader.join();
  EXPECT_EQ(seen, 2u);

  // Readers in several threads hold the lock at the same time.
  auto sharedReader = [&] {
    db.attachThread();
    engineOf(db).enterTransaction(false);
    int now = ++inside;
    int prev = maxInside;
    while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
    }
    waitUntil([&] { return maxInside >= 3; }, 5000);
    --inside;
    db.commit();
    db.detachThread();
  };
  std::thread t1(sharedReader), t2(sharedReader), t3(sharedReader);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(maxInside, 3);
  db.close();
}

TEST_F(LockTest, ThreadsUpgradeWhenTheOtherReaderLeaves) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  const dbLockMonitor* monitor = engineOf(db).getMonitor();
  std::atomic<bool> upgraded{false};

  engineOf(db).enterTransaction(false);
  std::thread upgrader([&] {
    db.attachThread();
    engineOf(db).enterTransaction(false);
    engineOf(db).enterTransaction(true);
    upgraded = true;
    test::setCounterValue(db, counter, test::counterValue(db, counter) + 10);
    db.commit();
    db.detachThread();
  });
  ASSERT_TRUE(waitUntil([&] { return monitor->waitForUpgrade == 1; }));
  test::sleepMs(300);
  EXPECT_FALSE(upgraded) << "upgraded while another thread held the shared lock";
  db.commit();
  upgrader.join();
  EXPECT_TRUE(upgraded);
  EXPECT_EQ(test::readCounter(db, counter), 11u);
  EXPECT_EQ(monitor->nWriters, 0);
  EXPECT_EQ(monitor->nReadLocks, 0);
  EXPECT_EQ(monitor->nQueuedWriters, 0);
  db.close();
}

TEST_F(LockTest, TwoReadersUpgradingAtOnceIsAReportedDeadlock) {
  std::string errPath = dir.path("deadlock.err");
  Child child(
      [&](Child::Link&) {
        varnelDatabase db;
        if (!db.open(name.c_str(), path.c_str())) return 10;
        engineOf(db).enterTransaction(false);
        std::thread first([&] {
          db.attachThread();
          engineOf(db).enterTransaction(false);
          engineOf(db).enterTransaction(true);  // waits for the main thread to leave
        });
        waitUntil([&] { return engineOf(db).getMonitor()->waitForUpgrade == 1; });
        // Would wait for the first one: reported, and our shared lock is
        // given up so that the first one goes on.
        if (engineOf(db).enterTransaction(true)) return 20;
        if (db.lastError() != ErrUpgradeDeadlock) return 21;
        if (engineOf(db).threadContext()->sharedAccess != 0) return 22;
        first.join();
        return 0;
      },
      errPath);
  EXPECT_EQ(child.finish(), 0);
  std::vector<char> err = test::readFile(errPath);
  EXPECT_EQ(std::string(err.begin(), err.end()), "Deadlock is caused by upgrading shared locks to exclusive");
}

TEST_F(LockTest, ExclusiveHolderAskingForTheSharedLockKeepsTheExclusiveOne) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  const dbLockMonitor* monitor = engineOf(db).getMonitor();
  std::atomic<bool> readerIn{false};

  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  ASSERT_TRUE(engineOf(db).enterTransaction(false));
  EXPECT_EQ(engineOf(db).threadContext()->writeAccess, 1);
  EXPECT_EQ(engineOf(db).threadContext()->sharedAccess, 0);
  EXPECT_EQ(monitor->nWriters, 1);
  EXPECT_EQ(monitor->nReadLocks, 0);
  std::thread reader([&] {
    db.attachThread();
    engineOf(db).enterTransaction(false);
    readerIn = true;
    db.commit();
    db.detachThread();
  });
  test::sleepMs(300);
  EXPECT_FALSE(readerIn);
  test::setCounterValue(db, counter, 5);  // still allowed to change
  db.commit();
  reader.join();
  EXPECT_EQ(test::readCounter(db, counter), 5u);
  db.close();
}

// Re-entering a held lock takes a short way; it must still notice a write
// lock that was taken over, for either kind of request.
TEST_F(LockTest, ReenteringAWriteLockThatWasTakenOverReportsItsLoss) {
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    auto* monitor = const_cast<dbLockMonitor*>(engineOf(db).getMonitor());
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    ASSERT_TRUE(engineOf(db).enterTransaction(exclusive));
    // As if another client had taken the lock over.
    const uint64_t ours = monitor->writerThreadId;
    monitor->writerThreadId = ours + 1;
    if (exclusive) {
      EXPECT_FALSE(engineOf(db).enterTransaction(true));
      EXPECT_EQ(db.lastError(), ErrLockLost);
      EXPECT_EQ(engineOf(db).threadContext()->writeAccess, 0);
      EXPECT_EQ(monitor->nWriters, 0);
    } else {
      // A read keeps the lock it holds; the loss is found at the commit.
      EXPECT_TRUE(engineOf(db).enterTransaction(false));
      EXPECT_FALSE(db.commit());
      EXPECT_EQ(db.lastError(), ErrLockLost);
      EXPECT_EQ(monitor->nWriters, 0);
    }
    db.rollback();
    db.close();
  }
}

// A reader let in during another thread's commit may re-enter its lock after
// that commit has ended and the roots have moved on: it still reads the
// committed state, not a stale or half-copied table.
TEST_F(LockTest, ReaderLetInDuringACommitReadsTheCommittedStateAfterItEnds) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  for (uint32_t round = 1; round <= 20; round++) {
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    test::setCounterValue(db, counter, round);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> seen{0};
    std::thread reader([&] {
      db.attachThread();
      while (engineOf(db).getMonitor()->commitActive == 0 && !stop) std::this_thread::yield();
      engineOf(db).enterTransaction(false);
      // Re-entries while and after the writer finishes its commit.
      for (int i = 0; i < 2000; i++) {
        engineOf(db).enterTransaction(false);
        const auto v = static_cast<uint32_t>(test::counterValue(db, counter));
        if (v != round) {
          seen = v;
          break;
        }
        seen = v;
      }
      db.commit();
      db.detachThread();
    });
    db.commit();
    stop = true;
    reader.join();
    EXPECT_EQ(seen, round);
  }
  db.close();
}

TEST_F(LockTest, ExclusiveLockOnAReadOnlyDatabaseIsAPreconditionViolation) {
  std::string errPath = dir.path("readonly.err");
  Child child(
      [&](Child::Link&) {
        varnelDatabase db(dbReadOnly);
        if (!db.open(name.c_str(), path.c_str())) return 10;
        if (test::readCounter(db, counter) != 1) return 11;
        if (engineOf(db).enterTransaction(true)) return 20;
        if (db.lastError() != ErrInternal) return 21;
        if (test::readCounter(db, counter) != 1) return 22;  // still readable
        return 0;
      },
      errPath);
  EXPECT_EQ(child.finish(), 0);
  std::vector<char> err = test::readFile(errPath);
  EXPECT_NE(std::string(err.begin(), err.end()).find("Assertion failed: accessType != dbReadOnly"), std::string::npos)
      << std::string(err.begin(), err.end());
}

// ---- a file grown by another process ----

TEST_F(LockTest, FileGrownByOneProcessIsFollowedByAnotherAtItsNextLock) {
  constexpr uint32_t bigSize = 2u << 20;  // three of these outgrow the 1 MB file
  struct Shared {
    oid_t grownBy[2][3];
  };
  test::SharedBlock<Shared> shared;
  const std::string n = name, p = path;
  auto grower = [&, n, p](int who) {
    return [&, who, n, p](Child::Link& link) {
      varnelDatabase db;
      if (!db.open(n.c_str(), p.c_str())) return 10;
      if (test::readCounter(db, counter) != 1) return 11;  // maps the file as it is now
      link.say('O');
      link.await('g');
      engineOf(db).enterTransaction(true);
      for (int k = 0; k < 3; k++) shared->grownBy[who][k] = test::newPatternRecord(db, bigSize, 100 * who + k);
      db.commit();
      link.say('D');
      link.await('v');
      // Both processes' records, read through this process's mapping.
      engineOf(db).enterTransaction(false);
      for (int w = 0; w < 2; w++)
        for (int k = 0; k < 3; k++)
          if (!test::hasPattern(db, shared->grownBy[w][k], bigSize, 100 * w + k)) return 20 + w;
      db.commit();
      db.close();
      return 0;
    };
  };
  Child a(grower(0)), b(grower(1));
  ASSERT_TRUE(a.says('O') && b.says('O'));
  a.tell('g');
  ASSERT_TRUE(a.says('D'));
  b.tell('g');  // b's mapping is of the old size: it must follow before allocating
  ASSERT_TRUE(b.says('D'));
  a.tell('v');
  b.tell('v');
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);

  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  engineOf(db).enterTransaction(false);
  EXPECT_GE(engineOf(db).getHeader()->size, 6 * bigSize);
  EXPECT_EQ(test::readFile(path).size(), engineOf(db).getHeader()->size);
  for (int w = 0; w < 2; w++)
    for (int k = 0; k < 3; k++) EXPECT_TRUE(test::hasPattern(db, shared->grownBy[w][k], bigSize, 100 * w + k));
  EXPECT_EQ(test::checkConsistency(db), "");
  db.commit();
  db.close();
}

// ---- many owners at once ----

TEST_F(LockTest, ProcessesAndThreadsChangingOneDatabaseLoseNoUpdate) {
  constexpr int processes = 3, threadsEach = 2, rounds = 60;
  // One record per thread besides the shared counter.
  oid_t own[processes][threadsEach];
  {
    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    engineOf(db).enterTransaction(true);
    for (auto& row : own)
      for (oid_t& o : row) {
        o = engineOf(db).allocateRecord(test::counterRecordSize);
        uint64_t zero = 0;
        std::memcpy(engineOf(db).recordAddress(o) + sizeof(dbRecordHeader), &zero, sizeof zero);
      }
    db.commit();
    db.close();
  }
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < processes; p++) {
    children.push_back(std::make_unique<Child>([&, p](Child::Link& link) {
      varnelDatabase db;
      if (!db.open(name.c_str(), path.c_str())) return 10;
      link.say('O');
      link.await('g');
      std::atomic<int> faults{0};
      auto work = [&](int t) {
        db.attachThread();
        uint64_t last = 0;
        for (int r = 0; r < rounds; r++) {
          // A reader never sees the counter go back.
          uint64_t seen = test::readCounter(db, counter);
          if (seen < last) faults++;
          last = seen;
          engineOf(db).enterTransaction(true);
          test::setCounterValue(db, counter, test::counterValue(db, counter) + 1);
          test::setCounterValue(db, own[p][t], test::counterValue(db, own[p][t]) + 1);
          // Every few rounds a bigger transaction that also frees what it made.
          if (r % 7 == 0) {
            oid_t tmp = test::newPatternRecord(db, 5000, r);
            engineOf(db).dropRecord(tmp);
          }
          db.commit();
        }
        db.detachThread();
      };
      std::thread t0(work, 0), t1(work, 1);
      t0.join();
      t1.join();
      db.close();
      return faults == 0 ? 0 : 20;
    }));
  }
  for (auto& c : children) ASSERT_TRUE(c->says('O'));
  for (auto& c : children) c->tell('g');
  for (auto& c : children) EXPECT_EQ(c->finish(120000), 0);

  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  engineOf(db).enterTransaction(false);
  EXPECT_EQ(test::counterValue(db, counter), 1u + processes * threadsEach * rounds);
  for (auto& row : own)
    for (oid_t o : row) EXPECT_EQ(test::counterValue(db, o), static_cast<uint64_t>(rounds));
  EXPECT_EQ(test::checkConsistency(db), "");
  db.commit();
  db.close();
}

// Processes opening and closing all the time must always meet on one set
// of shared objects: two first openers at once would each initialise their
// own lock and updates would get lost. Once the last one has closed, no
// named object of the database is left.
TEST_F(LockTest, ProcessesOpeningAndClosingAtOnceShareOneLockAndLeaveNothingBehind) {
  constexpr int processes = 4, rounds = 25;
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < processes; p++) {
    children.push_back(std::make_unique<Child>([&](Child::Link& link) {
      link.await('g');
      for (int r = 0; r < rounds; r++) {
        varnelDatabase db;
        if (!db.open(name.c_str(), path.c_str())) return 10;
        test::addToCounter(db, counter, 1);
        db.close();
      }
      return 0;
    }));
  }
  for (auto& c : children) c->tell('g');
  for (auto& c : children) EXPECT_EQ(c->finish(120000), 0);
  EXPECT_EQ(finalCounter(), 1u + processes * rounds);

  const std::string prefix = sharedObjectPrefix(name, path);
  for (const char* suffix : {"in", "dm", "ws", "rs", "us", "bce", "dce", "cs"}) {
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + prefix + "." + suffix)) << suffix << " is left behind";
  }
}

}  // namespace
}  // namespace varnel
