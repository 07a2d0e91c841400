// info on files damaged in one place each: it must name the damage, exit 3,
// and never crash or read outside the file (the tool runs under the
// sanitizers in the sanitizer build).
#include <functional>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "tools/tool_support.h"
#include "storage/table_definition.h"
#include "storage/file_layout.h"

namespace varnel {
namespace {

using test::fileWord;
using test::runTool;
using test::setFileWord;
using test::TempDir;

// A clean file with one table of two rows, and where things are in it.
struct Sample {
  std::string path;
  uint32_t length = 0;
  // The root numbered by the word at byte 4 of the file.
  uint32_t c = 0;  // committed root
  // Byte offsets of the two roots' index tables, read from field 0 of each root.
  uint32_t indexPos[2] = {0, 0};
  oid_t table = 0;
  // Ids of the rows added to the sample table, in the order addRows returned them.
  std::vector<oid_t> rows;

  // Roots start at byte 16, 24 bytes each, with 4-byte fields. Field 0 of root 1 is at 40. The
  // cases use field 2 as the capacity, field 4 as the ids in use and field 5 as the free chain
  // start.
  static uint64_t rootField(uint32_t r, uint32_t field) { return 16 + 24 * r + 4 * field; }
  // Reads the committed table only, four bytes per id.
  uint32_t entry(oid_t id) const { return fileWord(path, indexPos[c] + 4ULL * id); }
  void setEntry(oid_t id, uint32_t value) const {
    // Writes both index tables so they keep agreeing, and the only damage is the one a case means.
    for (uint32_t pos : indexPos) setFileWord(path, pos + 4ULL * id, value);
  }
  void setBothRoots(uint32_t field, uint32_t value) const {
    for (uint32_t r = 0; r < 2; r++) setFileWord(path, rootField(r, field), value);
  }
};

// Creates a file at the smallest sizes and adds one two-column table with two rows. After closing,
// it reads the positions back from the bytes, so they reflect what the engine wrote.
Sample makeSample(const std::string& path) {
  Sample s;
  s.path = path;
  EXPECT_EQ(runTool({"create", path, "--initial-size", "0", "--index-capacity", "0"}).status, 0);
  {
    test::RecordingDatabase db(dbAllAccess, 0, 4194304, 0, 1);
    EXPECT_TRUE(db.open("sample", path.c_str()));
    s.table = test::addTableDefinition(db, "Sample", {"a", "b"});
    s.rows = test::addRows(db, s.table, 2, 32);
    db.close();
  }
  s.length = static_cast<uint32_t>(test::readFile(path).size());
  s.c = fileWord(path, 4);
  for (uint32_t r = 0; r < 2; r++) s.indexPos[r] = fileWord(path, Sample::rootField(r, 0));
  return s;
}

struct DamageCase {
  const char* what;
  std::function<void(const Sample&)> damage;
  const char* message;
};

// Every case starts from a fresh sample and damages one place.
TEST(ToolInfo, NamesDamageInsteadOfCrashing) {
  const DamageCase cases[] = {
      {"invalid committed root", [](const Sample& s) { setFileWord(s.path, 4, 7); }, "committedRoot is 7"},
      {"index table past the end",
       [](const Sample& s) { setFileWord(s.path, Sample::rootField(s.c, 0), s.length - 16); },
       "extends beyond the end of the file"},
      {"more ids than capacity",
       [](const Sample& s) { s.setBothRoots(4, fileWord(s.path, Sample::rootField(0, 2)) + 1); },
       "exceeds indexCapacity"},
      {"roots disagree",
       [](const Sample& s) { setFileWord(s.path, Sample::rootField(1 - s.c, 4), dbFirstRecordId + 1); },
       "disagree"},
      {"index tables differ", [](const Sample& s) { setFileWord(s.path, s.indexPos[1 - s.c] + 4ULL * s.rows[0], 0x80000000); },
       "entries differ"},
      {"header size", [](const Sample& s) { setFileWord(s.path, 0, s.length - dbBitmapPageCoverage); },
       "differs from the file length"},
      {"Metatable beyond the end", [](const Sample& s) { s.setEntry(dbMetatableId, s.length + 4096); },
       "Metatable: id 1: record offset"},
      {"Metatable size", [](const Sample& s) { setFileWord(s.path, s.entry(dbMetatableId), 0xFFFFFFF0); },
       "cannot hold a table definition"},
      {"table name unterminated", [](const Sample& s) { setFileWord(s.path, s.entry(s.table) + 12, 100000); },
       "table name lies outside the record"},
      {"unknown tag", [](const Sample& s) { s.setEntry(s.rows[0], s.entry(s.rows[0]) | 6); }, "unknown tag 6"},
      {"record outside the file", [](const Sample& s) {
         // The entry is aimed 16 bytes before the end, and the word there is set to 64, so the
         // record would run past the file.
         s.setEntry(s.rows[1], s.length - 16);
         setFileWord(s.path, s.length - 16, 64);
       },
       "extend beyond the end of the file"},
      {"row cycle",
       [](const Sample& s) {
         // Row 1's word at offset 4 now names row 0. Together with clearing the word at 44 of the
         // table definition, following the rows from row 0 never reaches an end.
         setFileWord(s.path, s.entry(s.rows[1]) + 4, s.rows[0]);
         setFileWord(s.path, s.entry(s.table) + 44, 0);
       },
       "runs in a cycle"},
      {"row count", [](const Sample& s) { setFileWord(s.path, s.entry(s.table) + 32, 5); }, "2 rows linked, nRows says 5"},
      {"table list cut",
       [](const Sample& s) { setFileWord(s.path, s.entry(dbMetatableId) + 40, s.rows[0] + 100); },
       "is not a record"},
      {"free chain", [](const Sample& s) { s.setBothRoots(5, s.rows[0]); }, "which is in use"},
      {"bitmap bit cleared",
       [](const Sample& s) {
         // Byte position of the second row, taken from the committed table.
         uint32_t pos = s.entry(s.rows[1]);
         // Each bitmap page covers dbBitmapPageCoverage file bytes. Its id follows
         // dbBitmapFirstId, and its entry is stripped of the internal marker to give the page's
         // byte offset.
         uint32_t page = s.entry(dbBitmapFirstId + pos / dbBitmapPageCoverage) & ~dbInternalObjectMarker;
         // One bit stands for 16 file bytes, so one bitmap byte covers 128.
         uint64_t byte = page + (pos % dbBitmapPageCoverage) / 128;
         uint64_t word = byte & ~3ULL;
         // The byte is widened to its aligned 4-byte word so setFileWord can clear the bit. For an
         // offset of 4000 within a page, the byte is 31, the word starts at 28, and the bit is 3·8
         // + (250 % 8) = 26.
         setFileWord(s.path, word, fileWord(s.path, word) & ~(1u << ((byte - word) * 8 + (pos / 16) % 8)));
       },
       "is not marked in use in the bitmap"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Sample s = makeSample(dir.path("sample.mem"));
    // Checking the undamaged sample first means a failure below comes from the damage alone.
    ASSERT_EQ(runTool({"info", s.path}).status, 0) << "the sample is sound before the damage";
    c.damage(s);
    auto r = runTool({"info", s.path});
    // Damage gives status 3, distinct from the 1 for files that are not databases at all.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The parts read before the damage must still be printed on standard output.
    EXPECT_NE(r.out.find("header: "), std::string::npos) << "what could be read is still shown";
  }
}

// Every committed entry points far beyond the end. The report must collapse them into a summary
// ("more object problems") and stay under 8192 bytes.
TEST(ToolInfo, WreckedIndexGivesABoundedReport) {
  TempDir dir;
  Sample s = makeSample(dir.path("wrecked.mem"));
  // Every entry of the committed table becomes a record far beyond the end.
  uint32_t handles = fileWord(s.path, Sample::rootField(s.c, 4));
  // One word per id in use, all set to the same out-of-file offset.
  std::vector<uint32_t> junk(handles, 0x7FFFFFF0);
  FILE* f = fopen(s.path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  // The file is written in place at the committed table only. The other table is left alone,
  // though the cases expect damage to be reported either way.
  fseek(f, s.indexPos[s.c], SEEK_SET);
  fwrite(junk.data(), 4, junk.size(), f);
  fclose(f);
  auto r = runTool({"info", s.path});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("more object problems"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_LT(r.err.size(), 8192u) << "one line per damaged entry is no report";
}

}  // namespace
}  // namespace varnel
