// Processes that die: lock holders replaced after the lock timeout, a writer
// killed with nobody else around, a commit cut at each of its steps, and
// kills at random moments of a run of commits.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/multi_process_support.h"
#include "platform/fault_hooks.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::Child;
using test::MonitorView;
using test::Snapshot;
using test::TempDir;

// Name of the fault point at which killAtPoint kills the process; it is set only just before the
// commit under test, and while it is null no point kills.
const char* killPoint = nullptr;
// Fault hook: at the point named by killPoint it raises SIGKILL, so the process dies right there
// with no cleanup of any kind, and at every other point it returns 0.
int killAtPoint(const char* point) {
  if (killPoint != nullptr && std::strcmp(point, killPoint) == 0) raise(SIGKILL);
  return 0;
}

// ---- lock holders that die ----

struct DeadHolderCase {
  // Test name suffix, returned by the name generator of the instantiation below.
  const char* label;
  // Whether the dying holder takes the exclusive lock; only then does it change the counter to 99
  // and make a large record before it dies.
  bool holderExclusive;
  bool waiterExclusive;
  bool waiterUpgrades = false;  // takes the shared lock first, then upgrades
};

// Each instance runs one DeadHolderCase from the LockTimeout list below.
class DeadLockHolder : public ::testing::TestWithParam<DeadHolderCase> {};

// The holder takes its lock and blocks in pause() until it is killed. The waiter must stay blocked
// while the holder lives, and must get the lock once the holder is dead. It must then see the
// counter at 5, not the dead holder's 99, and no trace of the holder's record.
TEST_P(DeadLockHolder, WaiterTakesOverAfterTheTimeoutAndSeesTheCommittedState) {
  const DeadHolderCase& tc = GetParam();
  TempDir dir;
  const std::string name = "dead", path = dir.path("dead.mem");
  oid_t counter;
  {
    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    counter = test::createCounter(db, 5);
    db.close();
  }
  // Lives in a SharedBlock so the parent can still read what the holder allocated after the holder
  // has been killed.
  struct Shared {
    oid_t lostRecord;
    offs_t lostPos;
  };
  test::SharedBlock<Shared> shared;
  constexpr uint32_t lostSize = 300000;

  // Started before the holder, with a 1000 ms lock timeout, which is the delay after which it may
  // replace a dead holder.
  Child waiter(test::lockActor(name, path, counter, 1000));
  ASSERT_TRUE(waiter.says('O'));
  Child holder([&](Child::Link& link) {
    varnelDatabase db;
    // Exit code 10 marks a failed open, apart from the 128 + SIGKILL of a kill.
    if (!db.open(name.c_str(), path.c_str(), 1000)) return 10;
    link.say('O');
    // Holds back the lock request until the parent has confirmed the open, so the waiter cannot
    // take the lock first.
    link.await('g');
    engineOf(db).enterTransaction(tc.holderExclusive);
    if (tc.holderExclusive) {
      test::setCounterValue(db, counter, 99);
      shared->lostRecord = test::newPatternRecord(db, lostSize, 7);
      // The record's index entry, kept as its position so the parent can check later that the
      // space was given back.
      shared->lostPos = engineOf(db).indexEntry(shared->lostRecord);
    }
    link.say('L');
    // Keeps the lock held until the parent kills this process.
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.says('O'));
  holder.tell('g');
  ASSERT_TRUE(holder.says('L'));

  // ReaderBlockingUpgrade: the waiter's shared lock is granted next to the holder's shared lock,
  // and the exclusive request below then asks for an upgrade.
  if (tc.waiterUpgrades) {
    waiter.tell('s');
    ASSERT_TRUE(waiter.says('S'));
  }
  waiter.tell(tc.waiterExclusive ? 'x' : 's');
  // 200 ms is well under the 1000 ms timeout, so any reply here means the waiter got past a holder
  // that was still alive.
  EXPECT_TRUE(waiter.quietFor(200)) << "got the lock while its holder was alive";
  holder.kill();
  // A process killed by SIGKILL reports 128 + SIGKILL from finish().
  EXPECT_EQ(holder.finish(), 128 + SIGKILL);
  ASSERT_TRUE(waiter.says(tc.waiterExclusive ? 'X' : 'S')) << "the waiter never took over";
  waiter.tell('v');
  EXPECT_TRUE(waiter.says('5')) << "the waiter sees the dead holder's uncommitted change";
  if (tc.waiterExclusive) {
    // Only the exclusive waiter makes this change, which is why the final counter is 6 for it and
    // 5 otherwise.
    waiter.tell('i');
    EXPECT_TRUE(waiter.says('I'));
  }
  waiter.tell('c');
  EXPECT_TRUE(waiter.says('C'));
  waiter.tell('q');
  EXPECT_EQ(waiter.finish(), 0);

  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  engineOf(db).enterTransaction(false);
  EXPECT_EQ(test::counterValue(db, counter), tc.waiterExclusive ? 6u : 5u);
  if (tc.holderExclusive) {
    ASSERT_NE(shared->lostRecord, 0u);
    // The handle check comes first, so no index entry past the used handles is ever read.
    EXPECT_FALSE(shared->lostRecord < engineOf(db).getUsedHandles() && isLiveRecordEntry(engineOf(db).indexEntry(shared->lostRecord)));
    EXPECT_TRUE(test::spaceIsFree(db, shared->lostPos, lostSize)) << "the dead writer's space is still taken";
  }
  EXPECT_EQ(test::checkConsistency(db), "");
  db.commit();
  db.close();
}

// One case per pairing of holder and waiter lock modes; the label becomes the test name.
INSTANTIATE_TEST_SUITE_P(LockTimeout, DeadLockHolder,
                         ::testing::Values(DeadHolderCase{"WriterBlockingWriter", true, true},
                                           DeadHolderCase{"WriterBlockingReader", true, false},
                                           DeadHolderCase{"ReaderBlockingWriter", false, true},
                                           DeadHolderCase{"ReaderBlockingUpgrade", false, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- a writer killed with nobody else around ----

TEST(CrashRecovery, WriterKilledAloneLeavesADirtyFileThatTheNextOpenRepairs) {
  TempDir dir;
  const std::string name = "alone", path = dir.path("alone.mem");
  oid_t counter, a, b;
  {
    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    counter = test::createCounter(db, 5);
    engineOf(db).enterTransaction(true);
    a = test::newPatternRecord(db, 3000, 1);
    b = test::newPatternRecord(db, 500, 2);
    db.commit();
    db.close();
  }
  // The file size after a clean close, the baseline for showing that the killed writer grew the
  // file.
  const uint32_t committedSize = test::readHeader(path).size;
  struct Shared {
    oid_t lost;
    offs_t lostPos;
  };
  test::SharedBlock<Shared> shared;
  constexpr uint32_t lostSize = 2u << 20;  // outgrows the file

  // Changes, grows, creates and drops records in one transaction, then blocks without committing
  // until it is killed.
  Child writer([&](Child::Link& link) {
    varnelDatabase db;
    if (!db.open(name.c_str(), path.c_str())) return 10;
    engineOf(db).enterTransaction(true);
    test::setCounterValue(db, counter, 6);
    test::rewritePatternRecord(db, a, 5000, 11);
    shared->lost = test::newPatternRecord(db, lostSize, 12);
    shared->lostPos = engineOf(db).indexEntry(shared->lost);
    engineOf(db).dropRecord(b);
    link.say('L');
    pause();
    return 0;
  });
  ASSERT_TRUE(writer.says('L'));
  writer.kill();
  EXPECT_EQ(writer.finish(), 128 + SIGKILL);
  // Dirty flag 1 and a larger size show that the dead writer's growth reached the file header, so
  // the next open must repair it.
  dbFileHeader h = test::readHeader(path);
  EXPECT_EQ(h.isDirty, 1u);
  EXPECT_GT(h.size, committedSize);

  // Opened with no lock timeout: state left by the dead writer in the shared
  // objects would make it wait forever.
  Child next([&](Child::Link&) {
    varnelDatabase db;
    if (!db.open(name.c_str(), path.c_str())) return 10;
    // After the repair, this process must be the only user and no writer may be left registered.
    if (engineOf(db).getMonitor()->nUsers != 1 || engineOf(db).getMonitor()->nWriters != 0) return 11;
    engineOf(db).enterTransaction(false);
    if (test::counterValue(db, counter) != 5) return 12;
    if (!test::hasPattern(db, a, 3000, 1) || !test::hasPattern(db, b, 500, 2)) return 13;
    // The uncommitted 2 MiB record must be gone and its space free again.
    if (shared->lost < engineOf(db).getUsedHandles() && isLiveRecordEntry(engineOf(db).indexEntry(shared->lost))) return 14;
    if (!test::spaceIsFree(db, shared->lostPos, lostSize)) return 15;
    if (test::checkConsistency(db) != "") {
      // Runs the check a second time only to print its report.
      fprintf(stderr, "%s\n", test::checkConsistency(db).c_str());
      return 16;
    }
    // Ends the read transaction; addToCounter then commits 5 + 1, the 6 checked below.
    db.commit();
    test::addToCounter(db, counter, 1);
    db.close();
    return 0;
  });
  EXPECT_EQ(next.finish(30000), 0);
  // The clean close by the repairing process cleared the dirty flag.
  EXPECT_EQ(test::readHeader(path).isDirty, 0u);

  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  EXPECT_EQ(test::readCounter(db, counter), 6u);
  db.close();
}

// ---- a commit cut at each of its steps ----

enum class Growth { None, Index, File };

// The transaction whose commit is cut: creates, updates, resizes and frees
// records, optionally growing the index or the file.
void changeEverything(dbDatabase& db, Growth growth, const oid_t* base) {
  // Leaves the transaction open; each caller decides whether the commit runs to its end or is cut.
  engineOf(db).enterTransaction(true);
  test::setCounterValue(db, base[0], test::counterValue(db, base[0]) + 1);
  // Same size as before (3000) but a new pattern, while base[2] grows from 500 to 9000 bytes.
  test::rewritePatternRecord(db, base[1], 3000, 11);
  test::rewritePatternRecord(db, base[2], 9000, 12);
  engineOf(db).dropRecord(base[3]);
  test::newPatternRecord(db, 300, 13);
  test::newPatternRecord(db, 20000, 14);
  if (growth == Growth::Index) {
    // 1100 small records of 20 to 59 bytes each, for the index-growth case.
    for (uint32_t i = 0; i < 1100; i++) test::newPatternRecord(db, 20 + i % 40, 1000 + i);
  } else if (growth == Growth::File) {
    test::newPatternRecord(db, 1500000, 15);
  }
}

// Returns an empty snapshot when the database does not open, which the tests reject through
// before.empty().
Snapshot snapshotOf(const std::string& name, const std::string& path, std::string* consistency = nullptr) {
  varnelDatabase db;
  if (!db.open(name.c_str(), path.c_str())) return {};
  engineOf(db).enterTransaction(false);
  Snapshot s = test::snapshot(db);
  if (consistency != nullptr) *consistency = test::checkConsistency(db);
  db.commit();
  db.close();
  return s;
}

struct CommitStep {
  const char* point;
  bool committed;  // whether a kill there leaves the new state
};
// The fault points in the order the commit reaches them; per this table, a kill at root-flipped or
// at any later point must leave the new state.
const CommitStep commitSteps[] = {
    {"commit.spare-allocated", false}, {"commit.released", false}, {"commit.flush-data", false},
    {"commit.root-flipped", true},     {"commit.flush-root", true}, {"commit.flushed", true},
    {"commit.written-ahead", true},
};

// A database with a few records and a copy of it on which the transaction
// ran to its end: the two states a cut commit may leave.
struct CommitCrashSetup {
  // Declared before path, because members are built in declaration order and path's initializer
  // calls dir.path().
  TempDir dir;
  std::string name = "cut";
  std::string path = dir.path("cut.mem");
  // base[0] is the counter, and base[1] to base[3] are the records changeEverything rewrites,
  // resizes and drops.
  oid_t base[4];
  Snapshot before, after;

  // On a failed open it returns early and before stays empty, which each test asserts against.
  explicit CommitCrashSetup(Growth growth) {
    {
      varnelDatabase db;
      if (!db.open(name.c_str(), path.c_str())) return;
      base[0] = test::createCounter(db, 5);
      engineOf(db).enterTransaction(true);
      base[1] = test::newPatternRecord(db, 3000, 1);
      base[2] = test::newPatternRecord(db, 500, 2);
      base[3] = test::newPatternRecord(db, 700, 3);
      // Not kept; it only makes the file hold more than the changed records.
      test::newPatternRecord(db, 40000, 4);
      db.commit();
      db.close();
    }
    before = snapshotOf(name, path);
    std::string reference = dir.path("reference.mem");
    // The copy starts from exactly the state the cut commit starts from, so completing the
    // transaction on it gives the new state to compare against.
    std::filesystem::copy_file(path, reference);
    {
      varnelDatabase db;
      // Opened under its own name so it shares no shared objects with the database under test.
      if (!db.open("reference", reference.c_str())) return;
      changeEverything(db, growth, base);
      db.commit();
      db.close();
    }
    after = snapshotOf("reference", reference);
  }
};

class CommitCrash : public ::testing::TestWithParam<Growth> {};

TEST_P(CommitCrash, KilledAtEachStepLeavesExactlyTheOldOrTheNewState) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "built without fault hooks";
  for (const CommitStep& step : commitSteps) {
    SCOPED_TRACE(step.point);
    // A fresh setup for each step, since every kill leaves the file dirty.
    CommitCrashSetup setup(GetParam());
    ASSERT_FALSE(setup.before.empty());
    // Makes sure the transaction changes something a snapshot can see; otherwise old and new state
    // could not be told apart.
    ASSERT_NE(setup.before, setup.after);
    Child writer([&](Child::Link&) {
      varnelDatabase db;
      if (!db.open(setup.name.c_str(), setup.path.c_str())) return 10;
      changeEverything(db, GetParam(), setup.base);
      // Set only after the changes are made, so the kill can happen only inside the commit.
      killPoint = step.point;
      testing::setFaultHook(killAtPoint);
      db.commit();
      // Exit code 50 means the commit finished without reaching the named point.
      return 50;  // the point was never reached
    });
    ASSERT_EQ(writer.finish(), 128 + SIGKILL);
    EXPECT_EQ(test::readHeader(setup.path).isDirty, 1u);

    std::string consistency;
    Snapshot reopened = snapshotOf(setup.name, setup.path, &consistency);
    // For example, at commit.flush-data the old state is expected, and at commit.root-flipped the
    // new one.
    const Snapshot& expected = step.committed ? setup.after : setup.before;
    EXPECT_TRUE(reopened == expected) << (step.committed ? "new" : "old")
                                      << " state expected:" << test::describeDifference(reopened, expected);
    EXPECT_EQ(consistency, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Growth, CommitCrash, ::testing::Values(Growth::None, Growth::Index, Growth::File),
                         [](const auto& info) {
                           return std::string(info.param == Growth::None    ? "NoGrowth"
                                              : info.param == Growth::Index ? "IndexGrows"
                                                                            : "FileGrows");
                         });

// A committer that dies while another process waits for the lock: the
// waiter takes over after the lock timeout and must find exactly the old or
// the new state, whichever the dead commit had reached, and be able to commit
// on top of it.
TEST(CommitCrashWithWaiter, WaiterRepairsWhateverStepTheCommitterDiedAt) {
  if (!testing::faultHooksCompiled()) GTEST_SKIP() << "built without fault hooks";
  constexpr uint32_t timeout = 3000;  // well above the time a commit needs
  for (const CommitStep& step : commitSteps) {
    SCOPED_TRACE(step.point);
    CommitCrashSetup setup(Growth::None);
    ASSERT_FALSE(setup.before.empty());
    const Snapshot& expected = step.committed ? setup.after : setup.before;
    // The state the waiter must not find; seeing it is reported separately from a mixture.
    const Snapshot& other = step.committed ? setup.before : setup.after;
    const oid_t counter = setup.base[0];

    // Takes the exclusive lock once told to, records what it finds before its own change, then
    // adds 100 to the counter and commits on top of it.
    Child waiter([&](Child::Link& link) {
      varnelDatabase db;
      if (!db.open(setup.name.c_str(), setup.path.c_str(), timeout)) return 10;
      link.say('O');
      link.await('g');
      engineOf(db).enterTransaction(true);
      Snapshot seen = test::snapshot(db);
      std::string consistency = test::checkConsistency(db);
      test::setCounterValue(db, counter, test::counterValue(db, counter) + 100);
      db.commit();
      db.close();
      // Checked before the mismatch test, so finding the other whole state gets its own code, 30.
      if (seen == other) return 30;
      if (seen != expected) return 31;
      return consistency.empty() ? 0 : 32;
    });
    ASSERT_TRUE(waiter.says('O'));
    Child writer([&](Child::Link& link) {
      varnelDatabase db;
      if (!db.open(setup.name.c_str(), setup.path.c_str(), timeout)) return 10;
      link.say('O');
      link.await('g');
      changeEverything(db, Growth::None, setup.base);
      link.say('L');
      // The commit starts only once the waiter is known to be queued behind this writer's lock.
      link.await('c');
      killPoint = step.point;
      testing::setFaultHook(killAtPoint);
      db.commit();
      return 50;
    });
    ASSERT_TRUE(writer.says('O'));
    MonitorView monitor(setup.name, setup.path);
    ASSERT_TRUE(monitor.valid());
    writer.tell('g');
    ASSERT_TRUE(writer.says('L'));
    waiter.tell('g');
    // Confirms through the monitor that the waiter is blocked on the lock before the commit is
    // cut.
    ASSERT_TRUE(test::waitUntil([&] { return monitor->nQueuedWriters == 1; }));
    writer.tell('c');
    ASSERT_EQ(writer.finish(), 128 + SIGKILL);
    EXPECT_EQ(waiter.finish(), 0) << "30: the other state, 31: a mixture, 32: inconsistent file";

    varnelDatabase db;
    ASSERT_TRUE(db.open(setup.name.c_str(), setup.path.c_str()));
    engineOf(db).enterTransaction(false);
    // 5 + 1 from changeEverything when the dead commit counts as done, plus the waiter's 100.
    uint64_t expectCounter = step.committed ? 6 : 5;
    EXPECT_EQ(test::counterValue(db, counter), expectCounter + 100) << "the waiter's own commit was lost";
    EXPECT_EQ(test::checkConsistency(db), "");
    db.commit();
    db.close();
  }
}

// ---- kills at random moments ----

// State record: the number of the last transaction and the record it made.
struct LoopState {
  // LoopState occupies a whole record, allocated with sizeof(LoopState).
  dbRecordHeader header;
  uint64_t value;
  oid_t temp;
  uint32_t tempSize;
};
// Sizes from 64 to 3063 bytes; for example, i = 1 gives 101 and i = 100 gives 64 + 3700 % 3000 =
// 764.
uint32_t tempSizeOf(uint64_t i) { return 64 + static_cast<uint32_t>(i * 37 % 3000); }
// Sizes from 100 to 884 bytes in steps of 16; for example, i = 1 gives 116.
uint32_t mirrorSizeOf(uint64_t i) { return 100 + static_cast<uint32_t>(i % 50) * 16; }

TEST(CrashRecovery, KillsAtRandomMomentsOfARunOfCommitsLeaveALastCommittedState) {
  TempDir dir;
  const std::string name = "loop", path = dir.path("loop.mem");
  oid_t state, mirror;
  {
    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    engineOf(db).enterTransaction(true);
    state = engineOf(db).allocateRecord(sizeof(LoopState));
    auto* s = reinterpret_cast<LoopState*>(engineOf(db).recordAddress(state));
    // Value 0 with temp 0 is the state before any loop transaction: there is no temp record yet,
    // and the mirror holds size mirrorSizeOf(0) with pattern 0.
    s->value = 0;
    s->temp = 0;
    s->tempSize = 0;
    mirror = test::newPatternRecord(db, mirrorSizeOf(0), 0);
    db.commit();
    db.close();
  }
  struct Progress {
    // Atomic and in a SharedBlock so the parent reads the last value the writer stored before it
    // was killed.
    std::atomic<uint64_t> committed;  // by the writer, once commit has returned
  };
  test::SharedBlock<Progress> progress;

  // The value found after the previous kill, carried across seeds so that no round may find an
  // earlier state.
  uint64_t reached = 0;
  for (uint32_t seed = 1; seed <= 8; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A writer killed before its first commit then leaves committed equal to what the database
    // already held.
    progress->committed = reached;
    Child writer([&](Child::Link& link) {
      varnelDatabase db;
      if (!db.open(name.c_str(), path.c_str())) return 10;
      link.say('O');
      for (;;) {
        engineOf(db).enterTransaction(true);
        LoopState s = *reinterpret_cast<LoopState*>(engineOf(db).recordAddress(state));
        uint64_t i = s.value + 1;
        // Drops the previous transaction's record, so at most one temp record is live after each
        // commit.
        if (s.temp != 0) engineOf(db).dropRecord(s.temp);
        oid_t temp = test::newPatternRecord(db, tempSizeOf(i), static_cast<uint32_t>(i));
        test::rewritePatternRecord(db, mirror, mirrorSizeOf(i), static_cast<uint32_t>(i));
        auto* w = reinterpret_cast<LoopState*>(engineOf(db).writableRecord(state, sizeof(LoopState)));
        w->value = i;
        w->temp = temp;
        w->tempSize = tempSizeOf(i);
        db.commit();
        // Stored only after commit returns, so a kill between a finished commit and this store
        // leaves the database one ahead; the check below allows for that.
        progress->committed = i;
      }
    });
    ASSERT_TRUE(writer.says('O'));
    std::mt19937 rng(seed);
    // Each seed gives a fixed sleep of 1 to 80 ms before the kill, so every run kills at the same
    // moments.
    test::sleepMs(std::uniform_int_distribution<int>(1, 80)(rng));
    writer.kill();
    ASSERT_EQ(writer.finish(), 128 + SIGKILL);

    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    engineOf(db).enterTransaction(false);
    LoopState s = *reinterpret_cast<LoopState*>(engineOf(db).recordAddress(state));
    uint64_t committed = progress->committed;
    EXPECT_TRUE(s.value == committed || s.value == committed + 1)
        << "found " << s.value << ", last committed " << committed;
    EXPECT_GE(s.value, reached);
    reached = s.value;
    EXPECT_TRUE(test::hasPattern(db, mirror, mirrorSizeOf(s.value), static_cast<uint32_t>(s.value)));
    // At value 0 no temp record exists yet.
    if (s.value != 0) {
      EXPECT_TRUE(test::hasPattern(db, s.temp, s.tempSize, static_cast<uint32_t>(s.value)));
    }
    EXPECT_EQ(test::checkConsistency(db), "");
    db.commit();
    db.close();
  }
  // Catches runs in which every kill came before the first commit, where the checks above would
  // pass on the initial state alone.
  EXPECT_GT(reached, 0u) << "no transaction was ever committed";
}

}  // namespace
}  // namespace varnel
