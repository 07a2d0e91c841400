// Lock owners that die or dawdle: waiters killed while they wait are never
// handed the lock, holders that are only slow never lose it, and a wait that
// outlasts the lock timeout fails naming the holder.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/counter_fixture.h"
#include "storage/multi_process_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::Child;
using test::MonitorView;
using test::waitUntil;

class LockWaiters : public test::CounterDatabaseTest {
 protected:
  LockWaiters() : CounterDatabaseTest("waiters") {}
  void addRecords(varnelDatabase& db) override { scratch = test::createCounter(db, 0); }

  oid_t scratch = 0;
};

// ---- a waiter killed while it waits ----

enum class Victim { Reader, Writer, Upgrader };

struct KilledWaiterCase {
  const char* label;
  Victim victim;
  int signal;
};

class KilledWaiter : public LockWaiters, public ::testing::WithParamInterface<KilledWaiterCase> {};

// No lock timeout anywhere: nothing but the death of the waiter itself may
// free what the release handed to it.
TEST_P(KilledWaiter, IsNotHandedTheLockAndLeavesNobodyBlocked) {
  const KilledWaiterCase& tc = GetParam();
  Child holder(actor()), victim(actor()), next(actor());
  ASSERT_TRUE(holder.says('O') && victim.says('O') && next.says('O'));
  MonitorView monitor(name, path);
  ASSERT_TRUE(monitor.valid());

  if (tc.victim == Victim::Upgrader) {
    holder.tell('s');
    victim.tell('s');
    ASSERT_TRUE(holder.says('S') && victim.says('S'));
    victim.tell('x');
    ASSERT_TRUE(waitUntil([&] { return monitor->waitForUpgrade == 1; }));
  } else {
    holder.tell('x');
    ASSERT_TRUE(holder.says('X'));
    victim.tell(tc.victim == Victim::Reader ? 's' : 'x');
    ASSERT_TRUE(waitUntil([&] { return monitor->nQueuedReaders + monitor->nQueuedWriters == 1; }));
  }
  victim.kill(tc.signal);
  EXPECT_EQ(victim.finish(), 128 + tc.signal);

  // The holder lets go; the lock must not end up with the dead waiter.
  if (tc.victim != Victim::Upgrader) {
    holder.tell('i');
    ASSERT_TRUE(holder.says('I'));
  }
  holder.tell('c');
  ASSERT_TRUE(holder.says('C'));
  next.tell('x');
  ASSERT_TRUE(next.says('X', 10000)) << "a writer waits for a lock handed to a dead waiter";
  next.tell('i');
  next.tell('c');
  EXPECT_TRUE(next.says('I') && next.says('C'));
  EXPECT_EQ(monitor->nWriters, 0);
  EXPECT_EQ(monitor->nReadLocks, 0);
  EXPECT_EQ(monitor->nQueuedReaders, 0);
  EXPECT_EQ(monitor->nQueuedWriters, 0);
  EXPECT_EQ(monitor->waitForUpgrade, 0);

  for (Child* c : {&holder, &next}) c->tell('q');
  for (Child* c : {&holder, &next}) EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(finalCounter(), tc.victim == Victim::Upgrader ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Waiters, KilledWaiter,
                         ::testing::Values(KilledWaiterCase{"ReaderByKill", Victim::Reader, SIGKILL},
                                           KilledWaiterCase{"ReaderByTerm", Victim::Reader, SIGTERM},
                                           KilledWaiterCase{"WriterByKill", Victim::Writer, SIGKILL},
                                           KilledWaiterCase{"WriterByTerm", Victim::Writer, SIGTERM},
                                           KilledWaiterCase{"UpgraderByKill", Victim::Upgrader, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.label); });

// Writers and readers run transactions without a lock timeout while
// processes that come to wait for the lock are killed at random moments:
// in their wait, just as they are handed the lock, while holding it. Every
// worker finishes and no committed increment is lost.
TEST_F(LockWaiters, WaitersKilledAtRandomPointsWhileWritersAndReadersRun) {
  constexpr int workers = 3, rounds = 150, victims = 40;
  std::vector<std::unique_ptr<Child>> running;
  for (int w = 0; w < workers; w++) {
    running.push_back(std::make_unique<Child>([&, w](Child::Link& link) {
      varnelDatabase db;
      if (!db.open(name.c_str(), path.c_str())) return 10;
      link.say('O');
      link.await('g');
      uint64_t last = 0;
      for (int r = 0; r < rounds; r++) {
        uint64_t seen = test::readCounter(db, counter);
        if (seen < last) return 20;
        last = seen;
        if ((r + w) % 3 != 0) test::addToCounter(db, counter, 1);
      }
      db.close();
      return 0;
    }));
  }
  uint64_t increments = 0;
  for (int w = 0; w < workers; w++)
    for (int r = 0; r < rounds; r++) increments += (r + w) % 3 != 0;
  for (auto& c : running) ASSERT_TRUE(c->says('O'));
  for (auto& c : running) c->tell('g');

  std::mt19937 random(20261216);
  for (int v = 0; v < victims; v++) {
    const int kind = v % 3;
    Child victim([&, kind](Child::Link& link) {
      varnelDatabase db;
      if (!db.open(name.c_str(), path.c_str())) return 10;
      link.say('O');
      for (;;) {
        if (kind == 0) {
          engineOf(db).enterTransaction(false);
          db.commit();
        } else if (kind == 1) {
          engineOf(db).enterTransaction(true);
          test::setCounterValue(db, scratch, test::counterValue(db, scratch) + 1);
          db.commit();
        } else {
          engineOf(db).enterTransaction(false);
          engineOf(db).enterTransaction(true);  // an upgrade, possibly waited for
          db.rollback();
        }
      }
    });
    ASSERT_TRUE(victim.says('O'));
    test::sleepMs(static_cast<int>(random() % 30));
    victim.kill(v % 4 == 0 ? SIGTERM : SIGKILL);
    int status = victim.finish();
    EXPECT_TRUE(status == 128 + SIGKILL || status == 128 + SIGTERM) << status;
  }
  for (auto& c : running) EXPECT_EQ(c->finish(120000), 0) << "-1: a worker was blocked for good";
  EXPECT_EQ(finalCounter(), 1 + increments);

  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  engineOf(db).enterTransaction(false);
  EXPECT_EQ(test::checkConsistency(db), "");
  db.commit();
  db.close();
}

// ---- a holder that is slow, not dead ----

// With a lock timeout, a waiter used to take the lock over from any holder
// it had waited for too long; the holder's commit then ended its process.
TEST_F(LockWaiters, SlowHolderKeepsItsLockAndTheWaiterGivesUpNamingIt) {
  std::string errPath = dir.path("waiter.err");
  Child waiter(
      [&](Child::Link& link) {
        varnelDatabase db;
        if (!db.open(name.c_str(), path.c_str(), 300)) return 10;
        link.say('O');
        link.await('w');
        if (engineOf(db).enterTransaction(true)) return 11;  // must give up, not take over
        if (engineOf(db).threadContext()->writeAccess || engineOf(db).threadContext()->sharedAccess) return 12;
        if (engineOf(db).enterTransaction(false)) return 13;  // a reader too
        link.say('T');
        link.await('g');
        // Once the holder is done the lock is free as usual.
        if (!engineOf(db).enterTransaction(true)) return 14;
        test::setCounterValue(db, counter, test::counterValue(db, counter) + 1);
        db.commit();
        db.close();
        return 0;
      },
      errPath);
  Child holder(actor(300));
  ASSERT_TRUE(waiter.says('O') && holder.says('O'));
  holder.tell('x');
  ASSERT_TRUE(holder.says('X'));
  holder.tell('i');
  ASSERT_TRUE(holder.says('I'));
  waiter.tell('w');
  ASSERT_TRUE(waiter.says('T', 10000));
  test::sleepMs(500);  // well past both timeouts

  holder.tell('c');
  EXPECT_TRUE(holder.says('C')) << "the holder lost its lock";
  waiter.tell('g');
  EXPECT_EQ(waiter.finish(), 0);
  holder.tell('q');
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_EQ(finalCounter(), 3u);

  std::vector<char> err = test::readFile(errPath);
  std::string text(err.begin(), err.end());
  const std::string expected = "Timed out after 300 ms waiting for the database lock: the exclusive lock is held by "
                               "process " + std::to_string(holder.pid()) + "\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST_F(LockWaiters, WaiterWithoutTimeoutWaitsForASlowHolder) {
  Child holder(actor(100)), waiter(actor());
  ASSERT_TRUE(holder.says('O') && waiter.says('O'));
  holder.tell('x');
  ASSERT_TRUE(holder.says('X'));
  waiter.tell('x');
  EXPECT_TRUE(waiter.quietFor(800)) << "took the lock of a live holder";
  holder.tell('i');
  holder.tell('c');
  EXPECT_TRUE(holder.says('I') && holder.says('C'));
  ASSERT_TRUE(waiter.says('X'));
  waiter.tell('v');
  EXPECT_TRUE(waiter.says('2'));
  waiter.tell('c');
  EXPECT_TRUE(waiter.says('C'));
  for (Child* c : {&holder, &waiter}) c->tell('q');
  for (Child* c : {&holder, &waiter}) EXPECT_EQ(c->finish(), 0);
}

// ---- the monitor holds nothing process-local ----

// The monitor is read by every process: a delayed commit is named there by
// its process's user slot, not by an address valid in one process only.
TEST_F(LockWaiters, DelayedCommitIsNamedInTheMonitorByProcessNotByAddress) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str(), dbWaitForever, 30));
  engineOf(db).enterTransaction(true);
  test::setCounterValue(db, counter, 2);
  db.commit();  // deferred
  ASSERT_TRUE(engineOf(db).threadContext()->commitPending);
  uint64_t named = engineOf(db).getMonitor()->delayedContext;
  EXPECT_NE(named, 0u);
  EXPECT_LE(named, dbMaxLockUsers);
  EXPECT_NE(named, reinterpret_cast<uint64_t>(engineOf(db).threadContext()));
  int status = test::runChild([&] {
    MonitorView other(name, path);
    return other.valid() && other->delayedContext == named ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  engineOf(db).enterTransaction(true);  // cancels the deferral
  EXPECT_EQ(engineOf(db).getMonitor()->delayedContext, 0u);
  db.close();
  EXPECT_EQ(finalCounter(), 2u);
}

}  // namespace
}  // namespace varnel
