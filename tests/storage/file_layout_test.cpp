/*
 * Checks how a new database file is laid out: the sizes and positions that
 * dbNewFileLayout::compute derives from a requested file size and index capacity, the exact bytes
 * that one open and close with fixed arguments leaves on disk, and the Metatable record that
 * describes its own fields. The byte test reads 32-bit words at fixed offsets and cross-checks the
 * header roots, both index copies, the bitmap and the Metatable record against one another.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/table_definition.h"
#include "storage/file_layout.h"

namespace varnel {
namespace {

using test::RecordingDatabase;
using test::TempDir;

// The first two fields are the inputs to compute; the other four are its expected results. In
// every case the bitmap starts at 4096 + 8 * capacity, for example 4096 + 8 * 524288 = 4198400.
struct LayoutCase {
  uint32_t fileSize, indexCapacity;
  uint32_t expectCapacity, expectSize, expectBitmapPos, expectPages;
};

TEST(NewFileLayout, ComputedFromConstructorArguments) {
  const LayoutCase cases[] = {
      {1048576, 524288, 524288, 8388608, 4198400, 9},
      {0, 0, 9216, 1048576, 4096 + 8 * 9216, 1},
      {0, 1000000, 1000448, 16007168, 4096 + 8 * 1000448, 16},
  };
  for (const auto& c : cases) {
    dbNewFileLayout l = dbNewFileLayout::compute(c.fileSize, c.indexCapacity);
    EXPECT_EQ(l.indexCapacity, c.expectCapacity);
    EXPECT_EQ(l.fileSize, c.expectSize);
    EXPECT_EQ(l.bitmapPos, c.expectBitmapPos);
    EXPECT_EQ(l.bitmapPages, c.expectPages);
  }
}

// Copies the bytes instead of casting, so the offset need not be aligned; the value is read in
// host byte order.
uint32_t word(const std::vector<char>& f, size_t off) {
  uint32_t v;
  std::memcpy(&v, f.data() + off, 4);
  return v;
}

TEST(NewFileLayout, DemoArgumentsGiveTheExactBytes) {
  TempDir dir;
  std::string path = dir.path("demo.mem");
  {
    varnelDatabase db(dbAllAccess, 1048576, 4194304, 524288, 1);
    ASSERT_TRUE(db.open("demo", path.c_str()));
    db.close();
  }
  std::vector<char> f = test::readFile(path);
  ASSERT_EQ(f.size(), 8388608u);
  // header
  EXPECT_EQ(word(f, 0), 8388608u);
  EXPECT_EQ(word(f, 8), 0u) << "clean close leaves the file clean";
  EXPECT_EQ(word(f, 12), 1u);
  // The committed root may be either copy, so the loop checks both. Each root names its own index
  // first and the other copy second.
  uint32_t c = word(f, 4);
  ASSERT_LE(c, 1u);
  // The second index starts right after the first one: 4096 + 4 * 524288 = 2101248.
  uint32_t rootPos[2] = {4096, 2101248};
  for (int r = 0; r < 2; r++) {
    size_t root = 16 + 24 * r;
    EXPECT_EQ(word(f, root + 0), rootPos[r]);
    EXPECT_EQ(word(f, root + 4), rootPos[1 - r]);
    EXPECT_EQ(word(f, root + 8), 524288u);
    EXPECT_EQ(word(f, root + 12), 524288u);
    EXPECT_EQ(word(f, root + 16), 8194u);
    EXPECT_EQ(word(f, root + 20), 0u);
  }
  for (int r = 0; r < 2; r++) {
    size_t index = rootPos[r];
    EXPECT_EQ(word(f, index + 0), 0x80000000u);
    for (uint32_t j = 0; j < 9; j++) EXPECT_EQ(word(f, index + 4 * (2 + j)), (4198400 + 4096 * j) | 1);
    // Only the first nine page entries are in use; the remaining ones up to 8192 carry the free
    // marker.
    for (uint32_t j = 9; j < 8192; j++) ASSERT_EQ(word(f, index + 4 * (2 + j)), 0x80000000u);
    // Metatable record right after the bitmap pages.
    EXPECT_EQ(word(f, index + 4), 4235264u);
  }
  // The bitmap marks 0 .. 4235263 plus the Metatable record.
  const char* bitmap = f.data() + 4198400;
  // One bit stands for 16 bytes, so each bitmap byte covers 128 bytes of the file. That gives
  // 4235264 / 128 = 33088 bytes that must all be set.
  for (size_t i = 0; i < 4235264 / 128; i++) ASSERT_EQ(static_cast<uint8_t>(bitmap[i]), 0xFF) << i;
  uint32_t metaSize = metatableDefinitionSize();
  EXPECT_EQ(word(f, 4235264), metaSize);
  // The record is rounded up to whole 16-byte units. Its last unit must be marked and the unit
  // after it must be free.
  uint32_t quanta = (metaSize + 15) / 16;
  uint32_t firstFree = 4235264 / 16 + quanta;
  EXPECT_EQ((bitmap[firstFree / 8] >> (firstFree % 8)) & 1, 0);
  EXPECT_EQ((bitmap[(firstFree - 1) / 8] >> ((firstFree - 1) % 8)) & 1, 1);
}

TEST(NewFileLayout, MetatableDefinesItself) {
  std::vector<char> rec(metatableDefinitionSize());
  writeMetatableDefinition(rec.data());
  const auto* def = reinterpret_cast<const dbTableDefinition*>(rec.data());
  EXPECT_STREQ(def->nameText(), "Metatable");
  EXPECT_EQ(def->fields.size, 16u);
  EXPECT_EQ(def->fields.offs, 48);
  EXPECT_EQ(def->fixedSize, 48u);
  EXPECT_EQ(def->nColumns, 5u);
  EXPECT_STREQ(def->field(0)->nameText(), "name");
  EXPECT_STREQ(def->field(15)->nameText(), "lastRow");
  EXPECT_EQ(def->field(15)->type, 8u);
  EXPECT_EQ(def->field(15)->offset, 44u);
  EXPECT_STREQ(def->field(3)->tableNameText(), "");
  size_t strings = 10;
  const char* names[] = {"name", "fields", "fields[]", "fields[].name", "fields[].tableName",
                         "fields[].inverse", "fields[].type", "fields[].offset", "fields[].size",
                         "fields[].hashTable", "fields[].tTree", "fixedSize", "nRows", "nColumns",
                         "firstRow", "lastRow"};
  for (const char* n : names) strings += std::strlen(n) + 3;
  EXPECT_EQ(rec.size(), 752 + strings);
}

}  // namespace
}  // namespace varnel
