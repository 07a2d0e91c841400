// docs/file-format.md against the code: every structure table there must
// match the stored structs member by member, its constants the code's, and
// the header of a freshly made file must read back, with plain reads at the
// documented offsets, as the document says.
#include <cstddef>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/scratch_file_support.h"
#include "varnel/database.h"
#include "storage/file_layout.h"
#include "index/index.h"
#include "storage/table_definition.h"

namespace varnel {
namespace {

using test::fileLength;
using test::fileWord;
using test::ScratchFile;

// One row of a documented structure table: field name, byte offset and size. The defaulted ==
// compares all three, so two vectors of Members are equal only when every row matches in the same
// order.
struct Member {
  std::string field;
  size_t offset, size;
  bool operator==(const Member&) const = default;
};

// Lets gtest print a Member in failure messages, for example "isDirty @8 +4".
std::ostream& operator<<(std::ostream& os, const Member& m) {
  return os << m.field << " @" << m.offset << " +" << m.size;
}

using Layouts = std::map<std::string, std::vector<Member>>;

// Reads the whole markdown file into one string. If the file cannot be opened, the result is
// empty, and DescribesEveryStoredStructMemberByMember reports that before parsing anything.
std::string documentText() {
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/docs/file-format.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rows "| offset | size | `field` | ... |" of every table that follows a
// heading naming a structure ("### `dbFileHeader` ...").
Layouts documentedLayouts(const std::string& text) {
  Layouts layouts;
  // Any heading level, then a backquoted identifier. "### `dbIndexRoot` (24 bytes)" captures
  // dbIndexRoot, while "## Constants" does not match.
  const std::regex heading(R"(^#+ `(\w+)`.*)");
  // Offset and size must be plain decimal. The field may carry brackets, so `roots[0]` and
  // `roots[1]` are read as separate rows.
  const std::regex row(R"(^\| (\d+) \| (\d+) \| `([\w\[\]]+)` \|.*)");
  std::istringstream lines(text);
  std::string line, current;
  std::smatch m;
  while (std::getline(lines, line)) {
    // Every heading line resets current, so a table is attributed only to the nearest heading
    // above it. Tables under a heading that names no structure are skipped because current is then
    // empty.
    if (line.rfind("#", 0) == 0) {
      current = std::regex_match(line, m, heading) ? m[1].str() : "";
    } else if (!current.empty() && std::regex_match(line, m, row)) {
      // Rows are appended in document order, which matters because the comparison with codeLayouts
      // is order-sensitive. The regex guarantees digits, so stoul gets a well-formed number.
      layouts[current].push_back({m[3].str(), std::stoul(m[1].str()), std::stoul(m[2].str())});
    }
  }
  return layouts;
}

// "| `name` | value |" rows: the constants table.
std::map<std::string, uint64_t> documentedConstants(const std::string& text) {
  std::map<std::string, uint64_t> constants;
  // Matches anywhere in the document, not only under one heading. Base 0 lets stoull read "0x1000"
  // as 4096 and "4096" as decimal. A name listed twice keeps its last value.
  const std::regex row(R"(^\| `(\w+)` \| (0x[0-9A-Fa-f]+|\d+) \|.*)");
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, row)) constants[m[1].str()] = std::stoull(m[2].str(), nullptr, 0);
  }
  return constants;
}

// #f turns the member name into the string compared with the document's backquoted field. The
// offset and size come from the compiler's actual layout of S.
#define MEMBER(S, f) Member{#f, offsetof(S, f), sizeof(S::f)}

// Built once on first use. Each vector must list members in the same order as the document's rows.
// roots is split into two rows of sizeof(dbIndexRoot) each, since MEMBER cannot name an array
// element.
const Layouts& codeLayouts() {
  static const Layouts layouts = {
      {"dbFileHeader",
       {MEMBER(dbFileHeader, size), MEMBER(dbFileHeader, committedRoot), MEMBER(dbFileHeader, isDirty),
        MEMBER(dbFileHeader, isInitialized),
        Member{"roots[0]", offsetof(dbFileHeader, roots), sizeof(dbIndexRoot)},
        Member{"roots[1]", offsetof(dbFileHeader, roots) + sizeof(dbIndexRoot), sizeof(dbIndexRoot)}}},
      {"dbIndexRoot",
       {MEMBER(dbIndexRoot, indexPos), MEMBER(dbIndexRoot, sparePos), MEMBER(dbIndexRoot, indexCapacity),
        MEMBER(dbIndexRoot, spareCapacity), MEMBER(dbIndexRoot, handlesUsed), MEMBER(dbIndexRoot, freeHandle)}},
      {"dbRecordHeader", {MEMBER(dbRecordHeader, size), MEMBER(dbRecordHeader, next), MEMBER(dbRecordHeader, prev)}},
      {"dbVarying", {MEMBER(dbVarying, size), MEMBER(dbVarying, offs)}},
      {"dbTableDefinition",
       {MEMBER(dbTableDefinition, header), MEMBER(dbTableDefinition, name), MEMBER(dbTableDefinition, fields),
        MEMBER(dbTableDefinition, fixedSize), MEMBER(dbTableDefinition, nRows), MEMBER(dbTableDefinition, nColumns),
        MEMBER(dbTableDefinition, firstRow), MEMBER(dbTableDefinition, lastRow)}},
      {"dbStoredField",
       {MEMBER(dbStoredField, name), MEMBER(dbStoredField, tableName), MEMBER(dbStoredField, inverse),
        MEMBER(dbStoredField, type), MEMBER(dbStoredField, offset), MEMBER(dbStoredField, size),
        MEMBER(dbStoredField, hashTable), MEMBER(dbStoredField, tTree)}},
      {"dbHashTable", {MEMBER(dbHashTable, bucketCount), MEMBER(dbHashTable, usedBuckets), MEMBER(dbHashTable, firstPage)}},
      {"dbHashItem", {MEMBER(dbHashItem, nextItem), MEMBER(dbHashItem, recordId), MEMBER(dbHashItem, hashCode)}},
      {"dbTtreeRoot", {MEMBER(dbTtreeRoot, rootNode)}},
      {"dbTtreeNode",
       {MEMBER(dbTtreeNode, leftNode), MEMBER(dbTtreeNode, rightNode), MEMBER(dbTtreeNode, balance),
        MEMBER(dbTtreeNode, padding), MEMBER(dbTtreeNode, itemCount), MEMBER(dbTtreeNode, items)}},
  };
  return layouts;
}

// The struct sizes, including any trailing padding. The tiling check requires the last documented
// row to end exactly here.
const std::map<std::string, size_t>& codeSizes() {
  static const std::map<std::string, size_t> sizes = {
      {"dbFileHeader", sizeof(dbFileHeader)},     {"dbIndexRoot", sizeof(dbIndexRoot)},
      {"dbRecordHeader", sizeof(dbRecordHeader)}, {"dbVarying", sizeof(dbVarying)},
      {"dbTableDefinition", sizeof(dbTableDefinition)}, {"dbStoredField", sizeof(dbStoredField)},
      {"dbHashTable", sizeof(dbHashTable)},       {"dbHashItem", sizeof(dbHashItem)},
      {"dbTtreeRoot", sizeof(dbTtreeRoot)},       {"dbTtreeNode", sizeof(dbTtreeNode)},
  };
  return sizes;
}

TEST(FileFormatDocument, DescribesEveryStoredStructMemberByMember) {
  const std::string text = documentText();
  ASSERT_FALSE(text.empty()) << "docs/file-format.md not found under " << VARNEL_SOURCE_DIR;
  const Layouts documented = documentedLayouts(text);
  for (const auto& [name, members] : codeLayouts()) {
    SCOPED_TRACE(name);
    auto it = documented.find(name);
    ASSERT_NE(it, documented.end()) << "no table for " << name;
    // Whole-vector equality: a missing, extra, renamed, moved or resized row all fail here.
    EXPECT_EQ(it->second, members);
    // The rows tile the struct: no gap, no overlap, nothing past its end.
    size_t end = 0;
    for (const Member& m : it->second) {
      // For rows "@0 +4" then "@8 +4", end is 4 when the second row is checked, so the gap is
      // reported with that row.
      EXPECT_EQ(m.offset, end) << m;
      end = m.offset + m.size;
    }
    // A struct whose padding after its last member has no row fails here even if every documented
    // row is right.
    EXPECT_EQ(end, codeSizes().at(name));
  }
  // The reverse direction: a structure the document describes but codeLayouts lacks is flagged,
  // keeping both lists in step.
  for (const auto& [name, rows] : documented) {
    EXPECT_TRUE(codeLayouts().count(name)) << "the document describes " << name << ", which this test does not know";
  }
}

TEST(FileFormatDocument, ConstantsAreTheCodes) {
  const auto documented = documentedConstants(documentText());
  const std::map<std::string, uint64_t> code = {
      {"dbAllocationQuantum", dbAllocationQuantum},   {"dbPageSize", dbPageSize},
      {"handlesPerIndexPage", handlesPerIndexPage},   {"dbFreeHandleMarker", dbFreeHandleMarker},
      {"dbInternalObjectMarker", dbInternalObjectMarker}, {"dbMetatableId", dbMetatableId},
      {"dbBitmapFirstId", dbBitmapFirstId},           {"dbMaxBitmapPages", dbMaxBitmapPages},
      {"dbFirstRecordId", dbFirstRecordId},           {"dbBitmapPageCoverage", dbBitmapPageCoverage},
      {"dbMaxObjectEnd", dbMaxObjectEnd},             {"dbFormatMarkerPos", dbFormatMarkerPos},
  };
  // Map equality, so a constant missing from either side, an extra one, or a differing value all
  // fail.
  EXPECT_EQ(documented, code);
}

// A fresh file made with initial size and index capacity 0: the document's
// "A new file" gives C = 9216, S = 1048576.
TEST(FileFormatDocument, FreshFileReadsBackAtTheDocumentedOffsets) {
  const Layouts doc = documentedLayouts(documentText());
  // Looks up a field's documented offset. An undocumented field records a failure and returns 0 so
  // the remaining checks still run.
  auto offsetOf = [&](const char* structName, const std::string& field) -> size_t {
    for (const Member& m : doc.at(structName))
      if (m.field == field) return m.offset;
    ADD_FAILURE() << structName << "." << field << " is not documented";
    return 0;
  };
  // doc.at inside offsetOf would throw for an absent structure, so all four are required before
  // any lookup.
  ASSERT_TRUE(doc.count("dbFileHeader") && doc.count("dbIndexRoot") && doc.count("dbRecordHeader") &&
              doc.count("dbTableDefinition"));
  const size_t sizeAt = offsetOf("dbFileHeader", "size");
  const size_t rootAt = offsetOf("dbFileHeader", "committedRoot");
  const size_t dirtyAt = offsetOf("dbFileHeader", "isDirty");
  const size_t initAt = offsetOf("dbFileHeader", "isInitialized");
  const size_t rootsAt[2] = {offsetOf("dbFileHeader", "roots[0]"), offsetOf("dbFileHeader", "roots[1]")};
  auto rootField = [&](int r, const char* field) { return rootsAt[r] + offsetOf("dbIndexRoot", field); };

  constexpr uint32_t C = 9216, S = 1048576;
  // The header page takes the first 4096 bytes, and each index table takes 4 * 9216 = 36864 bytes.
  // The tables therefore sit at 4096 and 40960, and the bitmap at 4096 + 73728 = 77824.
  constexpr uint32_t tablePos[2] = {4096, 4096 + 4 * C};
  constexpr uint32_t bitmapPos = 4096 + 8 * C;

  ScratchFile f("formatdoc");
  {
    varnelDatabase db(dbAllAccess, 0, 0, 0, 1);
    ASSERT_TRUE(db.open(f.name(), f.path().c_str()));
    // Read through the file, not the mapping: what another program sees.
    EXPECT_EQ(fileLength(f.path()), S);
    EXPECT_EQ(fileWord(f.path(), sizeAt), S);
    EXPECT_EQ(fileWord(f.path(), initAt), 1u);
    EXPECT_EQ(fileWord(f.path(), dirtyAt), 1u) << "open and not yet closed";
    // Guarded to 0 or 1 before it indexes tablePos below.
    const uint32_t committed = fileWord(f.path(), rootAt);
    ASSERT_LE(committed, 1u);
    for (int r = 0; r < 2; r++) {
      SCOPED_TRACE("root " + std::to_string(r));
      EXPECT_EQ(fileWord(f.path(), rootField(r, "indexPos")), tablePos[r]);
      // The roots swap tables: each root's spare table is the other root's index table.
      EXPECT_EQ(fileWord(f.path(), rootField(r, "sparePos")), tablePos[1 - r]);
      EXPECT_EQ(fileWord(f.path(), rootField(r, "indexCapacity")), C);
      EXPECT_EQ(fileWord(f.path(), rootField(r, "spareCapacity")), C);
      EXPECT_EQ(fileWord(f.path(), rootField(r, "handlesUsed")), dbFirstRecordId) << "only the Metatable exists";
      EXPECT_EQ(fileWord(f.path(), rootField(r, "freeHandle")), 0u);
    }

    // The committed index table: id 0 free, id 1 a record, id 2 the first
    // bitmap page (tag 1) right after the two tables, ids past the
    // bitmap's one page free.
    const uint32_t table = tablePos[committed];
    EXPECT_EQ(fileWord(f.path(), table + 4 * 0), dbFreeHandleMarker);
    // With bitmapPos 77824, the expected entry is 77825: the page's position with tag 1 in its low
    // bits.
    EXPECT_EQ(fileWord(f.path(), table + 4 * dbBitmapFirstId), bitmapPos | 1u);
    EXPECT_EQ(fileWord(f.path(), table + 4 * (dbBitmapFirstId + 1)), dbFreeHandleMarker);
    const uint32_t meta = fileWord(f.path(), table + 4 * dbMetatableId);
    EXPECT_EQ(meta & (dbFreeHandleMarker | dbInternalObjectMarker), 0u) << "a record entry";
    EXPECT_EQ(meta, bitmapPos + dbPageSize) << "allocated right after the bitmap";
    // The bitmap marks everything up to the end of its own page.
    EXPECT_EQ(fileWord(f.path(), bitmapPos), 0xFFFFFFFFu);

    // The Metatable record: its size, and an empty table list.
    EXPECT_EQ(fileWord(f.path(), meta + offsetOf("dbRecordHeader", "size")), metatableDefinitionSize());
    EXPECT_EQ(fileWord(f.path(), meta + offsetOf("dbTableDefinition", "nRows")), 0u);
    EXPECT_EQ(fileWord(f.path(), meta + offsetOf("dbTableDefinition", "fixedSize")), 48u);
    EXPECT_EQ(fileWord(f.path(), meta + offsetOf("dbTableDefinition", "nColumns")), 5u);
    EXPECT_EQ(fileWord(f.path(), meta + offsetOf("dbTableDefinition", "firstRow")), 0u);
    db.close();
  }
  // Read after the destructor has closed the database. The header's size must also equal the real
  // length of the file on disk.
  EXPECT_EQ(fileWord(f.path(), dirtyAt), 0u) << "a clean close clears it";
  EXPECT_EQ(fileWord(f.path(), sizeAt), fileLength(f.path()));
}

}  // namespace
}  // namespace varnel
