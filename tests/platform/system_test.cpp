// Error texts and the names and modes of a database's shared objects.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_util.h"
#include "varnel/database.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace varnel {
namespace {

using test::TempDir;

// Each case formats into a buffer first filled with '#', so a missing terminator or a write past
// the stated size would leave '#' characters in the compared text. bufferSize is the size
// formatError is told, never more than the 256 bytes the buffer really has.
TEST(FormatError, GivesTheSystemTextOrTheUnknownCodeLine) {
  struct Case {
    int code;
    size_t bufferSize;
    const char* text;
  };
  // A negative code is printed as an unsigned 32-bit number: -5 becomes 2^32 - 5 = 4294967291. A
  // short buffer keeps size - 1 characters plus the terminator, so 12 gives the 11 characters
  // "unknown err" and 6 gives the 5 characters "Input".
  const Case cases[] = {
      {EIO, 256, "Input/output error"},
      {ENOENT, 256, "No such file or directory"},
      {123456, 256, "unknown error code 123456"},
      {-5, 256, "unknown error code 4294967291"},
      {123456, 12, "unknown err"},  // cut to the buffer
      {EIO, 6, "Input"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    formatError(c.code, buffer, c.bufferSize);
    EXPECT_STREQ(buffer, c.text) << c.code << " in " << c.bufferSize;
  }
  // With a size of zero nothing is written, not even a terminator, so the single byte keeps its
  // '#'.
  char untouched = '#';
  formatError(EIO, &untouched, 0);
  EXPECT_EQ(untouched, '#');
}

// open applies the mode only when it creates the file, and filters it through the umask, so fchmod
// then sets the exact bits (0666 would otherwise become 0644 under a 022 umask). ASSERT_GE returns
// only from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void touch(const std::string& path, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, mode);
  ASSERT_GE(fd, 0);
  fchmod(fd, mode);
  ::close(fd);
}

// The prefix depends on the file, not on how its path is spelled. It must stay the same once the
// file exists, and through ".", "..", a link to the file or a link to its directory, and it must
// differ for another directory or another database name.
TEST(SharedObjectPrefix, OneFileOnePrefix) {
  TempDir dir;
  const std::string a = dir.path("a.mem");
  // Computed while a.mem does not exist yet, to compare with the prefix after it is created.
  const std::string before = sharedObjectPrefix("db", a);
  ASSERT_NO_FATAL_FAILURE(touch(a));
  ASSERT_EQ(mkdir(dir.path("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(a.c_str(), dir.path("link.mem").c_str()), 0);
  ASSERT_EQ(symlink(dir.path("sub").c_str(), dir.path("dirlink").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(touch(dir.path("sub/a.mem")));

  const std::string p = sharedObjectPrefix("db", a);
  EXPECT_EQ(p, before) << "the file's creation changed its prefix";
  for (const std::string& same : {dir.path("./a.mem"), dir.path("sub/../a.mem"), dir.path("link.mem")}) {
    EXPECT_EQ(sharedObjectPrefix("db", same), p) << same;
  }
  EXPECT_EQ(sharedObjectPrefix("db", dir.path("dirlink/a.mem")), sharedObjectPrefix("db", dir.path("sub/a.mem")));
  EXPECT_EQ(sharedObjectPrefix("db", dir.path("dirlink/new.mem")), sharedObjectPrefix("db", dir.path("sub/new.mem")))
      << "a file that does not exist yet";

  EXPECT_NE(sharedObjectPrefix("db", dir.path("sub/a.mem")), p) << "same name in another directory";
  EXPECT_NE(sharedObjectPrefix("other", a), p) << "another name for the same file";

  // A relative path names the file in the working directory.
  int rc = test::runChild([&] {
    // The callable changes its own working directory before resolving the relative name. The
    // result 1 marks a failed chdir and 2 a prefix that differs, so a nonzero rc tells the two
    // apart.
    if (chdir(dir.path("").c_str()) != 0) return 1;
    return sharedObjectPrefix("db", "a.mem") == p ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

// Names with a slash, with 300 characters or with none at all must still give a prefix with no '/'
// whose length plus a four-character suffix stays under 255. An object named prefix + ".dm" must
// then open, and it is unlinked again so none is left behind.
TEST(SharedObjectPrefix, IsAUsableObjectName) {
  TempDir dir;
  for (const std::string& name : {std::string("a/b c"), std::string(300, 'n'), std::string("")}) {
    std::string p = sharedObjectPrefix(name, dir.path("x.mem"));
    EXPECT_EQ(p.find('/'), std::string::npos) << p;
    EXPECT_LT(p.size() + 4, 255u) << "with a suffix it must fit a file name";
    SCOPED_TRACE(p);
    dbSharedMemory m;
    ASSERT_TRUE(m.open(p + ".dm", 64, 0600));
    m.close();
    dbSharedSegment::unlink(p + ".dm");
  }
}

// Only group write access is passed on: 0644 and 0640 still give 0600, 0660 and 0666 give 0660,
// other-user bits never appear, and a file that does not exist gives 0600.
TEST(SharedObjectMode, OwnerOnlyUnlessTheFileIsGroupWritable) {
  TempDir dir;
  struct Case {
    mode_t fileMode;
    unsigned objects;
  };
  const Case cases[] = {{0600, 0600}, {0644, 0600}, {0640, 0600}, {0660, 0660}, {0666, 0660}};
  for (const Case& c : cases) {
    // The mode is written in decimal in the file name, so 0660 gives "m432.mem", and each case
    // gets its own file.
    std::string path = dir.path("m" + std::to_string(c.fileMode) + ".mem");
    ASSERT_NO_FATAL_FAILURE(touch(path, c.fileMode));
    EXPECT_EQ(sharedObjectMode(path), c.objects) << std::oct << c.fileMode;
  }
  EXPECT_EQ(sharedObjectMode(dir.path("missing.mem")), 0600u);
}

// One suffix per shared object expected while a database is open; objectModes checks all seven in
// this order.
const char* const objectSuffixes[] = {"in", "dm", "ws", "rs", "us", "bce", "cs"};

// Mode bits of a database's shared objects while it is open.
std::vector<unsigned> objectModes(const std::string& name, const std::string& path) {
  std::vector<unsigned> modes;
  std::string prefix = sharedObjectPrefix(name, path);
  for (const char* s : objectSuffixes) {
    struct stat st;
    // Objects are looked up as files under /dev/shm. One that cannot be stat'ed is recorded as 01,
    // which matches neither expected mode, so a missing object fails the comparison instead of
    // being skipped.
    modes.push_back(stat(("/dev/shm/" + prefix + "." + s).c_str(), &st) == 0 ? st.st_mode & 07777 : 01);
  }
  return modes;
}

// Unlinks the .in object for this name and path, so that no such object of this test remains after
// it.
void removeGuard(const std::string& name, const std::string& path) {
  dbSharedSegment::unlink(sharedObjectPrefix(name, path) + ".in");
}

TEST(SharedObjects, AreCreatedOwnerOnly) {
  TempDir dir;
  // The objects must be 0600 under the usual umask (022), an empty one (0) and a strict one (077)
  // alike.
  for (mode_t mask : {022, 0, 077}) {
    SCOPED_TRACE(mask);
    std::string path = dir.path("owner" + std::to_string(mask) + ".mem");
    mode_t old = umask(mask);
    varnelDatabase db;
    bool opened = db.open("owner", path.c_str());
    // The umask is restored before the assertion, because a failing ASSERT returns at once and
    // would leave the process umask changed for later tests.
    umask(old);
    ASSERT_TRUE(opened);
    EXPECT_EQ(objectModes("owner", path), std::vector<unsigned>(std::size(objectSuffixes), 0600));
    db.close();
    removeGuard("owner", path);
  }
}

// The guard object is created through the umask: with the usual 022 a group
// member cannot open it for writing, so the group cannot open the database.
// Disabled until dbInitGuard::open sets the mode of the object it creates.
TEST(SharedObjects, FollowTheGroupAccessOfTheDatabaseFile) {
  TempDir dir;
  std::string path = dir.path("group.mem");
  // With a group-writable database file, all seven objects are expected at 0660, although a 022
  // umask removes group write from newly created files.
  ASSERT_NO_FATAL_FAILURE(touch(path, 0660));
  mode_t old = umask(022);
  varnelDatabase db;
  bool opened = db.open("group", path.c_str());
  umask(old);
  ASSERT_TRUE(opened);
  EXPECT_EQ(objectModes("group", path), std::vector<unsigned>(std::size(objectSuffixes), 0660));
  db.close();
  removeGuard("group", path);
}

}  // namespace
}  // namespace varnel
