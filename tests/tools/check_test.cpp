// varnel check: sound databases of several shapes pass; a table of damages,
// each in one place, is found and named; the file is never changed; random
// damage never crashes the tool (it runs under the sanitizers in the
// sanitizer build). Also the removal check of TempDir that runs the tool on
// every database a test leaves behind.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/test_util.h"
#include "tools/check_support.h"
#include "tools/tool_support.h"
#include "storage/file_layout.h"

namespace varnel {
namespace {

using test::FileView;
using test::readFile;
using test::runTool;
using test::SampleStage;
using test::TempDir;
using test::ToolRun;

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
  // The stream truncates, so each damage case rewrites the pristine bytes in full over the
  // previous case's file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct timespec modified(const std::string& path) {
  struct stat st {};
  // A failed stat leaves st zeroed, so a missing file reads as time 0 both before and after.
  stat(path.c_str(), &st);
  return st.st_mtim;
}

// Runs the check and makes sure it left the file exactly as it was.
ToolRun checkUnchanged(const std::string& path) {
  std::vector<char> before = readFile(path);
  struct timespec t = modified(path);
  ToolRun r = runTool({"check", path});
  EXPECT_TRUE(readFile(path) == before) << "the check changed the file";
  struct timespec t2 = modified(path);
  // Content and nanosecond modification time are both compared: writing identical bytes would keep
  // the content equal but move the time.
  EXPECT_TRUE(t.tv_sec == t2.tv_sec && t.tv_nsec == t2.tv_nsec) << "the check touched the file";
  return r;
}

struct Shape {
  const char* what;
  std::function<void(const std::string& path)> make;
  // dirty says whether the check must print that the file was not closed cleanly.
  bool dirty = false;
};

TEST(ToolCheck, SoundDatabasesOfEveryShapePass) {
  const Shape shapes[] = {
      {"a new file", [](const std::string& p) { ASSERT_EQ(runTool({"create", p}).status, 0); }},
      {"the demo's tables",
       [](const std::string& p) {
         ASSERT_EQ(runTool({"generate", p, "--buyers", "40", "--products", "12", "--contracts", "300", "--seed", "5"})
                       .status,
                   0);
       }},
      {"the demo's tables past the first hash size, growing index and file",
       [](const std::string& p) {
         // An initial size and index capacity of 0 make the 20000 contracts force both the index
         // and the file to grow.
         ASSERT_EQ(runTool({"generate", p, "--buyers", "50", "--products", "20", "--contracts", "20000", "--seed", "6",
                            "--initial-size", "0", "--index-capacity", "0"})
                       .status,
                   0);
       }},
      {"indices of every key type and inverse references",
       [](const std::string& p) { test::writeSample(p, 400, SampleStage::inserted); }},
      {"after removes, updates and a rollback", [](const std::string& p) { test::writeSample(p, 400, SampleStage::reworked); }},
      {"a large batch out of key order, read, changed and partly rolled back in its transaction",
       [](const std::string& p) { test::writeSample(p, 6000, SampleStage::batched); }},
      {"a crash during an insert, before recovery", [](const std::string& p) { test::crashDuringInsert(p, 150); },
       true},
      {"a crash during an insert, after recovery",
       [](const std::string& p) {
         test::crashDuringInsert(p, 150);
         ASSERT_EQ(runTool({"recover", p}).status, 0);
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    // Each shape is built and checked in its own TempDir, so no shape's file reaches the next.
    TempDir dir;
    std::string path = dir.path("sound.mem");
    shape.make(path);
    ToolRun r = checkUnchanged(path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(path + ": no problems found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("problem:"), std::string::npos) << r.out;
    // Only the crash shape before recovery must report the unclean close; after recover the notice
    // is gone.
    EXPECT_EQ(r.out.find("not closed cleanly") != std::string::npos, shape.dirty) << r.out;
  }
}

TEST(ToolCheck, CountsWhatItChecked) {
  TempDir dir;
  std::string path = dir.path("counted.mem");
  test::writeSample(path, 200, SampleStage::inserted);
  ToolRun r = runTool({"check", path});
  // 5 groups and 200 items; ten hashed and tree-indexed fields of the items
  // and the groups' title tree.
  EXPECT_NE(r.out.find("(2 tables, 205 rows, 10 hash indices, 11 T-trees"), std::string::npos) << r.out;
}

// The reworked sample with the places its damages are made in.
struct Sample {
  FileView file;
  std::map<std::string, test::TableIds> tables;
  std::vector<oid_t> items;
  std::vector<oid_t> groups;

  // operator[] inserts a zeroed FieldIds for an unknown name, so a misspelt field yields zeros
  // rather than an error.
  const test::FieldIds& item(const std::string& field) { return tables["ckItem"].fields[field]; }
  uint32_t hashItem(oid_t header, size_t n) {
    auto heads = file.buckets(header);
    // at() throws when the index has fewer than n + 1 non-empty buckets.
    return heads.at(n).second;
  }
  // The first word of a T-tree's header object is taken as its root node's id.
  oid_t treeRootNode(const std::string& field) { return file.word(file.pos(item(field).tree)); }
  // The free ids on the chain, in chain order.
  std::vector<oid_t> freeChain() {
    std::vector<oid_t> ids;
    // A free entry has its top bit set and the next free id in the other 31 bits. The walk stops
    // at 0 or after 10 ids, so a cycle cannot keep it going.
    for (oid_t id = file.rootField(5); id != 0 && ids.size() < 10; id = file.entry(id) & 0x7FFFFFFF) ids.push_back(id);
    return ids;
  }
  // A unit of the file that the bitmap describes and marks free.
  uint64_t freeUnit() {
    std::vector<char> bytes = readFile(file.path);
    // Bitmap pages are consecutive ids from dbBitmapFirstId, continuing while an entry has its top
    // bit clear and its low flag bits equal to 1.
    for (oid_t id = dbBitmapFirstId; (file.entry(id) & 0x80000007u) == 1; id++) {
      uint32_t page = file.pos(id);
      // Bytes are scanned from the end of each page, and the pos bound skips bits that describe
      // space past the end of the file.
      for (uint32_t j = dbPageSize; j-- > 0;) {
        // Each bitmap byte covers eight 16-byte units, 128 bytes: byte 10 of the first bitmap page
        // starts at offset 1280, and a byte 0b00000111 there gives k = 3 and unit 1328.
        uint64_t pos = (uint64_t{id - dbBitmapFirstId} * dbPageSize + j) * 128;
        if (static_cast<uint8_t>(bytes[page + j]) != 0xFF && pos < bytes.size()) {
          uint32_t k = 0;
          while ((bytes[page + j] >> k) & 1) k++;
          return pos + 16 * k;
        }
      }
    }
    ADD_FAILURE() << "no free unit";
    return 0;
  }
  // Flips the bitmap bit of the unit at `pos`.
  void flipBitmapBit(uint64_t pos) {
    // pos / dbBitmapPageCoverage picks the bitmap page; the remainder divided by 128 picks the
    // byte within it.
    uint32_t page = file.pos(dbBitmapFirstId + static_cast<uint32_t>(pos / dbBitmapPageCoverage));
    uint64_t byte = page + (pos % dbBitmapPageCoverage) / 128;
    uint64_t word = byte & ~3ULL;
    // The byte is changed through its aligned word, with byte b of the word taken as bits 8b to
    // 8b+7. For unit 1328 the byte is 10 and the word starts at 8, so bit 2·8 + 83 % 8 = 19 flips.
    file.setWord(word, file.word(word) ^ (1u << ((byte - word) * 8 + (pos / 16) % 8)));
  }
};

struct DamageCase {
  const char* what;
  std::function<void(Sample&)> damage;
  // A fragment that the check's output must contain.
  const char* message;
};

TEST(ToolCheck, NamesEachDamage) {
  TempDir dir;
  // Damaged files stay in the directory, so its removal check is switched off.
  dir.skipIntegrityCheck();
  std::string pristine = dir.path("pristine.mem");
  test::writeSample(pristine, 300, SampleStage::reworked);
  std::vector<char> bytes = readFile(pristine);
  Sample base;
  base.file.path = pristine;
  // Ids and offsets are read once from the pristine file; they hold for every case because each
  // case starts from the same bytes.
  base.tables = test::tableIds(pristine);
  base.items = test::rowIds(pristine, "ckItem");
  base.groups = test::rowIds(pristine, "ckGroup");
  // The free-chain cases need two free ids, and the row cases index items up to items[40].
  ASSERT_GE(base.freeChain().size(), 2u);
  ASSERT_GT(base.items.size(), 100u);

  const DamageCase cases[] = {
      {"bitmap marks free space in use",
       [](Sample& s) { s.flipBitmapBit(s.freeUnit()); },
       "16 bytes at offset"},
      {"bitmap misses a unit inside a row",
       [](Sample& s) { s.flipBitmapBit(s.file.pos(s.items[3]) + 16); },
       "bytes are not marked in use in the bitmap (first at offset"},
      {"index entry outside the file", [](Sample& s) { s.file.setEntry(s.items[5], s.file.length() + 4096); },
       "is beyond the end of the file"},
      {"two objects overlap",
       [](Sample& s) {
         oid_t a = s.hashItem(s.item("i4").hash, 0), b = s.hashItem(s.item("i4").hash, 1);
         // The first items of the first two non-empty i4 buckets are different rows; giving a the
         // entry of b makes both ids point at one position.
         s.file.setEntry(a, s.file.entry(b));
       },
       "overlaps id"},
      {"broken row link", [](Sample& s) { s.file.setWord(s.file.pos(s.items[10]) + 8, 0); }, "links back to 0 instead of"},
      {"wrong nRows",
       [](Sample& s) {
         uint32_t def = s.file.pos(s.tables["ckItem"].id);
         // The table definition's word 32 bytes in is its nRows; raising it by 1 leaves the linked
         // rows one short.
         s.file.setWord(def + 32, s.file.word(def + 32) + 1);
       },
       "rows linked, nRows says"},
      {"a row left out of the list",
       [](Sample& s) {
         // items[20] vanishes from the list but stays indexed
         uint32_t before = s.file.pos(s.items[19]), after = s.file.pos(s.items[21]);
         // At a row's position, word +4 is the next link and word +8 the previous one. Rows 19 and
         // 21 are joined around row 20 and nRows is lowered, so the list stays consistent and only
         // the indices still hold row 20.
         s.file.setWord(before + 4, s.items[21]);
         s.file.setWord(after + 8, s.items[19]);
         uint32_t def = s.file.pos(s.tables["ckItem"].id);
         s.file.setWord(def + 32, s.file.word(def + 32) - 1);
       },
       "(a record, "},
      {"a record id taken out of a T-tree node",
       [](Sample& s) {
         uint32_t node = s.file.pos(s.treeRootNode("i4"));
         // The node's word at +8 carries the item count from bit 16 up, so the check sees one id
         // fewer in the root node and finds a row missing from the tree.
         s.file.setWord(node + 8, s.file.word(node + 8) - (1u << 16));  // itemCount - 1
       },
       "rows are missing (first: id"},
      {"two T-tree items swapped",
       [](Sample& s) {
         uint32_t node = s.file.pos(s.treeRootNode("i4"));
         // The words at +12 and +16 are the node's first two record ids. i4 keys are all distinct
         // in this sample (k·7919 mod 100003 for 300 rows, changed ones raised by 1000000), so
         // swapping the two ids must break the order.
         uint32_t a = s.file.word(node + 12), b = s.file.word(node + 16);
         s.file.setWord(node + 12, b);
         s.file.setWord(node + 16, a);
       },
       "but its key is smaller"},
      {"T-tree balance factor",
       [](Sample& s) {
         uint32_t node = s.file.pos(s.treeRootNode("name"));
         uint32_t w = s.file.word(node + 8);
         // The low byte is read as a signed balance: 1 becomes 0 and anything else becomes 1, so
         // the stored value always changes.
         s.file.setWord(node + 8, (w & ~0xFFu) | static_cast<uint8_t>(static_cast<int8_t>(w & 0xFF) == 1 ? 0 : 1));
       },
       "has balance"},
      {"hash item with a wrong code",
       [](Sample& s) {
         // Adding the bucket count keeps the bucket: only the code is wrong.
         oid_t header = s.item("name").hash;
         uint32_t item = s.file.pos(s.hashItem(header, 3));
         // With 1024 buckets, for instance, a code of 5000 becomes 6024; both are 904 modulo 1024,
         // so only the code comparison can catch it.
         s.file.setWord(item + 8, s.file.word(item + 8) + s.file.word(s.file.pos(header)));
       },
       "but the record's key hashes to"},
      {"hash item in the wrong bucket",
       [](Sample& s) {
         uint32_t item = s.file.pos(s.hashItem(s.item("r8").hash, 0));
         // Adding 1 moves the stored code to a neighbouring bucket while the item stays in its old
         // chain.
         s.file.setWord(item + 8, s.file.word(item + 8) + 1);
       },
       "belongs in bucket"},
      {"hash header usedBuckets", [](Sample& s) {
         uint32_t header = s.file.pos(s.item("flag").hash);
         // The word 4 bytes into a hash header holds usedBuckets; it now exceeds the number of
         // non-empty buckets.
         s.file.setWord(header + 4, s.file.word(header + 4) + 1);
       },
       "usedBuckets is"},
      {"broken inverse reference",
       [](Sample& s) {
         // an item moves to another group without the groups knowing
         uint32_t offset = s.item("group").offset;
         uint32_t rec = s.file.pos(s.items[7]);
         oid_t group = s.file.word(rec + offset);
         // The record always ends up in a different group than before, while neither group's items
         // array is updated.
         s.file.setWord(rec + offset, group == s.groups[0] ? s.groups[1] : s.groups[0]);
       },
       "does not refer back"},
      {"one-sided partner",
       [](Sample& s) { s.file.setWord(s.file.pos(s.items[30]) + s.item("partner").offset, s.items[31]); },
       "field \"partner\""},
      {"cycle in the free id chain",
       [](Sample& s) {
         std::vector<oid_t> chain = s.freeChain();
         // chain[1]'s entry stays free (top bit set) but names chain[0] as next, so the walk
         // returns to the head.
         s.file.setEntry(chain[1], 0x80000000u | chain[0]);
       },
       "the free id chain runs in a cycle"},
      {"a free id off the chain",
       [](Sample& s) {
         std::vector<oid_t> chain = s.freeChain();
         // chain[0] becomes the end of the chain, so every free id that followed it can no longer
         // be reached from the root's head.
         s.file.setEntry(chain[0], 0x80000000u);
       },
       "is not on the free id chain"},
      {"row string outside its record",
       [](Sample& s) { s.file.setWord(s.file.pos(s.items[40]) + s.item("name").offset + 4, 100000); },
       "field \"name\": "},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.path("damaged.mem");
    // Each case starts from the pristine bytes and from a copy of base pointed at the damaged
    // file, so damage never accumulates.
    writeBytes(path, bytes);
    Sample s = base;
    s.file.path = path;
    c.damage(s);
    ToolRun r = checkUnchanged(path);
    // Status 3 is the check's answer for problems found, as distinct from 0 for a sound file.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(path + ": "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << r.out;
  }
}

// Bytes flipped anywhere past the header: the tool reports what it finds
// and never dies.
TEST(ToolCheck, RandomDamageNeverCrashes) {
  TempDir dir;
  dir.skipIntegrityCheck();
  std::string pristine = dir.path("pristine.mem");
  test::writeSample(pristine, 200, SampleStage::reworked);
  std::vector<char> bytes = readFile(pristine);
  // Where the objects are: damage there finds something to break.
  std::vector<uint32_t> positions;
  FileView view{pristine};
  // Ids run from 1 up to below root field 4. An entry with its top bit clear is a live object,
  // whose position is the entry without its three flag bits.
  for (oid_t id = 1; id < view.rootField(4); id++) {
    uint32_t e = view.entry(id);
    if (!(e & 0x80000000u)) positions.push_back(e & ~7u);
  }
  // A fixed seed makes every run flip the same bits, so a failing round can be replayed.
  std::mt19937 random(7);
  std::string path = dir.path("random.mem");
  for (int round = 0; round < 40; round++) {
    std::vector<char> damaged = bytes;
    for (int flips = 0; flips < 4; flips++) {
      // Every fourth round flips bits anywhere past the first 4096 bytes. The other rounds flip
      // within 64 bytes of an object's start, which may run past the end, hence the bound below.
      uint64_t at = round % 4 == 0 ? 4096 + random() % (damaged.size() - 4096)
                                   : positions[random() % positions.size()] + random() % 64;
      if (at < damaged.size()) damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
    }
    writeBytes(path, damaged);
    ToolRun r = runTool({"check", path});
    // A flip can land in bytes the check does not examine, so a clean report is allowed; any other
    // status means the tool failed.
    ASSERT_TRUE(r.status == 0 || r.status == 3) << "round " << round << ": status " << r.status << "\n"
                                                << r.out.substr(0, 4000) << r.err;
  }
}

TEST(ToolCheck, RefusesWhatIsNotADatabase) {
  TempDir dir;
  std::string text = dir.path("notes.txt");
  writeBytes(text, std::vector<char>(8192, 'x'));
  // A missing file, an 8192-byte text file and the directory itself must each be refused with
  // status 1 and the prefixed message.
  const std::vector<std::string> files = {dir.path("missing.mem"), text, dir.path("")};
  for (const std::string& f : files) {
    ToolRun r = runTool({"check", f});
    EXPECT_EQ(r.status, 1) << f << r.out << r.err;
    EXPECT_NE(r.err.find("varnel: check: "), std::string::npos) << r.err;
  }
  // Giving no path at all yields status 2, distinct from the refusals.
  EXPECT_EQ(runTool({"check"}).status, 2);
}

// A test's databases are checked when its TempDir goes: damage fails the
// test, unless the test opted out.
TEST(TempDirCheck, FailsTheTestOnADamagedDatabase) {
  std::string tool = VARNEL_TOOL_PATH;
  const char* previous = std::getenv("VARNEL_CHECK_TOOL");
  std::string saved = previous != nullptr ? previous : "";
  // TempDir's removal check runs the tool named here; the previous value is put back at the end of
  // the test.
  setenv("VARNEL_CHECK_TOOL", tool.c_str(), 1);
  std::vector<char> damaged;
  {
    TempDir source;
    source.skipIntegrityCheck();
    std::string path = source.path("db.mem");
    ASSERT_EQ(runTool({"create", path}).status, 0);
    FileView view{path};
    // nRows is set to 3, which the check reports as a mismatch with the linked rows. The source
    // directory opts out, so this damage is caught only inside the macro below.
    view.setWord(view.pos(dbMetatableId) + 32, 3);  // the Metatable's nRows
    damaged = readFile(path);
  }
  // The TempDir is destroyed at the end of the block inside the macro, so its check's failure is
  // captured there as a nonfatal one.
  EXPECT_NONFATAL_FAILURE(
      {
        TempDir dir;
        writeBytes(dir.path("db.mem"), damaged);
      },
      "rows linked, nRows says 3");
  {
    TempDir dir;
    writeBytes(dir.path("db.mem"), damaged);
    // Opting out after the file is written still works, since only the moment of removal counts.
    dir.skipIntegrityCheck();
  }
  {
    TempDir dir;  // a sound file and one that is no database pass
    ASSERT_EQ(runTool({"create", dir.path("sound.mem")}).status, 0);
    // 100 bytes of 'x' are no database, yet the removal check lets them pass, whereas the check
    // command refuses such a file.
    writeBytes(dir.path("other.mem"), std::vector<char>(100, 'x'));
  }
  if (previous != nullptr) {
    setenv("VARNEL_CHECK_TOOL", saved.c_str(), 1);
  } else {
    unsetenv("VARNEL_CHECK_TOOL");
  }
}

}  // namespace
}  // namespace varnel
