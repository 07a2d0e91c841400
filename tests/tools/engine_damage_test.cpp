// The engine (not only the file-reading tools) on damaged files: every
// command must end with a message that names the damage, never with a
// signal, an assertion or a loop. Each case damages one place of a file
// that 'varnel generate' made.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "tools/tool_support.h"
#include "index/index.h"
#include "storage/table_definition.h"
#include "storage/file_layout.h"

namespace varnel {
namespace {

using test::fileWord;
using test::runTool;
using test::setFileWord;
using test::TempDir;

// Where things are in a generated file, read from its bytes.
class Layout {
 public:
  // The bytes are read once here. Setters write to the file, not to this copy, so every later read
  // sees the file as it was before any damage, even within one lambda.
  explicit Layout(std::string path) : path(std::move(path)), bytes(test::readFile(this->path)) {
    c = word(4);
    for (uint32_t r = 0; r < 2; r++) indexPos[r] = word(rootField(r, 0));
  }

  static uint64_t rootField(uint32_t r, uint32_t field) { return 16 + 24 * r + 4 * field; }
  // memcpy reads a word at any alignment, in host byte order.
  uint32_t word(uint64_t pos) const {
    uint32_t v;
    std::memcpy(&v, bytes.data() + pos, sizeof v);
    return v;
  }
  uint32_t entry(oid_t id) const { return word(indexPos[c] + 4ULL * id); }
  // Removing the internal-object marker from an entry gives the object's byte offset.
  uint64_t position(oid_t id) const { return entry(id) & ~dbInternalObjectMarker; }
  // Sets the entry of `id` in both index tables (a clean file's tables agree).
  void setEntry(oid_t id, uint32_t value) const {
    for (uint32_t pos : indexPos) setFileWord(path, pos + 4ULL * id, value);
  }
  void setObjectWord(oid_t id, uint32_t offset, uint32_t value) const {
    setFileWord(path, position(id) + offset, value);
  }
  // Reinterprets the snapshot bytes at the record's position as a stored table definition.
  const dbTableDefinition* definition(oid_t id) const {
    return reinterpret_cast<const dbTableDefinition*>(bytes.data() + position(id));
  }
  // Walks the Metatable's rows from firstRow through each header.next until 0, comparing names. If
  // nothing matches, it records a test failure and returns 0.
  oid_t table(const char* name) const {
    for (oid_t row = definition(dbMetatableId)->firstRow; row != 0; row = definition(row)->header.next) {
      if (std::strcmp(definition(row)->nameText(), name) == 0) return row;
    }
    ADD_FAILURE() << "no table " << name;
    return 0;
  }
  // Looks a field up by name in the table's field array. If nothing matches, it records a failure
  // and still returns field 0, so callers get a pointer.
  const dbStoredField* fieldOf(const char* tableName, const char* field) const {
    const dbTableDefinition* def = definition(table(tableName));
    for (uint32_t i = 0; i < def->fields.size; i++) {
      if (std::strcmp(def->field(i)->nameText(), field) == 0) return def->field(i);
    }
    ADD_FAILURE() << "no field " << field;
    return def->field(0);
  }
  oid_t treeOf(const char* tableName, const char* field) const { return fieldOf(tableName, field)->tTree; }
  // A T-tree object's first word is the id of its root node.
  oid_t rootNode(oid_t tree) const { return word(position(tree)); }
  // The record that the root node of a field's T-tree names first.
  oid_t firstKeyOfRoot(const char* tableName, const char* field) const {
    // Reads the first id in the root node's items array: a record that the index holds.
    return word(position(rootNode(treeOf(tableName, field))) + offsetof(dbTtreeNode, items));
  }

  std::string path;
  std::vector<char> bytes;
  uint32_t c = 0;
  uint32_t indexPos[2] = {0, 0};
};

struct DamageCase {
  const char* what;
  std::function<void(const Layout&)> damage;
  std::vector<std::string> command;  // "@" stands for the damaged file
  const char* message;               // standard error must contain it
};

// Each case works on its own copy of the generated base, so damage never carries from one case to
// the next.
void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

class EngineDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.skipIntegrityCheck();
    base = dir.path("base.mem");
    // A fixed seed and counts give the same base file on every run: 200 buyers, 50 products and
    // 5000 contracts.
    auto g = runTool({"generate", base, "--buyers", "200", "--products", "50", "--contracts", "5000", "--seed", "1"});
    ASSERT_EQ(g.status, 0) << g.err;
  }

  // Each case gets a fresh, numbered copy of the base, damages it, puts the copy's path in place
  // of "@" and runs the command. It then checks four things: the status is below 128 (higher
  // values are read as death by signal 128 less), it is not 0, the expected message is on standard
  // error, and no assertion text appears there.
  void runCases(const std::vector<DamageCase>& cases) {
    int n = 0;
    for (const DamageCase& d : cases) {
      SCOPED_TRACE(d.what);
      std::string path = dir.path("damaged" + std::to_string(n++) + ".mem");
      copyFile(base, path);
      // The Layout is built from the undamaged copy, just before its one change.
      d.damage(Layout(path));
      std::vector<std::string> args = d.command;
      for (std::string& a : args) {
        if (a == "@") a = path;
      }
      auto r = runTool(args);
      EXPECT_LT(r.status, 128) << "died of signal " << r.status - 128 << "\n" << r.err;
      EXPECT_NE(r.status, 0) << r.out.substr(0, 300);
      EXPECT_NE(r.err.find(d.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Assertion failed"), std::string::npos) << r.err;
    }
  }

  TempDir dir;
  std::string base;
};

// An empty condition asks for the whole table. buyersByName makes the query walk the b_name index
// in order.
const std::vector<std::string> queryBuyers = {"query", "@", "rBuyer", ""};
const std::vector<std::string> buyersByName = {"query", "@", "rBuyer", "order by b_name"};
// Inserts 20 buyers only, with a different seed, so the file is opened and written through the
// engine.
const std::vector<std::string> generateMore = {"generate", "@", "--buyers", "20", "--products", "0",
                                               "--contracts", "0", "--seed", "2"};

// Damage in what open reads before anything else trusts it: the file is
// refused with a message naming what is wrong.
TEST_F(EngineDamage, OpenRefusesWhatEveryLaterStepTrusts) {
  // 16 + 24·1 + 0 = 40.
  const uint64_t byte40 = Layout::rootField(1, 0);  // roots[1].indexPos
  // Writes the same value into one field of both roots, so they still agree and the damage itself,
  // not a disagreement between roots, must be reported.
  auto both = [](uint32_t field, uint32_t value) {
    return [=](const Layout& l) {
      for (uint32_t r = 0; r < 2; r++) setFileWord(l.path, Layout::rootField(r, field), value);
    };
  };
  // The query tool looks at the header itself first; generate leaves the
  // file to the engine.
  runCases({
      {"roots[1].indexPos far beyond the end", [&](const Layout& l) { setFileWord(l.path, byte40, 0xFFFFF000); },
       generateMore, "Database file was corrupted: root 1: indexPos 4294963200"},
      {"roots[1].indexPos in the header", [&](const Layout& l) { setFileWord(l.path, byte40, 4); }, generateMore,
       "Database file was corrupted: root 1: indexPos 4 is not a valid index table position"},
      {"roots[1].indexPos, query", [&](const Layout& l) { setFileWord(l.path, byte40, 0xFFFFF000); }, queryBuyers,
       "damaged"},
      {"working root's index capacity 0",
       [](const Layout& l) { setFileWord(l.path, Layout::rootField(1 - l.c, 2), 0); }, generateMore,
       "does not fit its index capacities 0"},
      {"both index capacities 0", both(2, 0), generateMore, "Database file was corrupted"},
      {"more ids than capacity", both(4, 0x7FFFFFFF), generateMore, "Database file was corrupted"},
      {"free chain starts at an id not in use", both(5, 0x7FFFFFF0), generateMore, "freeHandle 2147483632"},
      {"Metatable entry marked free", [](const Layout& l) { l.setEntry(dbMetatableId, 0x80000000); }, generateMore,
       "the Metatable (id 1) is not a record"},
      {"a bitmap page beyond the end", [](const Layout& l) { l.setEntry(dbBitmapFirstId, 0x7FFFF001); },
       generateMore, "bitmap page 0"},
      {"table name outside its definition",
       [](const Layout& l) {
         // The word 4 bytes into the name slot is set to a huge value, so the name would lie
         // outside its record.
         l.setObjectWord(l.table("rBuyer"), offsetof(dbTableDefinition, name) + 4, 0x7FFFFFF0);
       },
       generateMore, "Database file was corrupted: table definition"},
      {"field entries past the definition",
       [](const Layout& l) { l.setObjectWord(l.table("rProduct"), offsetof(dbTableDefinition, fields), 100000); },
       generateMore, "field entries do not lie within the record"},
      {"a T-tree id that names a record",
       [](const Layout& l) {
         const dbTableDefinition* def = l.definition(l.table("rBuyer"));
         // The address of the first stored field's tTree: the definition's position, plus the
         // fields offset, plus tTree's offset within a field.
         uint64_t entry = l.position(l.table("rBuyer")) + def->fields.offs + offsetof(dbStoredField, tTree);
         // Setting it to a row id makes it name a record instead of a T-tree.
         setFileWord(l.path, entry, def->firstRow);
       },
       generateMore, "names an index that is not one"},
      {"Metatable row list round a cycle",
       [](const Layout& l) {
         oid_t first = l.definition(dbMetatableId)->firstRow;
         // The first table definition's next names itself, so the walk over table definitions
         // never ends.
         l.setObjectWord(first, offsetof(dbRecordHeader, next), first);
       },
       generateMore, "Database file was corrupted"},
  });
}

// Damage in structures reached later: the operation reports it and fails,
// its transaction is rolled back, the process goes on.
TEST_F(EngineDamage, StructuresReadLaterReportDamage) {
  auto rootNodeOfNames = [](const Layout& l) { return l.rootNode(l.treeOf("rBuyer", "b_name")); };
  auto selfChild = [=](const Layout& l) {
    oid_t node = rootNodeOfNames(l);
    // The root node becomes its own left child, so any descent that goes left would repeat forever
    // unless it is caught.
    l.setObjectWord(node, offsetof(dbTtreeNode, leftNode), node);
  };
  // The tree's first word, its root node id, becomes 0x00FFFFFF = 16777215, the id the message
  // must name.
  auto junkRoot = [](const Layout& l) { l.setObjectWord(l.treeOf("rBuyer", "b_name"), 0, 0x00FFFFFF); };
  auto firstBuyerFree = [](const Layout& l) {
    oid_t row = l.definition(l.table("rBuyer"))->firstRow;
    // Sets only the free marker and keeps the position bits, so the entry still points at the real
    // record.
    l.setEntry(row, l.entry(row) | dbFreeHandleMarker);
  };
  auto lastBuyerFree = [](const Layout& l) {
    oid_t row = l.definition(l.table("rBuyer"))->lastRow;
    l.setEntry(row, l.entry(row) | dbFreeHandleMarker);
  };
  auto rowCycle = [](const Layout& l) {
    oid_t row = l.definition(l.table("rBuyer"))->firstRow;
    l.setObjectWord(row, offsetof(dbRecordHeader, next), row);
  };
  auto rowBeyondEnd = [](const Layout& l) {
    oid_t row = l.definition(l.table("rBuyer"))->firstRow;
    // The row's entry becomes an offset far beyond the file, with no marker bits set.
    l.setEntry(row, 0x7FFFFFF0);
  };
  auto nameBeyondEnd = [](const Layout& l) {
    const uint32_t nameAt = l.fieldOf("rBuyer", "b_name")->offset;
    // The record first in the root node gets its b_name text offset pushed far out, so any
    // comparison against that key reads outside the file.
    l.setObjectWord(l.firstKeyOfRoot("rBuyer", "b_name"), nameAt + offsetof(dbVarying, offs), 0x7FFFFFF0);
  };
  // The first buyer's contracts (an inverse array) said to lie far beyond
  // the file; reached backwards from buyers found through b_name.
  auto contractsBeyondEnd = [](const Layout& l) {
    oid_t row = l.definition(l.table("rBuyer"))->firstRow;
    const uint32_t at = l.fieldOf("rBuyer", "contracts")->offset;
    // A nonzero size makes the array get read, which it would not be if the size were 0.
    l.setObjectWord(row, at + offsetof(dbVarying, size), 5);
    l.setObjectWord(row, at + offsetof(dbVarying, offs), 0x7FFFFFF0);
  };
  // This condition reaches buyers from products through each contract, so the damaged inverse
  // array is met on that path.
  const std::vector<std::string> productsOfBuyers = {"query", "@", "rProduct",
                                                     "exists i: (contracts[i].buyer.b_name >= '')"};
  const std::vector<std::string> scanBuyers = {"query", "@", "rBuyer", "b_money >= 0"};
  const std::vector<std::string> nameRange = {"query", "@", "rBuyer", "b_name < 'M' order by b_name"};
  runCases({
      {"T-tree node is its own left child, ordered walk", selfChild, buyersByName, "database is damaged: a T-tree"},
      {"T-tree node is its own left child, range search", selfChild, nameRange, "database is damaged: a T-tree"},
      {"T-tree node is its own left child, insert", selfChild, generateMore, "database is damaged: a T-tree"},
      {"T-tree root is junk, walk", junkRoot, buyersByName, "database is damaged: T-tree node id 16777215"},
      {"T-tree root is junk, insert", junkRoot, generateMore, "database is damaged"},
      {"a row's entry marked free, scan", firstBuyerFree, scanBuyers, "database is damaged: id"},
      {"a row's entry marked free, whole table", firstBuyerFree, queryBuyers, "database is damaged: id"},
      {"the last row's entry marked free, insert", lastBuyerFree, generateMore, "database is damaged: id"},
      {"a row beyond the end of the file", rowBeyondEnd, scanBuyers, "is not a record within the file"},
      {"a key's text beyond the end of the file, insert", nameBeyondEnd, generateMore,
       "database is damaged: a string or array of a record lies outside the file"},
      {"a key's text beyond the end of the file, range search", nameBeyondEnd, nameRange, "database is damaged"},
      {"an inverse array beyond the end of the file, index path", contractsBeyondEnd, productsOfBuyers,
       "database is damaged: a string or array of a record lies outside the file"},
      {"row list round a cycle, scan", rowCycle, scanBuyers, "database is damaged: a row list goes round a cycle"},
      {"row list round a cycle, whole table", rowCycle, queryBuyers,
       "database is damaged: a row list goes round a cycle"},
  });
}

// A failed operation leaves the database at its last commit: a file whose
// T-tree damage stops an insert still holds exactly what was committed.
TEST_F(EngineDamage, FailedInsertLeavesTheLastCommit) {
  std::string path = dir.path("rolled.mem");
  copyFile(base, path);
  Layout l(path);
  // Only the b_name index of rBuyer is damaged, so work on products must still succeed.
  oid_t node = l.rootNode(l.treeOf("rBuyer", "b_name"));
  l.setObjectWord(node, offsetof(dbTtreeNode, leftNode), node);
  // The product count is taken after the damage but before any insert, as the base for the +5
  // check below.
  auto before = runTool({"query", path, "rProduct", ""});
  ASSERT_EQ(before.status, 0) << before.err;
  auto g = runTool({"generate", path, "--buyers", "0", "--products", "5", "--contracts", "0", "--seed", "3"});
  EXPECT_EQ(g.status, 0) << "products have no damaged index: " << g.err;
  auto r = runTool({"generate", path, "--buyers", "3", "--products", "0", "--contracts", "0", "--seed", "4"});
  // The buyers phase meets the damaged tree and must fail with status 3.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("database is damaged"), std::string::npos) << r.err;
  // The failed phase ends the command: no success line, no later phase.
  EXPECT_EQ(r.out.find("buyers:"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("buyers: the commit failed, nothing of the phase was committed: database is damaged"),
            std::string::npos)
      << r.err;
  auto buyers = runTool({"query", path, "rBuyer", "b_money >= 0"});
  ASSERT_EQ(buyers.status, 0) << buyers.err;
  // Exactly the base's 200 buyers, one output line each: none of the 3 from the failed phase was
  // committed.
  EXPECT_EQ(std::count(buyers.out.begin(), buyers.out.end(), '\n'), 200);
  auto products = runTool({"query", path, "rProduct", ""});
  EXPECT_EQ(std::count(products.out.begin(), products.out.end(), '\n'),
            std::count(before.out.begin(), before.out.end(), '\n') + 5);
}

// recover repairs an interrupted transaction only: a damaged committed
// state is refused with a pointer to check, never called clean.
TEST_F(EngineDamage, RecoverRefusesADamagedFile) {
  // A buyer row's entry marked free damages the committed state itself, not an interrupted
  // transaction.
  std::string path = dir.path("recover.mem");
  copyFile(base, path);
  Layout l(path);
  oid_t row = l.definition(l.table("rBuyer"))->firstRow;
  l.setEntry(row, l.entry(row) | dbFreeHandleMarker);
  auto r = runTool({"recover", path});
  EXPECT_EQ(r.status, 3) << r.err;
  // The message must point the user to the check command for this exact path.
  EXPECT_NE(r.err.find("varnel check " + path), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("nothing to repair"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace varnel
