// A file that cannot grow (a full disk, or any failing I/O call) is an
// error reported through the handler, never a signal: the transaction is
// rolled back, the database stays open at its last commit, and it reopens
// at that commit and passes 'varnel check'.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/returning_database.h"
#include "common/test_util.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/query.h"
#include "varnel/short_names.h"
#include "platform/fault_hooks.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"

namespace varnel::test {

ReturningDatabase& fullDiskDatabase() {
  static ReturningDatabase database;
  return database;
}

struct fdNote {
  int32_t n = 0;
  const char* text = "";
  TYPE_DESCRIPTOR(KEY(n, IndexHash | IndexTree), FIELD(text));
};

}  // namespace varnel::test

REGISTER_IN(varnel::test::fdNote, &varnel::test::fullDiskDatabase());

namespace varnel::test {
namespace {

const std::string filler(2000, 'x');

uint32_t countNotes(dbDatabase& db) {
  varnelCursor<fdNote> c(dbCursorForReading, &db);
  uint32_t n = c.select();
  db.commit();
  return n;
}

// Inserts `count` notes from number `from`; false when an insert failed.
bool insertNotes(dbDatabase& db, int32_t from, int32_t count) {
  fdNote note;
  note.text = filler.c_str();
  for (int32_t i = 0; i < count; i++) {
    note.n = from + i;
    if (insertRecord(engineOf(db), &fdNote::dbDescriptor, &note) == 0) return false;
  }
  return true;
}

std::string checkOf(const std::string& file) {
  int status = 0;
  std::string out = checkDatabase(VARNEL_TOOL_PATH, file, status);
  return status == 0 ? "" : "status " + std::to_string(status) + ": " + out;
}

std::string objectName(const char* base) { return std::string(base) + std::to_string(getpid()); }

// ---- a real full file system ------------------------------------------------------

// Fills a database on an 8 MiB tmpfs in batches of committed inserts until
// the file cannot grow. Runs in a child with a mount namespace of its own,
// so the mount goes with it whatever happens. Exit codes name the step
// that went wrong.
int fillSmallFileSystem(const std::string& mountPoint) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8m") != 0) return 77;
  const std::string file = mountPoint + "/full.mem";
  const std::string name = objectName("fdtmpfs");
  // Space to give back once the disk is full.
  const std::string ballast = mountPoint + "/ballast";
  {
    FILE* f = std::fopen(ballast.c_str(), "wb");
    if (f == nullptr) return 20;
    const std::vector<char> block(65536, 1);
    for (int i = 0; i < 16; i++) std::fwrite(block.data(), 1, block.size(), f);
    if (std::fclose(f) != 0) return 20;
  }
  ReturningDatabase& db = fullDiskDatabase();
  if (!db.open(name.c_str(), file.c_str())) return 10;
  const int32_t batch = 50;
  int32_t committed = 0;
  bool failed = false;
  for (int round = 0; round < 1000 && !failed; round++) {
    if (!insertNotes(db, committed, batch) || !db.commit()) {
      failed = true;
      db.rollback();  // the failed transaction is the application's to end
    } else {
      committed += batch;
    }
  }
  if (!failed) return 11;  // 100 MB went into an 8 MB file system
  // The failure was reported as the file system's, with its message.
  bool sawNoSpace = false;
  for (size_t i = 0; i < db.kinds.size(); i++) {
    if (db.kinds[i] == ErrFileIo && db.messages[i] == "Failed to extend file" && db.arguments[i] == ENOSPC)
      sawNoSpace = true;
  }
  if (!sawNoSpace) {
    for (size_t i = 0; i < db.kinds.size(); i++) std::fprintf(stderr, "%d %s\n", db.kinds[i], db.messages[i].c_str());
    return 12;
  }
  // Still open, at its last commit, and usable: with space freed on the
  // disk, work goes on.
  if (countNotes(db) != static_cast<uint32_t>(committed)) return 13;
  if (unlink(ballast.c_str()) != 0) return 20;
  {
    varnelCursor<fdNote> c(dbCursorForUpdate, &db);
    dbQuery q;
    int32_t limit = committed / 2;
    q = "n <", limit;
    c.select(q);
    c.removeSelected();
    if (!db.commit()) return 14;
  }
  const int32_t kept = committed - committed / 2;
  if (!insertNotes(db, committed, batch) || !db.commit()) return 15;
  if (countNotes(db) != static_cast<uint32_t>(kept + batch)) return 16;
  db.close();
  db.forget();
  if (!db.open(name.c_str(), file.c_str())) return 17;
  if (countNotes(db) != static_cast<uint32_t>(kept + batch)) return 18;
  db.close();
  std::string check = checkOf(file);
  if (!check.empty()) {
    std::fprintf(stderr, "%s\n", check.c_str());
    return 19;
  }
  return 0;
}

TEST(FullDisk, GrowingOnAFullFileSystemIsAnErrorAndTheDatabaseGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const std::string mountPoint = dir.path("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  int status = runChild([&] { return fillSmallFileSystem(mountPoint); });
  if (status == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(status, 0) << (status == 128 + SIGBUS ? "killed by SIGBUS" : "see the step's exit code");
}

// ---- injected failures of each I/O call ----------------------------------------------

const char* failingPoint = nullptr;
int failingCode = 0;
int faultyCalls = 0;

int failAtPoint(const char* point) {
  if (std::strcmp(point, failingPoint) != 0) return 0;
  faultyCalls++;
  return failingCode;
}

int killAtPoint(const char* point) {
  if (std::strcmp(point, failingPoint) == 0) kill(getpid(), SIGKILL);
  return 0;
}

class InjectedFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::faultHooksCompiled()) GTEST_SKIP() << "needs VARNEL_FAULT_HOOKS";
    name = objectName("fdinject");
    path = dir.path("inject.mem");
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
    ASSERT_TRUE(insertNotes(db, 0, 20));
    ASSERT_TRUE(db.commit());
    db.forget();
  }
  void TearDown() override {
    testing::setFaultHook(nullptr);
    if (db.isOpen()) {
      db.rollback();
      db.close();
    }
    db.forget();
  }
  void arm(const char* point, int code) {
    failingPoint = point;
    failingCode = code;
    faultyCalls = 0;
    testing::setFaultHook(failAtPoint);
  }
  void disarm() { testing::setFaultHook(nullptr); }
  // Closes and opens again; the notes found.
  uint32_t reopenAndCount() {
    db.close();
    db.forget();
    EXPECT_TRUE(db.open(name.c_str(), path.c_str()));
    return db.isOpen() ? countNotes(db) : 0;
  }

  ReturningDatabase& db = fullDiskDatabase();
  TempDir dir;
  std::string name;
  std::string path;
};

// A transaction that needs the file to grow (a megabyte file, 1500 notes of
// 2 KB), with each I/O call of growth and commit failing in turn.
TEST_F(InjectedFailure, EachFailingCallRollsBackToTheLastCommit) {
  struct Case {
    const char* point;
    int code;
    bool commitReached;  // the inserts succeed; the commit is the one to fail
    bool committed;      // the failure comes after the new root is written
    const char* message;
  } cases[] = {
      {"file.grow", ENOSPC, false, false, "Failed to extend file"},
      {"file.grow", EFBIG, false, false, "Failed to extend file"},
      {"file.remap", ENOMEM, false, false, "Failed to extend file"},
      {"file.flush", EIO, true, false, "Failed to flush database file"},
      {"commit.flush-data", EIO, true, false, "Failed to flush database file"},
      {"commit.flush-root", EIO, true, true, "Failed to flush database file"},
  };
  uint32_t expected = 20;
  int32_t next = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + std::strerror(c.code));
    const uint64_t sizeBefore = engineOf(db).getHeader()->size;
    arm(c.point, c.code);
    bool inserted = insertNotes(db, next, 1500);
    bool done = inserted && db.commit();
    disarm();
    db.rollback();  // a failed insert leaves its transaction to the application to end
    EXPECT_FALSE(done && !c.committed);
    EXPECT_EQ(inserted, c.commitReached);
    EXPECT_GT(faultyCalls, 0);
    ASSERT_FALSE(db.kinds.empty());
    EXPECT_EQ(db.kinds[0], ErrFileIo);
    EXPECT_EQ(db.messages[0], c.message);
    EXPECT_EQ(db.arguments[0], c.code);
    db.forget();
    if (c.committed) expected += 1500;
    next += 1500;
    // Open, at the last commit, and the file's length is the header's.
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(countNotes(db), expected);
    if (!c.commitReached) {
      EXPECT_EQ(engineOf(db).getHeader()->size, sizeBefore);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), engineOf(db).getHeader()->size);
    EXPECT_EQ(reopenAndCount(), expected);
    EXPECT_TRUE(db.kinds.empty());
    db.close();
    EXPECT_EQ(checkOf(path), "");
    ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  }
  // And with nothing failing the same transaction goes through.
  ASSERT_TRUE(insertNotes(db, next, 1500));
  ASSERT_TRUE(db.commit());
  EXPECT_EQ(reopenAndCount(), expected + 1500);
}

// Removal, update and clear fail the same way when the copies they make
// need a larger file. The file is filled first, with growth failing, until
// not even one more note fits.
TEST_F(InjectedFailure, EveryKindOfChangeRollsBack) {
  arm("file.grow", ENOSPC);
  int32_t n = 20;
  for (int32_t batch : {100, 10, 1}) {
    while (insertNotes(db, n, batch) && db.commit()) n += batch;
    db.rollback();
  }
  ASSERT_GT(n, 300);
  db.forget();
  const uint32_t total = countNotes(db);
  ASSERT_EQ(total, static_cast<uint32_t>(n));
  const std::string longer(3000, 'y');
  struct Op {
    const char* what;
    std::function<void()> run;
  } ops[] = {
      {"remove a selection", [&] {
         varnelCursor<fdNote> c(dbCursorForUpdate, &db);
         dbQuery q;
         int32_t from = 0;
         q = "n >=", from;
         c.select(q);
         c.removeSelected();
         db.commit();
       }},
      {"update", [&] {
         varnelCursor<fdNote> c(dbCursorForUpdate, &db);
         for (fdNote* r = c.select() != 0 ? c.first() : nullptr; r != nullptr; r = c.next()) {
           r->text = longer.c_str();
           c.update();
         }
         db.commit();
       }},
      {"clear", [&] {
         varnelCursor<fdNote> c(dbCursorForUpdate, &db);
         c.select();
         c.removeSelected();
         db.commit();
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    faultyCalls = 0;
    op.run();
    EXPECT_GT(faultyCalls, 0);
    ASSERT_FALSE(db.kinds.empty());
    EXPECT_EQ(db.kinds[0], ErrFileIo);
    db.forget();
    EXPECT_EQ(countNotes(db), total);
  }
  disarm();
  EXPECT_EQ(reopenAndCount(), total);
  db.close();
  EXPECT_EQ(checkOf(path), "");
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
}

// Opening fails cleanly when its file cannot be opened or made, and a file
// left dirty is repaired by the next open even when recovery is cut short.
TEST_F(InjectedFailure, OpenAndRecovery) {
  db.close();
  arm("file.open", EACCES);
  EXPECT_FALSE(db.open(name.c_str(), path.c_str()));
  disarm();
  ASSERT_FALSE(db.kinds.empty());
  EXPECT_EQ(db.kinds[0], ErrOpenFailed);
  db.forget();
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  EXPECT_EQ(countNotes(db), 20u);
  db.close();

  // A new file whose space cannot be reserved is not created.
  const std::string fresh = dir.path("fresh.mem");
  arm("file.grow", ENOSPC);
  EXPECT_FALSE(db.open(objectName("fdfresh").c_str(), fresh.c_str()));
  disarm();
  db.forget();
  ASSERT_TRUE(db.open(objectName("fdfresh").c_str(), fresh.c_str()));
  EXPECT_EQ(countNotes(db), 0u);
  db.close();

  // A writer dies in its transaction: the file is left dirty.
  int status = runChild([&] {
    if (!db.open(name.c_str(), path.c_str())) return 10;
    if (!insertNotes(db, 20, 600)) return 11;
    _exit(0);
  });
  ASSERT_EQ(status, 0);
  // The next opener dies during the recovery, and then fails to map it.
  status = runChild([&] {
    failingPoint = "recovery.restored";
    testing::setFaultHook(killAtPoint);
    db.open(name.c_str(), path.c_str());
    return 10;
  });
  EXPECT_EQ(status, 128 + SIGKILL);
  arm("file.open", EIO);
  EXPECT_FALSE(db.open(name.c_str(), path.c_str()));
  disarm();
  db.forget();
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
  EXPECT_EQ(countNotes(db), 20u);
  db.close();
  EXPECT_EQ(checkOf(path), "");
  ASSERT_TRUE(db.open(name.c_str(), path.c_str()));
}

}  // namespace
}  // namespace varnel::test
