// The shared objects' names can be computed by anyone: objects another user
// made first are refused, naming the object and its owner, unless the file
// is shared with a group the objects belong to. Needs a second uid, so the
// tests run only as root (in CI), switching uid in forked children.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/multi_process_support.h"
#include "platform/system.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::Child;
using test::TempDir;

constexpr uid_t stranger = 4242;
constexpr uid_t otherOwner = 4343;

bool becomeUser(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

class SharedObjectTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    varnelDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    counter = test::createCounter(db, 1);
    db.close();
  }
  void TearDown() override { test::removeSharedObjects(name, path); }

  // Another user creates the database's guard and monitor with `mode`.
  void strangerCreatesObjects(unsigned mode) {
    const std::string prefix = sharedObjectPrefix(name, path);
    int status = test::runChild([&] {
      if (!becomeUser(stranger)) return 2;
      for (const char* suffix : {"in", "dm"}) {
        int fd = shm_open(("/" + prefix + "." + suffix).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, 1 << 20) != 0) return 3;
        close(fd);
      }
      return 0;
    });
    ASSERT_EQ(status, 0);
  }

  TempDir dir;
  std::string name = "trust";
  std::string path = dir.path("trust.mem");
  oid_t counter = 0;
};

struct StrangerCase {
  const char* label;
  unsigned mode;
  uid_t opener;  // 0: the test process itself
};

class StrangersObjects : public SharedObjectTrust, public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(StrangersObjects, AreRefusedNamingTheObjectAndItsOwner) {
  const StrangerCase& tc = GetParam();
  strangerCreatesObjects(tc.mode);
  const std::string guard = "/dev/shm/" + sharedObjectPrefix(name, path) + ".in";
  std::string errPath = dir.path("open.err");
  Child opener(
      [&](Child::Link&) {
        if (tc.opener != 0 && !becomeUser(tc.opener)) return 2;
        test::RecordingDatabase db;
        if (db.open(name.c_str(), path.c_str())) return 3;  // adopted
        for (const std::string& e : db.errors) fprintf(stderr, "%s\n", e.c_str());
        return 0;
      },
      errPath);
  EXPECT_EQ(opener.finish(), 0) << "3: the stranger's objects were adopted";
  std::vector<char> err = test::readFile(errPath);
  std::string text(err.begin(), err.end());
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", tc.mode);
  EXPECT_EQ(text, "Shared object " + guard + " belongs to user " + std::to_string(stranger) + " (group " +
                      std::to_string(stranger) + ", mode " + mode + "): not trusted\n");
}

INSTANTIATE_TEST_SUITE_P(Trust, StrangersObjects,
                         ::testing::Values(StrangerCase{"OpenToEveryone", 0666, 0},
                                           StrangerCase{"PrivateOpenedByRoot", 0600, 0},
                                           StrangerCase{"PrivateOpenedByAThirdUser", 0600, otherOwner}),
                         [](const auto& info) { return std::string(info.param.label); });

// The owner's database still works once the stranger's objects are gone,
// and nothing of the refused open was left behind in them.
TEST_F(SharedObjectTrust, RefusedOpenLeavesTheDatabaseUsableAfterwards) {
  strangerCreatesObjects(0666);
  test::RecordingDatabase refused;
  EXPECT_FALSE(refused.open(name.c_str(), path.c_str()));
  test::removeSharedObjects(name, path);
  varnelDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  EXPECT_EQ(test::readCounter(db, counter), 1u);
  db.close();
}

// A file shared with its group: objects a member of that group made are
// used by the others, who then share one lock.
TEST_F(SharedObjectTrust, ObjectsOfTheFilesGroupAreTrustedWhenTheFileIsSharedWithIt) {
  ASSERT_EQ(chmod(dir.path("").c_str(), 0711), 0);
  ASSERT_EQ(chown(path.c_str(), stranger, stranger), 0);
  ASSERT_EQ(chmod(path.c_str(), 0660), 0);
  Child member([&](Child::Link& link) {
    if (!becomeUser(stranger)) return 2;
    varnelDatabase db;
    if (!db.open(name.c_str(), path.c_str())) return 10;
    link.say('O');
    link.await('x');
    engineOf(db).enterTransaction(true);
    test::setCounterValue(db, counter, 7);
    link.say('X');
    link.await('c');
    db.commit();
    link.say('C');
    link.await('q');
    db.close();
    return 0;
  });
  ASSERT_TRUE(member.says('O'));
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + sharedObjectPrefix(name, path) + ".dm").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, stranger);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  Child reader([&](Child::Link& link) {
    test::RecordingDatabase db;
    if (!db.open(name.c_str(), path.c_str())) return 10;
    link.say('O');
    link.await('r');
    uint64_t v = test::readCounter(db, counter);  // waits for the member's commit
    link.say('R');
    db.close();
    return v == 7 ? 0 : 11;
  });
  ASSERT_TRUE(reader.says('O'));
  member.tell('x');
  ASSERT_TRUE(member.says('X'));
  reader.tell('r');
  EXPECT_TRUE(reader.quietFor(300)) << "read while the member held the exclusive lock";
  member.tell('c');
  ASSERT_TRUE(member.says('C'));
  EXPECT_TRUE(reader.says('R'));
  EXPECT_EQ(reader.finish(), 0);
  member.tell('q');
  EXPECT_EQ(member.finish(), 0);
}

}  // namespace
}  // namespace varnel
