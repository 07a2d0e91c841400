// The mapped database file: initial size, growth, flush, and several
// mappings of one file (as several processes have them).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_util.h"
#include "platform/mapped_file.h"

namespace varnel {
namespace {

using test::TempDir;

// 2^20 bytes; every size these tests give or check is a small multiple of it.
constexpr uint64_t MB = 1048576;

// Reads the file's length on disk with stat, not through the mapping. A missing file gives 0, the
// same as an empty one.
uint64_t lengthOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// An empty range (n == 0) counts as all zeros.
bool allZero(const char* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A failed ASSERT here returns only from this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test. O_TRUNC drops any earlier content, so empty content
// leaves a zero-length file.
void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Gives an empty string if the file cannot be opened or has fewer than n bytes at offset. A
// comparison with the expected text then fails instead of matching leftover bytes.
std::string readAt(const std::string& path, uint64_t offset, size_t n) {
  std::string s(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, s.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) s.clear();
  if (fd >= 0) ::close(fd);
  return s;
}

TEST(MappedFile, NewFileMapsItsInitialSizeOfZeros) {
  TempDir dir;
  std::string path = dir.path("new.mem");
  dbMappedFile f;
  // A file that does not exist yet is created when the read-only flag is false, and grown to the
  // initial size given.
  ASSERT_EQ(f.open(path.c_str(), false, MB), 0);
  EXPECT_TRUE(f.isOpen());
  ASSERT_EQ(f.getSize(), MB);
  EXPECT_EQ(lengthOf(path), MB);
  EXPECT_TRUE(allZero(f.getBase(), MB));
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f.isOpen());
  // After the first close the object is closed, and closing again still returns 0.
  EXPECT_EQ(f.close(), 0) << "closing twice is harmless";
}

TEST(MappedFile, ExistingBytesAreKeptAndOnlyTheExtensionReadsAsZeros) {
  TempDir dir;
  std::string path = dir.path("old.mem");
  std::string content(10000, 'x');
  ASSERT_NO_FATAL_FAILURE(writeFile(path, content));
  dbMappedFile f;
  // The 10000 bytes of 'x' stay at the start. Bytes 10000 through MB-1 are added by the open and
  // read as zero.
  ASSERT_EQ(f.open(path.c_str(), false, MB), 0);
  EXPECT_EQ(f.getSize(), MB);
  EXPECT_EQ(std::string(f.getBase(), content.size()), content);
  EXPECT_TRUE(allZero(f.getBase() + content.size(), MB - content.size()));

  // A file larger than the initial size is mapped whole.
  f.close();
  // The first open left the file at MB. An initial size of 4096 is smaller than that, so the
  // mapping covers the whole MB and the file is not cut down.
  ASSERT_EQ(f.open(path.c_str(), false, 4096), 0);
  EXPECT_EQ(f.getSize(), MB);
}

TEST(MappedFile, SetSizeKeepsTheBytesZeroFillsTheTailAndFlushWritesThem) {
  TempDir dir;
  std::string path = dir.path("grow.mem");
  dbMappedFile f;
  ASSERT_EQ(f.open(path.c_str(), false, MB), 0);
  std::memcpy(f.getBase(), "head", 4);
  std::memcpy(f.getBase() + MB - 4, "tail", 4);
  // Growing from MB to 3*MB keeps the bytes written at both ends of the old size.
  ASSERT_EQ(f.setSize(3 * MB), 0);
  ASSERT_EQ(f.getSize(), 3 * MB);
  EXPECT_EQ(lengthOf(path), 3 * MB);
  EXPECT_EQ(std::string(f.getBase(), 4), "head");
  EXPECT_EQ(std::string(f.getBase() + MB - 4, 4), "tail");
  EXPECT_TRUE(allZero(f.getBase() + MB, 2 * MB));
  // 2*MB + 100 lies in the region added by setSize, so this checks that flush also reaches grown
  // bytes.
  std::memcpy(f.getBase() + 2 * MB + 100, "new", 3);
  EXPECT_EQ(f.flush(), 0);
  EXPECT_EQ(readAt(path, 0, 4), "head");
  EXPECT_EQ(readAt(path, 2 * MB + 100, 3), "new");
  f.close();
  EXPECT_EQ(readAt(path, MB - 4, 4), "tail");
}

// Two mappings of one file stand for two processes.
TEST(MappedFile, AnotherMappingSeesTheBytesAndClearsNothing) {
  TempDir dir;
  std::string path = dir.path("shared.mem");
  dbMappedFile a, b, c;
  ASSERT_EQ(a.open(path.c_str(), false, MB), 0);
  std::memcpy(a.getBase() + 100, "abc", 3);
  std::memcpy(a.getBase() + MB - 3, "end", 3);

  ASSERT_EQ(b.open(path.c_str(), false, MB), 0);
  EXPECT_EQ(std::string(b.getBase() + 100, 3), "abc");
  EXPECT_EQ(std::string(b.getBase() + MB - 3, 3), "end");

  // A larger opener extends the file; the first mapping's bytes stay.
  ASSERT_EQ(c.open(path.c_str(), false, 2 * MB), 0);
  EXPECT_EQ(c.getSize(), 2 * MB);
  EXPECT_EQ(std::string(c.getBase() + 100, 3), "abc");
  EXPECT_EQ(std::string(a.getBase() + MB - 3, 3), "end");
  // MB + MB/2 lies past a's current MB-long mapping, in the region c added.
  std::memcpy(c.getBase() + MB + MB / 2, "far", 3);

  // Growing a mapping to a size the file already has clears nothing.
  ASSERT_EQ(a.setSize(2 * MB), 0);
  EXPECT_EQ(std::string(a.getBase() + MB + MB / 2, 3), "far");
  // Writes go to the one file, whichever mapping makes them.
  std::memcpy(b.getBase() + 200, "xyz", 3);
  EXPECT_EQ(std::string(c.getBase() + 200, 3), "xyz");
}

TEST(MappedFile, GrowingAMappingNeverShrinksTheFile) {
  TempDir dir;
  std::string path = dir.path("shrink.mem");
  dbMappedFile a, b;
  ASSERT_EQ(a.open(path.c_str(), false, MB), 0);
  ASSERT_EQ(b.open(path.c_str(), false, MB), 0);
  ASSERT_EQ(b.setSize(4 * MB), 0);
  std::memcpy(b.getBase() + 3 * MB, "keep", 4);
  // b already grew the file to 4*MB. a maps only 2*MB, yet the file length stays 4*MB and "keep"
  // at 3*MB survives.
  ASSERT_EQ(a.setSize(2 * MB), 0);
  EXPECT_EQ(a.getSize(), 2 * MB);
  EXPECT_EQ(lengthOf(path), 4 * MB);
  EXPECT_EQ(std::string(b.getBase() + 3 * MB, 4), "keep");
}

TEST(MappedFile, ReadOnlyOpenNeitherCreatesNorExtends) {
  TempDir dir;
  std::string missing = dir.path("missing.mem");
  dbMappedFile f;
  // A read-only open of a missing file returns the errno value ENOENT and creates nothing.
  EXPECT_EQ(f.open(missing.c_str(), true, MB), ENOENT);
  EXPECT_FALSE(f.isOpen());
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);

  std::string small = dir.path("small.mem");
  ASSERT_NO_FATAL_FAILURE(writeFile(small, std::string(4096, 's')));
  ASSERT_EQ(f.open(small.c_str(), true, MB), 0);
  // A read-only open maps the file's real length, 4096, not the MB asked for.
  EXPECT_EQ(f.getSize(), 4096u);
  EXPECT_EQ(lengthOf(small), 4096u);
  EXPECT_EQ(f.getBase()[4095], 's');
  f.close();

  std::string empty = dir.path("empty.mem");
  ASSERT_NO_FATAL_FAILURE(writeFile(empty, ""));
  EXPECT_NE(f.open(empty.c_str(), true, MB), 0) << "an empty file cannot be mapped";
  EXPECT_FALSE(f.isOpen());
}

TEST(MappedFile, ReadFilePrefixReadsWithoutMapping) {
  TempDir dir;
  std::string path = dir.path("prefix.mem");
  char buf[16] = {};
  // Returns -1 when the file is missing. Otherwise it returns the bytes read, capped by the buffer
  // length: a 10-byte file gives 10 into 16 bytes and 4 with a limit of 4.
  EXPECT_EQ(readFilePrefix(path.c_str(), buf, sizeof buf), -1);
  ASSERT_NO_FATAL_FAILURE(writeFile(path, "0123456789"));
  EXPECT_EQ(readFilePrefix(path.c_str(), buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(readFilePrefix(path.c_str(), buf, 4), 4);
}

}  // namespace
}  // namespace varnel
