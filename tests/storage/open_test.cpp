// Opening and closing a database in one process: every refusal with its
// exact message, what a failed open leaves behind, the clean close, and the
// file's size on reopen.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/scratch_file_support.h"
#include "storage/lock_monitor.h"
#include "platform/system.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::fileBytes;
using test::fileLength;
using test::fileWord;
using test::patchFileWord;
using test::RecordingDatabase;
using test::ScratchFile;
using test::sharedObjectExists;

// Each open creates shared objects named by the prefix plus one of these suffixes. The ".in" guard
// is not in this list because it stays after the last close and ScratchFile's destructor removes
// it.
const char* const perOpenObjects[] = {"dm", "ws", "rs", "us", "bce", "dce", "cs"};

// Names of the shared objects that are still there, the guard excepted.
std::vector<std::string> leftoverObjects(const ScratchFile& f) {
  // The names come back in perOpenObjects order, so the tests can compare them with an ordered
  // vector literal.
  std::vector<std::string> left;
  for (const char* s : perOpenObjects) {
    if (sharedObjectExists(f.prefix() + "." + s)) left.push_back(s);
  }
  return left;
}

// Leaves a clean 1 MB database holding one committed 100-byte record with a body of 0x77.
// holdsTheRecord recognises it later. The ASSERTs return only from this helper, so callers that
// need to stop on failure wrap it in ASSERT_NO_FATAL_FAILURE.
void createDatabase(const ScratchFile& f) {
  varnelDatabase db;
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  oid_t oid = engineOf(db).allocateRecord(100);
  // In a fresh file the first allocation gets dbFirstRecordId, so later checks can look the record
  // up by that id without storing it.
  ASSERT_EQ(oid, dbFirstRecordId);
  // Fills from the end of the record header to byte 99, the last byte of the record, which is the
  // byte holdsTheRecord tests.
  std::memset(engineOf(db).recordAddress(oid) + sizeof(dbRecordHeader), 0x77, 100 - sizeof(dbRecordHeader));
  db.commit();
  db.close();
}

// Reads under the shared lock. The result is true only when the handle count reaches past
// dbFirstRecordId, that entry is live, and its byte 99 is 0x77. The commit ends the read
// transaction whether or not the checks passed. A failed enter returns at once, with nothing to
// commit.
bool holdsTheRecord(dbDatabase& db) {
  if (!engineOf(db).enterTransaction(false)) return false;
  // The handle-count test comes first, and && stops there, so indexEntry is never asked for an id
  // the index does not yet use.
  bool ok = engineOf(db).getUsedHandles() > dbFirstRecordId && isLiveRecordEntry(engineOf(db).indexEntry(dbFirstRecordId)) &&
            static_cast<uint8_t>(engineOf(db).recordAddress(dbFirstRecordId)[99]) == 0x77;
  db.commit();
  return ok;
}

// Describes one way an open can be refused. spoil prepares the file, and message is the only error
// the open may report. repair makes the file openable again, which shows the refusal left nothing
// locked.
struct RefusalCase {
  const char* what;
  dbAccessType access;
  std::function<void(const ScratchFile&)> spoil;   // makes the file refusable
  std::function<void(const ScratchFile&)> repair;  // makes it openable again
  const char* message;
};

// truncate grows a file with zero bytes or cuts it short. Either way only the length changes, not
// the header.
void resizeFile(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

std::vector<RefusalCase> refusalCases() {
  // Leaves no file at all. Its repair, create, then builds the database that the read-only open
  // could not.
  auto nothing = [](const ScratchFile&) {};
  auto create = [](const ScratchFile& f) { createDatabase(f); };
  // An open and close with write access clears the dirty word at offset 8, as
  // CloseLeavesACleanFileAndNoSharedObjects checks.
  auto openReadWrite = [](const ScratchFile& f) {
    varnelDatabase db;
    ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
    db.close();
  };
  return {
      {"read-only open of a missing file", dbReadOnly, nothing, create, "Failed to create database file"},
      {"root index 2", dbAllAccess,
       [](const ScratchFile& f) {
         createDatabase(f);
         // Offset 4 holds the current root index, which must be 0 or 1. Writing 2 puts it out of
         // range.
         patchFileWord(f.path(), 4, 2);
       },
       // Between transactions both roots describe the same state.
       [](const ScratchFile& f) { patchFileWord(f.path(), 4, 0); }, "Database file was corrupted: invalid root index"},
      {"read-only open with root index 7", dbReadOnly,
       [](const ScratchFile& f) {
         createDatabase(f);
         // The repair writes 1 rather than 0. Either root is valid between transactions.
         patchFileWord(f.path(), 4, 7);
       },
       [](const ScratchFile& f) { patchFileWord(f.path(), 4, 1); }, "Database file was corrupted: invalid root index"},
      {"header size larger than the file", dbAllAccess,
       [](const ScratchFile& f) {
         createDatabase(f);
         // Offset 0 is the file size recorded in the header. Doubling it to 2 MB makes it disagree
         // with the real 1 MB length.
         patchFileWord(f.path(), 0, 2 * 1048576);
       },
       [](const ScratchFile& f) { patchFileWord(f.path(), 0, 1048576); },
       "Database file was corrupted: file size in header differs from actual file size"},
      {"file longer than its header says", dbAllAccess,
       [](const ScratchFile& f) {
         createDatabase(f);
         // The mismatch the other way: the file is one page longer than the 1048576 bytes the
         // header records.
         resizeFile(f.path(), 1048576 + 4096);
       },
       [](const ScratchFile& f) { resizeFile(f.path(), 1048576); },
       "Database file was corrupted: file size in header differs from actual file size"},
      {"read-only open of a shortened file", dbReadOnly,
       [](const ScratchFile& f) {
         createDatabase(f);
         // Cuts the file to half the size its header records.
         resizeFile(f.path(), 524288);
       },
       [](const ScratchFile& f) { resizeFile(f.path(), 1048576); },
       "Database file was corrupted: file size in header differs from actual file size"},
      {"read-only open of a dirty file", dbReadOnly,
       [](const ScratchFile& f) {
         createDatabase(f);
         // Sets the dirty word, as a process that died with the file open would leave it.
         patchFileWord(f.path(), 8, 1);
       },
       openReadWrite, "Can not open dirty file in read only moode"},
      {"read-only open of an unformatted file", dbReadOnly,
       [](const ScratchFile& f) {
         // Creates an empty file, then extends it to 1 MB of zero bytes. Its formatted word at
         // offset 12 stays 0, and a read-only open cannot format it.
         std::FILE* created = std::fopen(f.path().c_str(), "w");
         ASSERT_NE(created, nullptr);
         std::fclose(created);
         resizeFile(f.path(), 1048576);
       },
       create,
       "Can not open uninitialized file in read only mode"},
  };
}

// For every case the refused open must report exactly one message of kind ErrOpenFailed. It must
// leave no thread context and no shared objects, and must neither change an existing file nor
// create a missing one.
TEST(OpenRefusals, ReportTheirMessageAndLeaveNothingBehind) {
  for (const RefusalCase& c : refusalCases()) {
    SCOPED_TRACE(c.what);
    ScratchFile f;
    ASSERT_NO_FATAL_FAILURE(c.spoil(f));
    // fileLength also gives 0 for a missing file, so existed is false only in the missing-file
    // case.
    const bool existed = fileLength(f.path()) > 0;
    const std::vector<char> bytes = fileBytes(f.path());

    RecordingDatabase db(c.access);
    EXPECT_FALSE(db.open(f.name(), f.path().c_str()));
    // Comparing with a one-element vector also checks that the open reported exactly one error.
    EXPECT_EQ(db.errors, std::vector<std::string>{c.message});
    EXPECT_EQ(db.kinds, std::vector<int>{ErrOpenFailed});
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(engineOf(db).threadContext(), nullptr);
    EXPECT_EQ(leftoverObjects(f), std::vector<std::string>{});
    if (existed) {
      EXPECT_TRUE(fileBytes(f.path()) == bytes) << "a refused open changed the file";
    } else {
      EXPECT_EQ(access(f.path().c_str(), F_OK), -1) << "a read-only open created the file";
    }

    // Nothing stays locked: the same object opens the repaired file.
    ASSERT_NO_FATAL_FAILURE(c.repair(f));
    // Cleared so that a failure on the next line prints the repaired open's own error, not the
    // refusal's.
    db.errors.clear();
    ASSERT_TRUE(db.open(f.name(), f.path().c_str())) << (db.errors.empty() ? "" : db.errors[0]);
    EXPECT_TRUE(holdsTheRecord(db));
    db.close();
    EXPECT_EQ(leftoverObjects(f), std::vector<std::string>{});
  }
}

// A file that holds something but no database is refused before anything
// is written to it or extended: the same bytes, the same length.
TEST(OpenRefusals, AFileThatIsNotADatabaseIsLeftAsItWas) {
  // A fixed-seed linear congruential generator gives the same 64 KB on every run. Each byte is the
  // top byte of the 32-bit state.
  std::vector<char> random(65536);
  uint32_t state = 12345;
  for (char& c : random) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  std::vector<char> zeroHeader = random;
  // Only the header is zeroed. The rest of the first page stays random, so the file does not count
  // as holding zero bytes only.
  std::memset(zeroHeader.data(), 0, sizeof(dbFileHeader));  // committed root 0, not dirty, not formatted
  // A short text file, smaller even than the header.
  const std::string text = "buyers.csv\nname,email\nRed Coat,red@example.com\n";
  const struct {
    const char* what;
    std::vector<char> bytes;
  } cases[] = {
      {"random bytes", random},
      {"random bytes after a zero header", zeroHeader},
      {"a text file", std::vector<char>(text.begin(), text.end())},
      {"one byte", std::vector<char>(1, 'x')},
  };
  for (const auto& c : cases) {
    // Each content must be refused the same way, with write access and read-only.
    for (dbAccessType access : {dbAllAccess, dbReadOnly}) {
      SCOPED_TRACE(std::string(c.what) + (access == dbReadOnly ? ", read-only" : ""));
      ScratchFile f;
      {
        std::FILE* out = std::fopen(f.path().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), out), c.bytes.size());
        ASSERT_EQ(std::fclose(out), 0);
      }
      RecordingDatabase db(access);
      EXPECT_FALSE(db.open(f.name(), f.path().c_str()));
      EXPECT_EQ(db.kinds, std::vector<int>{ErrOpenFailed});
      // The message starts with the file's path, so the expected text is built from f.path().
      EXPECT_EQ(db.errors, std::vector<std::string>{f.path() + " is not a database file: it is neither empty nor formatted"});
      // Also covers the one-byte file: a refusal must not extend it to a page or to the default
      // size.
      EXPECT_EQ(fileLength(f.path()), c.bytes.size());
      EXPECT_TRUE(fileBytes(f.path()) == c.bytes) << "a refused open changed the file";
      EXPECT_EQ(leftoverObjects(f), std::vector<std::string>{});
    }
  }
}

// Formatting takes only a file that holds nothing (no bytes, or zero bytes
// only) or one whose format was begun and not finished (the marker the
// format step writes first); the result is a database like any other.
TEST(OpenClose, FormatsOnlyAnEmptyFileOrItsOwnUnfinishedFormat) {
  // 200000 bytes: a zeroed header page with the format marker at dbFormatMarkerPos, then 'q'
  // filler. Only the marker separates this file from the refused "random bytes" kind.
  std::vector<char> unfinished(200000, 'q');
  std::memset(unfinished.data(), 0, dbPageSize);
  std::memcpy(unfinished.data() + dbFormatMarkerPos, dbFormatMarker, sizeof dbFormatMarker);
  // Makes the header non-zero, so the file cannot pass as zero bytes only and must be accepted for
  // its marker.
  unfinished[0] = 7;  // a header the crash left half written
  const struct {
    const char* what;
    std::vector<char> bytes;
  } cases[] = {
      {"no bytes", {}},
      {"zero bytes only", std::vector<char>(300000, 0)},
      {"an unfinished format", unfinished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile f;
    {
      std::FILE* out = std::fopen(f.path().c_str(), "wb");
      ASSERT_NE(out, nullptr);
      // The "no bytes" case skips the write, and fopen leaves an empty file.
      if (!c.bytes.empty()) {
        ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), out), c.bytes.size());
      }
      ASSERT_EQ(std::fclose(out), 0);
    }
    RecordingDatabase db;
    ASSERT_TRUE(db.open(f.name(), f.path().c_str())) << (db.errors.empty() ? "" : db.errors[0]);
    db.close();
    // Offset 12 is the header's formatted word.
    EXPECT_EQ(fileWord(f.path(), 12), 1u);  // formatted
    // The marker is gone again: the header page is as every file has it.
    const std::vector<char> bytes = fileBytes(f.path());
    // Checks from the end of the header to the end of the first page, which covers the place where
    // the marker was.
    EXPECT_TRUE(std::all_of(bytes.begin() + sizeof(dbFileHeader), bytes.begin() + dbPageSize,
                            [](char b) { return b == 0; }));
    // createDatabase asserts that its allocation gets dbFirstRecordId, which also shows the format
    // left no records behind. The fresh object must then see the record.
    createDatabase(f);
    RecordingDatabase again;
    ASSERT_TRUE(again.open(f.name(), f.path().c_str()));
    EXPECT_TRUE(holdsTheRecord(again));
    again.close();
  }
}

// A file this user may read but not write: an open for writing says so,
// instead of claiming the file could not be created; a read-only open of it
// works.
TEST(OpenRefusals, AFileThatCannotBeWrittenSaysSo) {
  ScratchFile f;
  createDatabase(f);
  // The file becomes read-only for everyone. The directory gets 0755 so that the other user can
  // still reach the file.
  ASSERT_EQ(chmod(f.path().c_str(), 0444), 0);
  const std::string dir = f.path().substr(0, f.path().rfind('/'));
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // The body returns a distinct code for each step that fails, 10 to 13. Only 0 passes.
  int status = test::runChild([&] {
    // Root may write any file: the opens run as another user then.
    if (geteuid() == 0 && setuid(65534) != 0) return 10;
    {
      RecordingDatabase db;
      if (db.open(f.name(), f.path().c_str())) return 11;
      // Only a single error containing the phrase passes. Otherwise every message goes to stderr
      // so the failure can be diagnosed.
      if (db.errors.size() != 1 || db.errors[0].find("can not be opened for writing") == std::string::npos) {
        for (const std::string& e : db.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
        return 12;
      }
    }
    varnelDatabase reader(dbReadOnly);
    if (!reader.open(f.name(), f.path().c_str())) return 13;
    reader.close();
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Gives the owner write permission back.
  chmod(f.path().c_str(), 0644);
}

TEST(OpenClose, CloseLeavesACleanFileAndNoSharedObjects) {
  ScratchFile f;
  varnelDatabase db;
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  EXPECT_TRUE(db.isOpen());
  // While the database is open every per-open object exists except "dce".
  EXPECT_EQ(leftoverObjects(f), (std::vector<std::string>{"dm", "ws", "rs", "us", "bce", "cs"}));
  EXPECT_EQ(engineOf(db).getMonitor()->nUsers, 1);
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  engineOf(db).allocateRecord(40);
  // The write transaction's allocation marks the header dirty. After the commit the file keeps
  // that mark until close.
  EXPECT_EQ(engineOf(db).getHeader()->isDirty, 1u);
  db.commit();
  EXPECT_EQ(fileWord(f.path(), 8), 1u) << "dirty while open";
  db.close();
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(fileWord(f.path(), 8), 0u);
  EXPECT_EQ(leftoverObjects(f), std::vector<std::string>{});
  // Closed objects may be opened again.
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  db.close();
  EXPECT_EQ(fileWord(f.path(), 8), 0u);
}

// The object is closed while its write transaction is still running, with no commit. The read-only
// reopen must still find the record.
TEST(OpenClose, CloseCommitsTheOpenTransaction) {
  ScratchFile f;
  {
    varnelDatabase db;
    ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    oid_t oid = engineOf(db).allocateRecord(100);
    ASSERT_EQ(oid, dbFirstRecordId);
    std::memset(engineOf(db).recordAddress(oid) + sizeof(dbRecordHeader), 0x77, 100 - sizeof(dbRecordHeader));
    db.close();
  }
  varnelDatabase db(dbReadOnly);
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  EXPECT_TRUE(holdsTheRecord(db));
  db.close();
}

// The initial sizes only shape a new file; an existing one is taken as it is.
TEST(OpenClose, ReopenWithLargerInitialSizesKeepsTheFile) {
  struct Case {
    uint32_t fileSize, indexCapacity;
  };
  // The cases ask for a larger file, a larger index, or both, against the existing 1 MB file with
  // 9216 entries.
  const Case cases[] = {{8388608, 0}, {0, 524288}, {67108864, 1000000}};
  ScratchFile f;
  createDatabase(f);
  ASSERT_EQ(fileLength(f.path()), 1048576u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileSize);
    RecordingDatabase db(dbAllAccess, c.fileSize, 0, c.indexCapacity);
    ASSERT_TRUE(db.open(f.name(), f.path().c_str())) << (db.errors.empty() ? "" : db.errors[0]);
    EXPECT_EQ(engineOf(db).getHeader()->size, 1048576u);
    // 9216 is the index capacity createDatabase's file was made with, and it is kept whatever the
    // constructor asked for.
    EXPECT_EQ(engineOf(db).getHeader()->roots[0].indexCapacity, 9216u);
    EXPECT_TRUE(holdsTheRecord(db));
    db.close();
    EXPECT_EQ(fileLength(f.path()), 1048576u);
  }
}

TEST(OpenClose, ReadOnlyOpenReadsAndLeavesTheFileUntouched) {
  ScratchFile f;
  createDatabase(f);
  const std::vector<char> bytes = fileBytes(f.path());
  // Asks for an 8 MB initial size. A read-only open must neither grow the file nor write to it.
  varnelDatabase db(dbReadOnly, 8388608);
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  EXPECT_TRUE(holdsTheRecord(db));
  db.close();
  EXPECT_TRUE(fileBytes(f.path()) == bytes);
}

// ScratchFile("varnel") puts varnel.mem in the scratch directory. The body changes to that
// directory and opens by name only, so the engine must derive the relative path "varnel.mem"
// itself.
TEST(OpenClose, NoPathMeansNameDotMemInTheWorkingDirectory) {
  ScratchFile f("varnel");
  std::string dir = f.path().substr(0, f.path().rfind('/'));
  int rc = test::runChild([&] {
    if (chdir(dir.c_str()) != 0) return 1;
    varnelDatabase db(dbAllAccess, 1048576, 4194304, 524288, 1);
    if (!db.open("varnel")) return 2;
    if (engineOf(db).getFilePath() != "varnel.mem") return 3;
    db.close();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fileLength(f.path()), 8388608u);
  EXPECT_EQ(fileWord(f.path(), 8), 0u);
}

// A second database object of the same process joins the first: it keeps
// the shared lock state and writes nothing to the file.
TEST(OpenClose, SecondOpenerInTheProcessJoins) {
  ScratchFile f;
  createDatabase(f);
  varnelDatabase first;
  ASSERT_TRUE(first.open(f.name(), f.path().c_str()));
  // The first object holds a shared lock throughout, so the joiner's open and reads happen while a
  // read lock is in place.
  ASSERT_TRUE(engineOf(first).enterTransaction(false));
  const std::vector<char> bytes = fileBytes(f.path());

  RecordingDatabase second(dbReadOnly);  // its schema load then shares the lock
  ASSERT_TRUE(second.open(f.name(), f.path().c_str())) << (second.errors.empty() ? "" : second.errors[0]);
  EXPECT_EQ(engineOf(first).getMonitor()->nUsers, 2);
  // One read lock means the first object's lock is still counted. A joiner that reset the monitor
  // would have wiped it.
  EXPECT_EQ(engineOf(first).getMonitor()->nReadLocks, 1) << "the joiner reset the lock state";
  EXPECT_TRUE(fileBytes(f.path()) == bytes) << "the joiner wrote to the file";
  EXPECT_TRUE(holdsTheRecord(second));
  // Releases the first object's read lock before it closes.
  first.commit();

  first.close();
  EXPECT_EQ(engineOf(second).getMonitor()->nUsers, 1);
  // The shared objects outlive the first close because the monitor still counts one user.
  EXPECT_FALSE(leftoverObjects(f).empty()) << "the objects stay while a user is left";
  EXPECT_TRUE(holdsTheRecord(second));
  second.close();
  EXPECT_EQ(leftoverObjects(f), std::vector<std::string>{});
  EXPECT_EQ(fileWord(f.path(), 8), 0u);
}

// Each opener follows the file when the other one has grown it.
TEST(OpenClose, OpenersFollowTheFileGrownByAnother) {
  // Two objects of the same process take turns: one grows the file, then the other must see the
  // new size and every record written so far.
  ScratchFile f;
  createDatabase(f);
  varnelDatabase a, b;
  ASSERT_TRUE(a.open(f.name(), f.path().c_str()));
  ASSERT_TRUE(b.open(f.name(), f.path().c_str()));
  // Round 0: a grows and b reads. Round 1: b grows and a reads. Round 2: a grows again and b
  // reads.
  varnelDatabase* grower[] = {&a, &b, &a};
  varnelDatabase* reader[] = {&b, &a, &b};
  std::vector<oid_t> oids;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(engineOf(*grower[round]).enterTransaction(true));
    const uint32_t size = engineOf(*grower[round]).getHeader()->size;
    // A record as large as the whole file cannot fit, so the allocation must extend the file. Only
    // the first 4096 body bytes are filled, and byte 4000 lies inside them.
    oid_t oid = engineOf(*grower[round]).allocateRecord(size);  // cannot fit: the file grows
    std::memset(engineOf(*grower[round]).recordAddress(oid) + sizeof(dbRecordHeader), 0x40 + round, 4096);
    oids.push_back(oid);
    grower[round]->commit();
    ASSERT_GT(fileLength(f.path()), size);

    ASSERT_TRUE(engineOf(*reader[round]).enterTransaction(false));
    // The reader's header must give the new length as soon as it enters a transaction, which shows
    // it followed the growth made by the other object.
    EXPECT_EQ(engineOf(*reader[round]).getHeader()->size, fileLength(f.path()));
    for (int k = 0; k <= round; k++) {
      EXPECT_EQ(static_cast<uint8_t>(engineOf(*reader[round]).recordAddress(oids[k])[4000]), 0x40 + k) << k;
    }
    reader[round]->commit();
  }
  a.close();
  b.close();
  // After both closes, the size word at offset 0 matches the real length, so the growth was
  // recorded in the file.
  EXPECT_EQ(fileWord(f.path(), 0), fileLength(f.path()));
}

}  // namespace
}  // namespace varnel
