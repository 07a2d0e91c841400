// Damaged files in the engine: open refuses what every later step trusts,
// naming it and leaving the file as it was; damage met later fails the
// operation, rolls its transaction back and leaves the process running.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/scratch_file_support.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {

// Reaches the index tables the allocator works on, to set up states a
// damaged file leads to that open cannot be made to accept.
class dbAllocatorAccess {
 public:
  static uint32_t*& committedTable(dbDatabase& db) { return engineOf(db).indexAddr[engineOf(db).header->committedRoot]; }
  static uint32_t* workingTable(const dbDatabase& db) { return engineOf(db).currIndex; }
};

namespace {

using test::fileBytes;
using test::fileLength;
using test::fileWord;
using test::patchFileWord;
using test::RecordingDatabase;
using test::ScratchFile;

size_t rootField(uint32_t r, uint32_t field) { return 16 + 24 * r + 4 * field; }

// A committed file with one record; returns its id.
oid_t createWithRecord(const ScratchFile& f) {
  varnelDatabase db;
  EXPECT_TRUE(db.open(f.name(), f.path().c_str()));
  EXPECT_TRUE(engineOf(db).enterTransaction(true));
  oid_t id = engineOf(db).allocateRecord(64);
  db.commit();
  db.close();
  return id;
}

void setEntryInBothTables(const ScratchFile& f, oid_t id, uint32_t value) {
  for (uint32_t r = 0; r < 2; r++) patchFileWord(f.path(), fileWord(f.path(), rootField(r, 0)) + 4ULL * id, value);
}

struct OpenDamage {
  const char* what;
  std::function<void(const ScratchFile&)> damage;
  const char* message;
};

TEST(DamagedFile, OpenRefusesItNamingTheDamageAndLeavesItUntouched) {
  auto working = [](const ScratchFile& f) { return 1 - fileWord(f.path(), 4); };
  auto committed = [](const ScratchFile& f) { return fileWord(f.path(), 4); };
  const OpenDamage cases[] = {
      {"working index far beyond the end",
       [&](const ScratchFile& f) { patchFileWord(f.path(), rootField(working(f), 0), 0xFFFFF000); },
       "indexPos 4294963200 with 9216 entries extends beyond the end of the file"},
      {"working index in the header",
       [&](const ScratchFile& f) { patchFileWord(f.path(), rootField(working(f), 0), 4); },
       "indexPos 4 is not a valid index table position"},
      {"committed index capacity 0",
       [&](const ScratchFile& f) { patchFileWord(f.path(), rootField(committed(f), 2), 0); },
       "does not fit its index capacities 0"},
      {"working index capacity 0",
       [&](const ScratchFile& f) { patchFileWord(f.path(), rootField(working(f), 2), 0); },
       "does not fit its index capacities 0"},
      {"ids in use beyond any capacity",
       [&](const ScratchFile& f) {
         for (uint32_t r = 0; r < 2; r++) patchFileWord(f.path(), rootField(r, 4), 0xFFFFFFFF);
       },
       "handlesUsed 4294967295"},
      {"roots that disagree",
       [&](const ScratchFile& f) { patchFileWord(f.path(), rootField(working(f), 4), 8194); },
       "the roots do not describe the same state"},
      {"free chain head beyond the ids",
       [&](const ScratchFile& f) {
         for (uint32_t r = 0; r < 2; r++) patchFileWord(f.path(), rootField(r, 5), 0x7FFFFFFF);
       },
       "freeHandle 2147483647 is not an id in use"},
      {"dirty file whose committed spare table is beyond the end",
       [&](const ScratchFile& f) {
         patchFileWord(f.path(), 8, 1);
         patchFileWord(f.path(), rootField(committed(f), 1), 0x7FFFF000);
       },
       "sparePos 2147479552"},
      // The working index would be the committed one: copies made for a
      // change would never stop being shared.
      {"dirty file whose committed spare table is its index table",
       [&](const ScratchFile& f) {
         patchFileWord(f.path(), 8, 1);
         patchFileWord(f.path(), rootField(committed(f), 1), fileWord(f.path(), rootField(committed(f), 0)));
       },
       "the spare table overlaps the index table"},
      {"dirty file whose committed spare table starts inside its index table",
       [&](const ScratchFile& f) {
         patchFileWord(f.path(), 8, 1);
         patchFileWord(f.path(), rootField(committed(f), 1), fileWord(f.path(), rootField(committed(f), 0)) + 16);
       },
       "the spare table overlaps the index table"},
      // The working index is rebuilt there: written over a bitmap page or
      // over space held free, its entries become bitmap bits or a new copy.
      {"dirty file whose committed spare table lies on a bitmap page",
       [&](const ScratchFile& f) {
         patchFileWord(f.path(), 8, 1);
         const uint32_t table = fileWord(f.path(), rootField(committed(f), 0));
         patchFileWord(f.path(), rootField(committed(f), 1), fileWord(f.path(), table + 4 * dbBitmapFirstId) - tagPage);
       },
       "bitmap page 0 lies in an index table"},
      {"dirty file whose committed spare table is held free",
       [&](const ScratchFile& f) {
         patchFileWord(f.path(), 8, 1);
         const uint64_t tableBytes = 4ULL * fileWord(f.path(), rootField(committed(f), 3));
         patchFileWord(f.path(), rootField(committed(f), 1),
                       static_cast<uint32_t>((fileLength(f.path()) - tableBytes) / dbPageSize * dbPageSize));
       },
       "the bitmap calls the header, an index table or a bitmap page free"},
      {"roots sharing one index table",
       [&](const ScratchFile& f) {
         const uint32_t table = fileWord(f.path(), rootField(0, 0));
         patchFileWord(f.path(), rootField(0, 1), table);
         patchFileWord(f.path(), rootField(1, 0), table);
         patchFileWord(f.path(), rootField(1, 1), table);
       },
       "sparePos 4096 and indexPos 4096: the spare table overlaps the index table"},
      {"bitmap page beyond the end", [](const ScratchFile& f) { setEntryInBothTables(f, 2, 0x7FFFF001); },
       "bitmap page 0 (entry 2147479553) is not a page within the file"},
      {"bitmap page after a missing one",
       [](const ScratchFile& f) {
         setEntryInBothTables(f, 4, fileWord(f.path(), fileWord(f.path(), 16) + 4 * dbBitmapFirstId));
       },
       "bitmap page 2 (entry"},
      {"Metatable marked free", [](const ScratchFile& f) { setEntryInBothTables(f, 1, 0x80000000); },
       "the Metatable (id 1) is not a record within the file"},
      {"Metatable size beyond the end",
       [](const ScratchFile& f) { patchFileWord(f.path(), fileWord(f.path(), fileWord(f.path(), 16) + 4), 0x7FFFFFF0); },
       "the Metatable record's size 2147483632 does not fit the file"},
      {"Metatable row count without rows",
       [](const ScratchFile& f) {
         uint32_t meta = fileWord(f.path(), fileWord(f.path(), 16) + 4);
         patchFileWord(f.path(), meta + offsetof(dbTableDefinition, nRows), 3);
       },
       "the Metatable's row list ends after 0 of 3 rows"},
      {"Metatable name outside its record",
       [](const ScratchFile& f) {
         uint32_t meta = fileWord(f.path(), fileWord(f.path(), 16) + 4);
         patchFileWord(f.path(), meta + offsetof(dbTableDefinition, name) + 4, 0x7FFFFFF0);
       },
       "table definition 1: the table name does not lie within the record"},
      {"Metatable field entries off a word boundary",
       [](const ScratchFile& f) {
         uint32_t meta = fileWord(f.path(), fileWord(f.path(), 16) + 4);
         const size_t offs = meta + offsetof(dbTableDefinition, fields) + offsetof(dbVarying, offs);
         patchFileWord(f.path(), offs, fileWord(f.path(), offs) + 2);
       },
       "table definition 1: its field entries start at offset"},
  };
  for (const OpenDamage& d : cases) {
    SCOPED_TRACE(d.what);
    ScratchFile f;
    createWithRecord(f);
    d.damage(f);
    const std::vector<char> before = fileBytes(f.path());
    RecordingDatabase db;
    EXPECT_FALSE(db.open(f.name(), f.path().c_str()));
    ASSERT_EQ(db.errors.size(), 1u);
    EXPECT_EQ(db.errors[0].rfind("Database file was corrupted: ", 0), 0u) << db.errors[0];
    EXPECT_NE(db.errors[0].find(d.message), std::string::npos) << db.errors[0];
    EXPECT_TRUE(fileBytes(f.path()) == before) << "the refused file was changed";
  }
}

// A record whose entry says it is free, or whose id is beyond those in use,
// met inside a write transaction: damage is reported, the transaction's
// changes are gone, the lock is released and the database goes on.
TEST(DamagedFile, DamageMetInATransactionRollsItBack) {
  ScratchFile f;
  const oid_t row = createWithRecord(f);
  const uint32_t entry = fileWord(f.path(), fileWord(f.path(), rootField(fileWord(f.path(), 4), 0)) + 4ULL * row);
  setEntryInBothTables(f, row, entry | dbFreeHandleMarker);

  RecordingDatabase db;
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  const oid_t probes[] = {row, row + 1000};
  for (oid_t probe : probes) {
    SCOPED_TRACE(probe);
    db.errors.clear();
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    const uint32_t committedIds = engineOf(db).getUsedHandles();
    engineOf(db).allocateRecord(64);
    EXPECT_FALSE(engineOf(db).survivesDamage([&] { engineOf(db).recordAddress(probe); }));
    ASSERT_EQ(db.errors.size(), 1u);
    EXPECT_EQ(db.errors[0].rfind("database is damaged: ", 0), 0u) << db.errors[0];
    EXPECT_NE(db.errors[0].find(std::to_string(probe)), std::string::npos) << db.errors[0];
    const dbDatabaseThreadContext* ctx = engineOf(db).threadContext();
    EXPECT_EQ(ctx->writeAccess, 0);
    EXPECT_EQ(ctx->sharedAccess, 0);
    // Failed until the application ends it.
    EXPECT_TRUE(engineOf(db).transactionFailed());
    EXPECT_TRUE(db.rollback());
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    EXPECT_EQ(engineOf(db).getUsedHandles(), committedIds) << "the new record was rolled back";
    db.commit();
  }
  db.close();
}

// Entries that cannot name a record: between quanta, inside the header
// page. The record is reported damaged when read, and a change of it, once
// committed, would release space that no object owns.
TEST(DamagedFile, EntriesOutOfPlaceAreDamage) {
  struct EntryCase {
    const char* what;
    uint32_t (*entry)(uint32_t good);
  };
  const EntryCase cases[] = {
      {"between two quanta", [](uint32_t good) { return good + 8; }},
      {"in the header page", [](uint32_t) { return 16u; }},
      {"at the start of the file", [](uint32_t) { return 0u; }},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile f;
    const oid_t row = createWithRecord(f);
    const uint32_t good = fileWord(f.path(), fileWord(f.path(), rootField(fileWord(f.path(), 4), 0)) + 4ULL * row);
    setEntryInBothTables(f, row, c.entry(good));
    RecordingDatabase db;
    ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    EXPECT_FALSE(engineOf(db).survivesDamage([&] { engineOf(db).recordAddress(row); }));
    ASSERT_EQ(db.errors.size(), 1u);
    EXPECT_NE(db.errors[0].find("is not a record within the file"), std::string::npos) << db.errors[0];
    db.close();
  }
}

// A committed record whose size claims space beyond what was given to it:
// the bitmap holds that space free, so a new copy of the record may be put
// over the old one, which must not be copied onto itself.
TEST(DamagedFile, ChangesMeetingDamageFailAndRollBack) {
  struct ChangeCase {
    const char* what;
    std::function<void(dbDatabase&, oid_t)> change;
    const char* message;
  };
  const ChangeCase cases[] = {
      {"copying a record whose size reaches free space",
       [](dbDatabase& db, oid_t row) { engineOf(db).writableRecord(row, 0x8010); }, "reaches space held free"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile f;
    const oid_t row = createWithRecord(f);
    const uint32_t pos = fileWord(f.path(), fileWord(f.path(), rootField(fileWord(f.path(), 4), 0)) + 4ULL * row);
    ASSERT_LT(pos + 0x10000ULL, std::min<uint64_t>(fileLength(f.path()), dbBitmapPageCoverage));
    patchFileWord(f.path(), pos, 0x10000);

    RecordingDatabase db;
    ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    const uint32_t committedIds = engineOf(db).getUsedHandles();
    engineOf(db).allocateRecord(64);
    EXPECT_FALSE(engineOf(db).survivesDamage([&] { c.change(db, row); }));
    ASSERT_EQ(db.errors.size(), 1u);
    EXPECT_EQ(db.errors[0].rfind("database is damaged: ", 0), 0u) << db.errors[0];
    EXPECT_NE(db.errors[0].find(c.message), std::string::npos) << db.errors[0];
    EXPECT_TRUE(engineOf(db).transactionFailed());
    EXPECT_TRUE(db.rollback());
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    EXPECT_EQ(engineOf(db).getUsedHandles(), committedIds) << "the new record was rolled back";
    EXPECT_EQ(engineOf(db).indexEntry(row), pos) << "the damaged record was not moved";
    db.commit();
    db.close();
  }
}

// With the committed index being the working one, an object stays shared
// after its copy is placed; the copy of a bitmap page writes that page and
// so would copy it again, without end. It is damage instead.
TEST(DamagedFile, ACopyNeedingACopyOfItselfIsDamage) {
  ScratchFile f;
  createWithRecord(f);
  RecordingDatabase db;
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  uint32_t*& committed = dbAllocatorAccess::committedTable(db);
  uint32_t* const own = committed;
  committed = dbAllocatorAccess::workingTable(db);
  bool damaged = false;
  try {
    engineOf(db).writableObject(dbBitmapFirstId);
  } catch (const dbDatabaseDamaged&) {
    damaged = true;
  }
  committed = own;
  engineOf(db).abandonTransaction();
  EXPECT_TRUE(damaged);
  ASSERT_EQ(db.errors.size(), 1u);
  EXPECT_NE(db.errors[0].find("database is damaged: id 2 needs a copy of itself"), std::string::npos)
      << db.errors[0];
  EXPECT_TRUE(db.rollback());
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  EXPECT_EQ(engineOf(db).indexEntry(dbBitmapFirstId), engineOf(db).committedEntry(dbBitmapFirstId));
  engineOf(db).allocateRecord(64);
  EXPECT_TRUE(db.commit());
  db.close();
}

// The space of a record is held free by the bitmap: a new object is put
// there, the record is changed, then the new object's data overwrites the
// record's committed copy. The commit must not release what
// that copy now claims: an empty size would release nothing and leave the
// old copy's space marked for good, a large one would free live objects.
TEST(DamagedFile, CommitRefusesToReleaseAnOverwrittenCommittedCopy) {
  ScratchFile f;
  oid_t row = 0;
  uint32_t rowPos = 0, bitmapPos = 0;
  {
    varnelDatabase db;
    ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    row = engineOf(db).allocateRecord(64);
    const oid_t after = engineOf(db).allocateRecord(64);
    rowPos = engineOf(db).indexEntry(row);
    ASSERT_EQ(engineOf(db).indexEntry(after), rowPos + 64) << "the record behind keeps the copy from the freed space";
    bitmapPos = engineOf(db).indexEntry(dbBitmapFirstId) & ~dbInternalObjectMarker;
    db.commit();
    db.close();
  }
  for (uint32_t q = rowPos / dbAllocationQuantum; q < (rowPos + 64) / dbAllocationQuantum; q++) {
    const size_t word = bitmapPos + q / 32 * 4;
    patchFileWord(f.path(), word, fileWord(f.path(), word) & ~(1u << (q % 32)));
  }

  RecordingDatabase db;
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  offs_t taken = engineOf(db).allocateSpace(64);
  for (int n = 0; n < 1000 && taken < rowPos; n++) taken = engineOf(db).allocateSpace(64);  // free space before it
  ASSERT_EQ(taken, rowPos) << "the new object is not over the committed copy";
  engineOf(db).writableRecord(row, 128);
  ASSERT_NE(engineOf(db).indexEntry(row), rowPos);
  std::memset(engineOf(db).getImageBase() + taken, 0, 64);
  EXPECT_FALSE(db.commit());
  ASSERT_EQ(db.errors.size(), 1u);
  EXPECT_NE(db.errors[0].find("the committed copy of id " + std::to_string(row)), std::string::npos) << db.errors[0];
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  EXPECT_EQ(engineOf(db).indexEntry(row), rowPos) << "the change was rolled back";
  db.commit();
  db.close();
}

// The rollback after damage reads the Metatable to cut the links a failed
// insert made. The Metatable's space is held free and a new object's data
// zeroed its size: the rollback must still end the transaction, leaving
// that damage for the next reader to report.
TEST(DamagedFile, RollbackSurvivesAnOverwrittenMetatable) {
  ScratchFile f;
  const oid_t row = createWithRecord(f);
  const uint32_t table = fileWord(f.path(), rootField(fileWord(f.path(), 4), 0));
  const uint32_t metaPos = fileWord(f.path(), table + 4 * dbMetatableId);
  const uint32_t bitmapPos = fileWord(f.path(), table + 4 * dbBitmapFirstId) & ~dbInternalObjectMarker;
  const uint32_t metaSize = fileWord(f.path(), metaPos);
  for (uint32_t q = metaPos / dbAllocationQuantum; q < (metaPos + metaSize + 15) / dbAllocationQuantum; q++) {
    const size_t word = bitmapPos + q / 32 * 4;
    patchFileWord(f.path(), word, fileWord(f.path(), word) & ~(1u << (q % 32)));
  }

  RecordingDatabase db;
  ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
  ASSERT_TRUE(engineOf(db).enterTransaction(true));
  offs_t taken = engineOf(db).allocateSpace(16);
  for (int n = 0; n < 1000 && taken < metaPos; n++) taken = engineOf(db).allocateSpace(16);  // free space before it
  ASSERT_EQ(taken, metaPos) << "the new object is not over the Metatable";
  std::memset(engineOf(db).getImageBase() + taken, 0, 16);
  bool failed = false;
  EXPECT_NO_THROW(failed = !engineOf(db).survivesDamage([&] { engineOf(db).recordAddress(row + 1000); }));
  EXPECT_TRUE(failed);
  ASSERT_GE(db.errors.size(), 1u);
  EXPECT_NE(db.errors[0].find(std::to_string(row + 1000)), std::string::npos) << db.errors[0];
  EXPECT_EQ(engineOf(db).threadContext()->writeAccess, 0) << "the transaction did not end";
  EXPECT_TRUE(db.rollback());
  EXPECT_FALSE(engineOf(db).survivesDamage([&] {
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    engineOf(db).recordAddress(dbMetatableId);
  }));
  EXPECT_NE(db.errors.back().find("id 1 "), std::string::npos) << db.errors.back();
  db.close();
}

}  // namespace
}  // namespace varnel
