// varnel generate, tables and dump: demo databases made by the tool and read
// back through their stored definitions alone.
#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/test_util.h"
#include "tools/tool_support.h"

namespace varnel {
namespace {

using test::BadLine;
using test::expectRefused;

using test::DumpRow;
using test::parseDump;
using test::runTool;
using test::TempDir;

// Database names are process-wide names of shared objects: unique per run.
std::string uniqueFile(const TempDir& dir, const std::string& stem) {
  return dir.path(stem + "_" + std::to_string(getpid()) + ".mem");
}

// Runs the tool's dump command and parses its standard output. A non-zero exit is recorded as a
// non-fatal failure with standard error attached, and whatever was printed is still parsed, so the
// caller's own row-count checks report the rest.
std::vector<DumpRow> dump(const std::string& path, const std::string& table) {
  auto r = runTool({"dump", path, table});
  EXPECT_EQ(r.status, 0) << r.err;
  return parseDump(r.out);
}

// Turns a printed reference such as "#17" into the id 17. A lone "#", an empty value or any text
// not starting with '#' gives 0, which callers treat as no row.
oid_t refId(const std::string& value) { return value.size() > 1 && value[0] == '#' ? std::stoul(value.substr(1)) : 0; }

struct FieldLine {
  std::string type, offset, size, refTable, inverse;
  bool hash, ttree;
};

// "table "T": k=v ..." and "  field "F": k=v ..." lines, keyed by table.
struct TablesOutput {
  // Table name mapped to the key=value pairs of its table line, for example "nRows" to "20".
  std::map<std::string, std::map<std::string, std::string>> tables;
  // Table name mapped to its field lines in printed order, each kept as the field name and its
  // pairs. A vector is used rather than a map because the tests compare fields by position.
  std::map<std::string, std::vector<std::pair<std::string, std::map<std::string, std::string>>>> fields;
};

// Reads the tables command's output line by line. Only lines with a quoted name closed by "\": "
// are used. A table line opens a new current table, and each field line after it is filed under
// that table.
TablesOutput parseTables(const std::string& out) {
  TablesOutput t;
  std::istringstream lines(out);
  std::string line, current;
  // Splits the text after the name on whitespace and keeps tokens that contain '=', splitting each
  // at its first '='. So refTable="rContract" keeps its quotes in the value, and tokens without
  // '=' are dropped.
  auto values = [](const std::string& rest) {
    std::map<std::string, std::string> m;
    std::istringstream tokens(rest);
    std::string tok;
    while (tokens >> tok) {
      size_t eq = tok.find('=');
      if (eq != std::string::npos) m[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return m;
  };
  while (std::getline(lines, line)) {
    // q1 is the opening quote of the name and q2 is the quote, colon and space that close it.
    // Lines missing either, such as notes, are skipped.
    size_t q1 = line.find('"'), q2 = line.find("\": ");
    if (q1 == std::string::npos || q2 == std::string::npos) continue;
    // For the line table "rBuyer": id=2 ..., this gives rBuyer.
    std::string name = line.substr(q1 + 1, q2 - q1 - 1);
    // rfind with position 0 only matches at the start, so this is a prefix test that cannot match
    // later in the line.
    if (line.rfind("table ", 0) == 0) {
      current = name;
      t.tables[name] = values(line.substr(q2 + 3));
    } else if (line.rfind("  field ", 0) == 0) {
      t.fields[current].emplace_back(name, values(line.substr(q2 + 3)));
    }
  }
  return t;
}

// A demo database made once for the tests that only read it.
class GeneratedDemo : public ::testing::Test {
 protected:
  // Generates the demo once for the whole suite, with seed 7 so the draws repeat. The result is
  // only stored here and is checked in SetUp, so every test reports a failed generation instead of
  // the suite stopping silently.
  static void SetUpTestSuite() {
    dir = new TempDir;
    path = uniqueFile(*dir, "demo");
    generated = runTool({"generate", path, "--buyers", "20", "--products", "10", "--contracts", "200", "--seed", "7"});
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // ASSERT in SetUp skips the test body when generation failed, so no test reads a missing or
  // partial file.
  void SetUp() override { ASSERT_EQ(generated.status, 0) << generated.err; }

  // Static members, because the suite-level setup and teardown own them and every test shares
  // them.
  static TempDir* dir;
  static std::string path;
  static test::ToolRun generated;
};
TempDir* GeneratedDemo::dir = nullptr;
std::string GeneratedDemo::path;
test::ToolRun GeneratedDemo::generated;

TEST_F(GeneratedDemo, GenerateReportsEachPhaseAndTheRowCounts) {
  const std::string& out = generated.out;
  EXPECT_NE(out.find("buyers: 20 inserted and committed in "), std::string::npos) << out;
  EXPECT_NE(out.find("products: 10 inserted and committed in "), std::string::npos) << out;
  // The contract line reads only "inserted in", unlike the buyer and product lines, which also say
  // "and committed".
  EXPECT_NE(out.find("contracts: 200 inserted in "), std::string::npos) << out;
  EXPECT_NE(out.find("(numbers 1..200)"), std::string::npos) << out;
  EXPECT_NE(out.find("rows: rBuyer=20 rProduct=10 rContract=200"), std::string::npos) << out;
  // The tool writes to a pipe here, so no carriage-return progress line may appear.
  EXPECT_EQ(out.find('\r'), std::string::npos) << "progress is for terminals only";
}

// The definitions the demo's classes imply: declaration order, each field at
// the next multiple of its alignment, structures flattened, array elements
// laid out from 0.
TEST_F(GeneratedDemo, TablesShowTheDefinitionsTheClassesImply) {
  // One expected field line: its name, type, offset and size within the record, referenced table,
  // inverse field, and whether a hash and a T-tree index exist.
  struct Expected {
    const char* name;
    const char* type;
    uint32_t offset, size;
    const char* refTable;
    const char* inverse;
    bool hash, ttree;
  };
  // Each table maps to its fixed record size and its field lines. For rBuyer, fields start at 12:
  // b_name 12+8 and b_money 20+4 are followed by b_passwd at 24, then b_email 32+8 and contracts
  // 40+8, which gives 48. For rContract, c_id ends at 24, so the 8-byte c_price fits at 24, and
  // buyer ending at 40 gives 40. Array elements start at 0.
  const std::map<std::string, std::pair<uint32_t, std::vector<Expected>>> expected = {
      {"rBuyer",
       {48,
        {{"b_name", "tpString", 12, 8, "", "", true, true},
         {"b_money", "tpInteger4", 20, 4, "", "", true, false},
         {"b_passwd", "tpString", 24, 8, "", "", false, false},
         {"b_email", "tpString", 32, 8, "", "", false, false},
         {"contracts", "tpArray", 40, 8, "", "buyer", false, false},
         {"contracts[]", "tpReference", 0, 4, "rContract", "", false, false}}}},
      {"rProduct",
       {52,
        {{"p_name", "tpString", 12, 8, "", "", true, true},
         {"p_price", "tpInteger4", 20, 4, "", "", true, false},
         {"p_material", "tpString", 24, 8, "", "", true, false},
         {"p_color", "tpString", 32, 8, "", "", true, false},
         {"p_weight", "tpFloat4", 40, 4, "", "", false, true},
         {"contracts", "tpArray", 44, 8, "", "product", false, false},
         {"contracts[]", "tpReference", 0, 4, "rContract", "", false, false}}}},
      {"rContract",
       {40,
        {{"c_delivery", "tpComposite", 12, 4, "", "", false, false},
         {"c_delivery.stamp", "tpInteger4", 12, 4, "", "", true, true},
         {"c_quantity", "tpInteger4", 16, 4, "", "", false, true},
         {"c_id", "tpInteger4", 20, 4, "", "", true, false},
         {"c_price", "tpInteger8", 24, 8, "", "", false, true},
         {"product", "tpReference", 32, 4, "rProduct", "contracts", false, false},
         {"buyer", "tpReference", 36, 4, "rBuyer", "contracts", false, false}}}},
  };
  auto r = runTool({"tables", path});
  ASSERT_EQ(r.status, 0) << r.err;
  TablesOutput t = parseTables(r.out);
  // Four tables: the Metatable and the three demo tables.
  ASSERT_EQ(t.tables.size(), 4u) << r.out;
  // The Metatable has id 1 and three rows, and its own definition prints 16 field lines.
  EXPECT_EQ(t.tables["Metatable"]["id"], "1");
  EXPECT_EQ(t.tables["Metatable"]["nRows"], "3");
  EXPECT_EQ(t.fields["Metatable"].size(), 16u);
  const std::map<std::string, std::string> rows = {{"rBuyer", "20"}, {"rProduct", "10"}, {"rContract", "200"}};
  // Collects every non-zero hash and T-tree id across all tables, so two indexes sharing an id
  // fail the check below.
  std::set<std::string> indexIds;
  for (const auto& [table, layout] : expected) {
    SCOPED_TRACE(table);
    ASSERT_EQ(t.tables.count(table), 1u) << r.out;
    EXPECT_EQ(t.tables[table]["nRows"], rows.at(table));
    EXPECT_EQ(t.tables[table]["fixedSize"], std::to_string(layout.first));
    const auto& fields = t.fields[table];
    ASSERT_EQ(fields.size(), layout.second.size()) << r.out;
    for (size_t i = 0; i < fields.size(); i++) {
      const Expected& e = layout.second[i];
      // Taken as a copy because fields is const. On this copy operator[] can read a missing key as
      // an empty string, which then fails the comparison.
      auto v = fields[i].second;
      SCOPED_TRACE(e.name);
      EXPECT_EQ(fields[i].first, e.name);
      EXPECT_EQ(v["type"], e.type);
      EXPECT_EQ(v["offset"], std::to_string(e.offset));
      EXPECT_EQ(v["size"], std::to_string(e.size));
      // refTable and inverse are printed in quotes, so an empty value reads as two quote
      // characters.
      EXPECT_EQ(v["refTable"], "\"" + std::string(e.refTable) + "\"");
      EXPECT_EQ(v["inverse"], "\"" + std::string(e.inverse) + "\"");
      // Each index column holds an engine-assigned id, or "0" for no index, so only whether an
      // index exists is compared.
      EXPECT_EQ(v["hash"] != "0", e.hash) << v["hash"];
      EXPECT_EQ(v["ttree"] != "0", e.ttree) << v["ttree"];
      for (const char* k : {"hash", "ttree"}) {
        if (v[k] != "0") {
          EXPECT_TRUE(indexIds.insert(v[k]).second) << "index id " << v[k] << " used twice";
        }
      }
    }
  }
}

TEST_F(GeneratedDemo, DumpShowsRowsWithMaskedPasswordsAndConsistentReferences) {
  auto buyers = dump(path, "rBuyer");
  auto products = dump(path, "rProduct");
  auto r = runTool({"dump", path, "rContract"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto contracts = parseDump(r.out);
  ASSERT_EQ(buyers.size(), 20u);
  ASSERT_EQ(products.size(), 10u);
  ASSERT_EQ(contracts.size(), 200u);

  // Multisets, so that a contract listed twice by one buyer or product gives a count of 2 and
  // fails the exactly-once check.
  std::map<oid_t, std::multiset<oid_t>> buyerContracts, productContracts;
  for (const DumpRow& b : buyers) {
    EXPECT_EQ(b["b_passwd"], "********");
    // Every generated buyer starts with 100000.
    EXPECT_EQ(b["b_money"], "100000");
    EXPECT_NE(b["b_name"].find('_'), std::string::npos) << b["b_name"];
    EXPECT_NE(b["b_email"].find('@'), std::string::npos) << b["b_email"];
    // Each element of the buyer's contracts array is recorded under that buyer's id.
    for (const std::string& e : test::arrayElements(b["contracts"])) buyerContracts[b.id].insert(refId(e));
  }
  for (const DumpRow& p : products) {
    for (const std::string& e : test::arrayElements(p["contracts"])) productContracts[p.id].insert(refId(e));
  }
  // Taken after generation, so every delivery stamp must be at or before it.
  time_t now = time(nullptr);
  for (size_t i = 0; i < contracts.size(); i++) {
    const DumpRow& c = contracts[i];
    // Contract numbers follow dump order: the fifth row printed has c_id 5.
    EXPECT_EQ(c["c_id"], std::to_string(i + 1)) << "numbers follow table order";
    oid_t buyer = refId(c["buyer"]), product = refId(c["product"]);
    ASSERT_EQ(buyerContracts[buyer].count(c.id), 1u) << "buyer " << buyer << " does not list contract " << c.id;
    ASSERT_EQ(productContracts[product].count(c.id), 1u) << "product " << product << " does not list " << c.id;
    // Each matched id is removed, so any id left at the end is listed by a buyer or product that
    // no contract points back to.
    buyerContracts[buyer].erase(c.id);
    productContracts[product].erase(c.id);
    std::string delivery = c["c_delivery"];
    // The composite prints as "{stamp=N...}". substr(7) skips "{stamp=", and stol stops at the
    // first non-digit.
    ASSERT_EQ(delivery.rfind("{stamp=", 0), 0u) << delivery;
    long stamp = std::stol(delivery.substr(7));
    EXPECT_LE(stamp, now);
    // The lower bound is 1001 days before now, which is 86,486,400 seconds.
    EXPECT_GE(stamp, now - 1001L * 86400);
    int quantity = std::stoi(c["c_quantity"]);
    EXPECT_TRUE(quantity >= 1 && quantity <= 1000) << quantity;
  }
  for (const auto& [id, left] : buyerContracts) EXPECT_TRUE(left.empty()) << "buyer " << id << " lists stray ids";
  for (const auto& [id, left] : productContracts) EXPECT_TRUE(left.empty()) << "product " << id << " lists stray ids";
  EXPECT_EQ(r.out.find("$6$"), std::string::npos);
  // A fresh dump of rBuyer is searched as well, so neither table's raw output may carry the hash
  // prefix.
  EXPECT_EQ(runTool({"dump", path, "rBuyer"}).out.find("$6$"), std::string::npos) << "a password hash shows";
}

TEST_F(GeneratedDemo, DumpReadsTheMetatableThroughItsOwnDefinition) {
  auto rows = dump(path, "Metatable");
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, std::string> byName;
  // Rows are keyed by the printed name, which includes its quotes, hence "\"rBuyer\"" below.
  for (const DumpRow& row : rows) byName[row["name"]] = row["fields"];
  ASSERT_EQ(byName.count("\"rBuyer\""), 1u);
  auto fields = test::arrayElements(byName["\"rBuyer\""]);
  // Six entries, the same as the six rBuyer field lines the tables command prints, contracts[]
  // included.
  ASSERT_EQ(fields.size(), 6u);
  // The stored entry lists name, tableName, inverse, type, offset and size in this order. Its
  // offset 12 and size 8 agree with the tables output.
  EXPECT_EQ(fields[0].rfind("{name=\"b_name\", tableName=\"\", inverse=\"\", type=7, offset=12, size=8, ", 0), 0u)
      << fields[0];
  EXPECT_NE(fields[5].find("name=\"contracts[]\", tableName=\"rContract\""), std::string::npos) << fields[5];
}

TEST_F(GeneratedDemo, DumpLimitAndMissingTable) {
  // The limit keeps the first rows in table order, so the third row is contract 3.
  auto r = runTool({"dump", path, "rContract", "--limit", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = parseDump(r.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["c_id"], "3");
  // A limit of 0 prints no rows and still succeeds.
  EXPECT_EQ(parseDump(runTool({"dump", path, "rContract", "--limit", "0"}).out).size(), 0u);

  // An unknown table exits with 1, and the message names the tables that do exist.
  r = runTool({"dump", path, "rCustomer"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no table named \"rCustomer\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rBuyer"), std::string::npos) << "the error lists the tables: " << r.err;
}

TEST_F(GeneratedDemo, ReadingLeavesTheFileByteIdentical) {
  auto before = test::readFile(path);
  struct stat st1, st2;
  ASSERT_EQ(stat(path.c_str(), &st1), 0);
  // The pause makes a write by any of the readers show up as a later modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runTool({"tables", path}).status, 0);
  for (const char* table : {"rBuyer", "rProduct", "rContract", "Metatable"}) {
    EXPECT_EQ(runTool({"dump", path, table}).status, 0);
  }
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_TRUE(before == test::readFile(path)) << "the file changed";
  // Both seconds and nanoseconds of the modification time must match.
  EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
}

TEST(ToolGenerate, ASecondRunContinuesContractNumbersAndRepeatsTheContractDraws) {
  TempDir dir;
  std::string a = uniqueFile(dir, "first"), b = uniqueFile(dir, "second");
  // Both files are made with the same counts and seed 42.
  for (const std::string& path : {a, b}) {
    auto r = runTool({"generate", path, "--buyers", "5", "--products", "3", "--contracts", "10", "--seed", "42"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Only --contracts is given, so only the contract phase runs. Ten contracts exist already, so
  // numbering continues at 11 and ends at 17.
  auto r = runTool({"generate", a, "--contracts", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(numbers 11..17)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows: rBuyer=5 rProduct=3 rContract=17"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("buyers:"), std::string::npos) << "no buyer phase without --buyers";
  auto contracts = dump(a, "rContract");
  ASSERT_EQ(contracts.size(), 17u);
  // The continued numbers make one unbroken run from 1 to 17 in table order.
  for (size_t i = 0; i < contracts.size(); i++) EXPECT_EQ(contracts[i]["c_id"], std::to_string(i + 1));

  // Same seed, same tables: the contract thread starts from the same state
  // in every run, so both files hold the same rows (passwords are masked).
  auto first = runTool({"dump", a, "rContract", "--limit", "10"});
  auto second = runTool({"dump", b, "rContract"});
  EXPECT_EQ(first.out, second.out);
}

TEST(ToolGenerate, ContractsNeedBuyersAndProducts) {
  TempDir dir;
  std::string path = uniqueFile(dir, "empty");
  // On a new file with no buyers, the contract phase fails with exit status 1.
  auto r = runTool({"generate", path, "--contracts", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No Buyer record."), std::string::npos) << r.err;
  // The two buyers are committed before the product check fails, so they stay while no contract is
  // added.
  r = runTool({"generate", path, "--buyers", "2", "--contracts", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No product record."), std::string::npos) << r.err;
  auto tables = parseTables(runTool({"tables", path}).out);
  EXPECT_EQ(tables.tables["rBuyer"]["nRows"], "2") << "the committed buyers stay";
  EXPECT_EQ(tables.tables["rContract"]["nRows"], "0");
}

TEST(ToolGenerate, OnlyGenerateBindsTheDemoClasses) {
  TempDir dir;
  std::string path = uniqueFile(dir, "plain");
  // A plain database made with zero sizes and then recovered must still hold only the Metatable.
  ASSERT_EQ(runTool({"create", path, "--initial-size", "0", "--index-capacity", "0"}).status, 0);
  ASSERT_EQ(runTool({"recover", path}).status, 0);
  auto tables = parseTables(runTool({"tables", path}).out);
  EXPECT_EQ(tables.tables.size(), 1u) << "create or recover added the demo's tables";
  // Generate with no counts still adds the three demo tables.
  ASSERT_EQ(runTool({"generate", path}).status, 0);
  EXPECT_EQ(parseTables(runTool({"tables", path}).out).tables.size(), 4u);
}

// Reads the working root's handlesUsed from the file header: it grows as the
// uncommitted batch allocates ids.
uint32_t uncommittedIds(const std::string& path) {
  // The header word at offset 4 selects the committed root, 0 or 1; any other value gives 0. Roots
  // are 24-byte entries from offset 16, with handlesUsed 16 bytes into each. When committed is 0,
  // the words at 56 and 32 are subtracted.
  uint32_t committed = test::fileWord(path, 4);
  if (committed > 1) return 0;
  uint32_t working = 1 - committed;
  return test::fileWord(path, 16 + 24 * working + 16) - test::fileWord(path, 16 + 24 * committed + 16);
}

TEST(ToolGenerate, AKilledContractBatchLeavesExactlyWhatWasCommitted) {
  TempDir dir;
  std::string path = uniqueFile(dir, "killed");
  int outFd;
  // Fifty million contracts keep the batch running long enough to be killed partway through.
  int pid = test::startTool({"generate", path, "--buyers", "30", "--products", "12", "--contracts", "50000000"}, outFd);
  // A failed assertion must not leave the child filling the disk.
  struct KillOnExit {
    int pid;
    ~KillOnExit() {
      if (pid > 0) {
        // The destructor kills and reaps the child when an assertion leaves the test early. The
        // explicit kill below clears pid first, so the child is not killed twice.
        kill(pid, SIGKILL);
        test::waitChild(pid);
      }
    }
  } guard{pid};
  // The products line comes after their commit, before the contract thread.
  std::string out;
  char buf[256];
  // Reads until the products line appears. End of file or a read error ends the loop, and the
  // assertion that follows then fails.
  while (out.find("products:") == std::string::npos) {
    ssize_t n = read(outFd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find("products:"), std::string::npos) << out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 20 ms, for up to 120 s, until the uncommitted batch holds 5000 ids, so the kill
  // lands in the middle of the batch.
  while (uncommittedIds(path) < 5000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(uncommittedIds(path), 5000u) << "the contract batch did not get going";
  kill(pid, SIGKILL);
  guard.pid = 0;
  // As checked here, waitChild reports a child killed by a signal as 128 plus the signal number.
  EXPECT_EQ(test::waitChild(pid), 128 + SIGKILL);
  close(outFd);

  // Before the repair, the readers show the last committed state.
  auto dirtyTables = runTool({"tables", path});
  EXPECT_EQ(dirtyTables.status, 0) << dirtyTables.err;
  EXPECT_NE(dirtyTables.out.find("note: the file was not closed cleanly"), std::string::npos) << dirtyTables.out;
  EXPECT_EQ(parseTables(dirtyTables.out).tables["rContract"]["nRows"], "0");
  EXPECT_EQ(dump(path, "rBuyer").size(), 30u);
  EXPECT_TRUE(dump(path, "rContract").empty());

  auto recovered = runTool({"recover", path});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.out.find("repaired"), std::string::npos) << recovered.out;
  auto tables = parseTables(runTool({"tables", path}).out);
  EXPECT_EQ(tables.tables["rBuyer"]["nRows"], "30");
  EXPECT_EQ(tables.tables["rProduct"]["nRows"], "12");
  EXPECT_EQ(tables.tables["rContract"]["nRows"], "0");
  auto buyers = dump(path, "rBuyer");
  ASSERT_EQ(buyers.size(), 30u);
  // The inverse array updates belonged to the killed batch, so after recovery every buyer's and
  // every product's contracts array is empty.
  for (const DumpRow& b : buyers) EXPECT_EQ(b["contracts"], "[]") << "buyer " << b.id;
  for (const DumpRow& p : dump(path, "rProduct")) EXPECT_EQ(p["contracts"], "[]") << "product " << p.id;
  EXPECT_TRUE(dump(path, "rContract").empty());
  auto info = runTool({"info", path});
  EXPECT_EQ(info.status, 0) << info.err;
}

TEST(ToolGenerate, BadArgumentsAreRefusedWithoutSideEffects) {
  // Each case gives the arguments, the expected exit status and a message fragment. Malformed
  // command lines exit with 2, and failures on the file exit with 1.
  const std::vector<BadLine> cases = {
      {{"generate"}, 2, "missing FILE"},
      {{"generate", "@", "--buyers", "many"}, 2, "not a number"},
      {{"generate", "@", "--contracts", "-1"}, 2, "not a number"},
      {{"generate", "@", "--products", "3000000000"}, 2, "too large"},
      {{"generate", "@", "--seed", "1x"}, 2, "not a number"},
      {{"generate", "@", "--bogus", "1"}, 2, "unknown option"},
      {{"generate", "@", "--name", ""}, 2, "must not be empty"},
      {{"tables"}, 2, "missing FILE"},
      {{"tables", "@"}, 1, "No such file"},
      {{"tables", "@", "--limit", "1"}, 2, "unknown option"},
      {{"dump", "@"}, 2, "expected FILE and TABLE"},
      {{"dump", "@", "rBuyer", "extra"}, 2, "expected one FILE and one TABLE"},
      {{"dump", "@", "rBuyer", "--limit", "ten"}, 2, "not a number"},
      {{"dump", "@", "rBuyer"}, 1, "No such file"},
  };
  expectRefused(cases);
}

TEST(ToolGenerate, RefusesAFileThatIsNoDatabase) {
  TempDir dir;
  std::string path = dir.path("notes.txt");
  // 70000 bytes of plain text. All three commands, generate included, must exit with 1 and leave
  // the file byte for byte unchanged.
  std::string content(70000, 'n');
  FILE* f = fopen(path.c_str(), "w");
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  for (std::vector<std::string> args : {std::vector<std::string>{"generate", path, "--buyers", "1"},
                                        {"tables", path}, {"dump", path, "rBuyer"}}) {
    auto r = runTool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("not a database file"), std::string::npos) << r.err;
  }
  auto after = test::readFile(path);
  EXPECT_EQ(std::string(after.begin(), after.end()), content);
}

// Where a record lies in the file, through the committed index.
uint64_t recordPosition(const std::string& path, oid_t id) {
  // Reads which root is committed, then that root's first word as the index position. The index
  // holds one 4-byte file position per id, so id 5 is read at indexPos + 20.
  uint32_t committed = test::fileWord(path, 4);
  uint32_t indexPos = test::fileWord(path, 16 + 24 * committed);
  return test::fileWord(path, indexPos + 4ULL * id);
}

TEST(ToolDump, DamagedOffsetsGiveErrorsNotCrashes) {
  TempDir dir;
  std::string path = uniqueFile(dir, "damaged");
  ASSERT_EQ(runTool({"generate", path, "--buyers", "3", "--products", "2", "--contracts", "4"}).status, 0);
  auto buyers = dump(path, "rBuyer");
  ASSERT_EQ(buyers.size(), 3u);
  auto tables = parseTables(runTool({"tables", path}).out);
  // The rBuyer definition's id, so the cases below can damage that definition record as well as
  // rows.
  oid_t buyerTable = std::stoul(tables.tables["rBuyer"]["id"]);

  // One damage case: a 32-bit value written at an offset inside a record, then the command to run,
  // its expected exit status and a message fragment. Damaged rows make dump exit with 3, and
  // damaged definitions make the command exit with 1.
  struct Damage {
    const char* what;
    oid_t id;
    uint32_t offset;  // within the record
    uint32_t value;
    const char* command;
    int status;
    const char* message;
  };
  const Damage cases[] = {
      {"string offset far away", buyers[1].id, 16, 0x7fffff00, "dump", 3, "lie outside the record"},
      {"string offset negative", buyers[1].id, 16, 0x80000000, "dump", 3, "lie outside the record"},
      {"string without terminator", buyers[1].id, 12, 2, "dump", 3, "not terminated"},
      {"array count huge", buyers[2].id, 40, 0x40000000, "dump", 3, "lie outside the record"},
      {"row link into nowhere", buyers[0].id, 4, 0x7ffffff0, "dump", 3, "not below handlesUsed"},
      {"record size beyond the file", buyers[0].id, 0, 0x7ffffff0, "dump", 3, "does not fit the file"},
      {"field entry outside its level", buyerTable, 48 + 28, 1000, "tables", 1, "leave its level"},
      {"field entry of an unknown type", buyerTable, 48 + 24, 21, "tables", 1, "cannot be stored"},
      {"field name outside the record", buyerTable, 48 + 4, 0x10000, "tables", 1, "outside the record"},
      {"field entries beyond the record", buyerTable, 20, 5000, "dump", 1, "outside the record"},
  };
  auto pristine = test::readFile(path);
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    {
      // The pristine bytes are restored before each case, so damages never stack.
      FILE* f = fopen(path.c_str(), "w");
      fwrite(pristine.data(), 1, pristine.size(), f);
      fclose(f);
    }
    // The record is located in the restored file, so its position is taken from undamaged data.
    test::setFileWord(path, recordPosition(path, d.id) + d.offset, d.value);
    std::vector<std::string> args = {d.command, path};
    // Only dump takes a table argument; tables takes the file alone.
    if (std::string(d.command) == "dump") args.push_back("rBuyer");
    auto r = runTool(args);
    EXPECT_EQ(r.status, d.status) << r.out << r.err;
    EXPECT_NE(r.err.find(d.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace varnel
