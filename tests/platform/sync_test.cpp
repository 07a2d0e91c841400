// Named synchronisation objects: semaphores, the shared section, the
// initialisation guard and shared memory. Objects opened twice under one
// name stand for two processes.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform_support.h"
#include "platform/sync.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
using test::SharedName;

// Long enough that a thread that could go on would have done so.
constexpr auto settle = std::chrono::milliseconds(200);

// Waits up to 10 s for a flag set by another thread.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

TEST(SharedSemaphore, SignalZeroAddsNothingAndDrainTakesEverything) {
  SharedName name("sem");
  dbSharedSemaphore s, other;
  ASSERT_TRUE(s.open(name, 0, 0600, true));
  ASSERT_TRUE(other.open(name, 0, 0600, false));
  s.signal(0);
  EXPECT_FALSE(s.wait(0));

  s.signal(3);
  EXPECT_TRUE(other.wait(0)) << "units are shared through the name";
  s.signal(1);
  s.drain();
  EXPECT_FALSE(s.wait(0));
  EXPECT_FALSE(other.wait(0));

  // Reinitialising (a first opener) discards units left over.
  s.signal(2);
  ASSERT_TRUE(other.open(name, 1, 0600, true));
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
}

TEST(SharedSemaphore, TimedWaitRunsOutAndAnInfiniteWaitIsWokenBySignal) {
  SharedName name("semwait");
  dbSharedSemaphore s;
  ASSERT_TRUE(s.open(name, 0, 0600, true));
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(s.wait(100));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(10));

  std::atomic<bool> woke{false};
  std::thread t([&] { woke = s.wait(dbWaitForever); });
  std::this_thread::sleep_for(settle);
  EXPECT_FALSE(woke);
  s.signal(1);
  EXPECT_TRUE(eventually(woke));
  t.join();
}

TEST(SharedSection, ExcludesAThreadThatUsesTheSameName) {
  SharedName name("section");
  dbSharedSection mine, theirs, missing;
  EXPECT_FALSE(missing.open(SharedName("absent"), 0600)) << "open does not create";
  ASSERT_TRUE(mine.create(name, 0600));
  ASSERT_TRUE(theirs.open(name, 0600));

  mine.enter();  // free: does not wait
  std::atomic<bool> inside{false};
  std::thread t([&] {
    theirs.enter();
    inside = true;
    theirs.leave();
  });
  std::this_thread::sleep_for(settle);
  EXPECT_FALSE(inside) << "entered while held";
  mine.leave();
  EXPECT_TRUE(eventually(inside));
  t.join();
  // Free again for either.
  mine.enter();
  mine.leave();
}

TEST(InitGuard, FirstOpenerGetsTwoAndEveryLaterOneOne) {
  SharedName name("guard");
  dbInitGuard a, b, c, d;
  ASSERT_EQ(a.open(name, 0600), 2);
  a.release();
  EXPECT_EQ(b.open(name, 0600), 1) << "two openers in one process are two users";
  a.close();
  EXPECT_EQ(c.open(name, 0600), 1) << "b still uses it";
  b.close();
  c.close();
  EXPECT_EQ(d.open(name, 0600), 2) << "every user is gone";
  d.release();
}

TEST(InitGuard, LaterOpenersWaitUntilTheFirstReleases) {
  SharedName name("guardwait");
  dbInitGuard first, later;
  ASSERT_EQ(first.open(name, 0600), 2);
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = later.open(name, 0600);
    done = true;
  });
  std::this_thread::sleep_for(settle);
  EXPECT_FALSE(done) << "got past the guard during initialisation";
  first.release();
  EXPECT_TRUE(eventually(done));
  t.join();
  EXPECT_EQ(result, 1);
}

TEST(InitGuard, TheLastUserTellsItselfApartAndAWaitingOpenerBecomesFirst) {
  SharedName name("guardlast");
  dbInitGuard a, b, next;
  ASSERT_EQ(a.open(name, 0600), 2);
  a.release();
  ASSERT_EQ(b.open(name, 0600), 1);
  EXPECT_FALSE(b.closeAsLastUser());
  b.close();
  ASSERT_TRUE(a.closeAsLastUser());  // holds the guard while it cleans up

  std::atomic<int> result{-1};
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = next.open(name, 0600);
    done = true;
  });
  std::this_thread::sleep_for(settle);
  EXPECT_FALSE(done);
  a.close();
  EXPECT_TRUE(eventually(done));
  t.join();
  EXPECT_EQ(result, 2) << "the shared state was torn down: the next opener must initialise it";
  next.release();
}

// closeAsLastUser promises to drop the user lock and leave only the guard
// held, to be given back by release(). It keeps the user lock instead, so an
// opener that arrives after release() but before close() waits for close()
// and then counts as a joiner of a database whose shared objects are gone.
// Disabled until dbInitGuard::closeAsLastUser drops its user lock.
TEST(InitGuard, ReleaseAfterTheLastUserLetsTheNextOpenerInFirst) {
  SharedName name("guardrelease");
  dbInitGuard a, next;
  ASSERT_EQ(a.open(name, 0600), 2);
  a.release();
  ASSERT_TRUE(a.closeAsLastUser());
  a.release();
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = next.open(name, 0600);
    done = true;
  });
  bool opened = eventually(done);
  a.close();  // lets a stuck opener go on
  t.join();
  EXPECT_TRUE(opened) << "the opener waited for close()";
  EXPECT_EQ(result, 2);
}

// Lock owners are told alive from dead through their slots: a slot is held
// exactly while the open that claimed it lasts, also across processes.
TEST(InitGuard, UserSlotsAreHeldWhileTheirOpenLastsAndFreedWhenItsProcessDies) {
  SharedName name("guardslots");
  dbInitGuard a, b;
  ASSERT_EQ(a.open(name, 0600), 2);
  a.release();
  ASSERT_EQ(b.open(name, 0600), 1);
  EXPECT_EQ(a.claimUserSlot(4), 0);
  EXPECT_EQ(a.claimUserSlot(4), 0) << "one slot per open";
  EXPECT_EQ(b.claimUserSlot(4), 1);
  EXPECT_TRUE(b.userSlotHeld(0));
  EXPECT_FALSE(b.userSlotHeld(2));

  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    dbInitGuard c;
    char ch = c.open(name, 0600) == 1 ? static_cast<char>('0' + c.claimUserSlot(4)) : 'E';
    if (write(ready[1], &ch, 1) != 1 || read(hold[0], &ch, 1) < 0) _exit(1);
    _exit(0);
  }
  char slot = 0;
  ASSERT_EQ(read(ready[0], &slot, 1), 1);
  EXPECT_EQ(slot, '2');
  EXPECT_TRUE(a.userSlotHeld(2));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(a.userSlotHeld(2)) << "the kernel frees the slot of a dead process";
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);

  a.close();
  EXPECT_FALSE(b.userSlotHeld(0));
  EXPECT_EQ(a.userSlot(), -1);
  b.close();
}

// A process that dies inside the section leaves it free, and the next one
// to enter learns that what it guards may be half changed.
TEST(SharedSection, EnteringAfterAHolderDiedInsideSaysSo) {
  SharedName name("sectiondead");
  dbSharedSection section;
  ASSERT_TRUE(section.create(name, 0600));
  EXPECT_FALSE(section.enter());
  section.leave();
  pid_t child = fork();
  if (child == 0) {
    dbSharedSection mine;
    if (!mine.open(name, 0600)) _exit(1);
    mine.enter();
    _exit(0);  // dies holding it
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(section.enter());
  section.leave();
  EXPECT_FALSE(section.enter());
  section.leave();
}

// Our own object left open to others (by an older run) is narrowed to the
// mode asked for rather than used as it is or refused.
TEST(SharedMemory, OwnObjectWithAWiderModeIsNarrowed) {
  SharedName name("narrowed");
  int fd = shm_open(("/" + name.str()).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  dbSharedMemory block;
  ASSERT_TRUE(block.open(name, 4096, 0600));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sharedObjectRefusal(), "");
  close(fd);
  block.close();
}

TEST(SharedMemory, NewBlockReadsAsZerosAndIsSharedByName) {
  SharedName name("memory");
  dbSharedMemory a, b;
  ASSERT_TRUE(a.open(name, 131132, 0600));
  const char* p = static_cast<const char*>(a.get());
  bool zero = true;
  for (size_t i = 0; i < 131132; i++) zero &= p[i] == 0;
  EXPECT_TRUE(zero);
  ASSERT_TRUE(b.open(name, 131132, 0600));
  std::memcpy(static_cast<char*>(b.get()) + 131128, "last", 4);
  EXPECT_EQ(std::memcmp(p + 131128, "last", 4), 0);
}

}  // namespace
}  // namespace varnel
