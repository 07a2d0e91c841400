// varnel query: conditions, ordering, JSON lines and errors on databases
// the tool knows only through their stored table definitions.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/test_util.h"
#include "schema/schema_loader.h"
#include "storage/file_layout.h"
#include "tools/query_tool_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::DumpRow;
using test::JsonValue;
using test::parseDump;
using test::runTool;
using test::TempDir;

// Builds two databases once per suite: the items database and a generated demo with 6 buyers, 4
// products and 40 contracts. Their statuses are checked in SetUp, so each test fails on its own if
// either is missing.
class QueryTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    items = dir->path("items_" + std::to_string(getpid()) + ".mem");
    demo = dir->path("demo_" + std::to_string(getpid()) + ".mem");
    itemsStatus = test::makeItemsDatabase(items);
    generated = runTool({"generate", demo, "--buyers", "6", "--products", "4", "--contracts", "40"});
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(itemsStatus, 0);
    ASSERT_EQ(generated.status, 0) << generated.err;
  }

  static test::ToolRun query(const std::string& file, const std::string& table, const std::string& text,
                             std::vector<std::string> more = {}) {
    // Builds "query FILE TABLE TEXT" and appends any further options.
    std::vector<std::string> args = {"query", file, table, text};
    args.insert(args.end(), more.begin(), more.end());
    return runTool(args);
  }

  // The values of one field in the printed rows, in output order.
  static std::vector<std::string> column(const std::string& out, const std::string& field) {
    std::vector<std::string> values;
    for (const DumpRow& r : parseDump(out)) values.push_back(r[field]);
    return values;
  }

  // Parses each output line as a separate JSON value. A line that fails is recorded as a failure
  // but still added, so row indexes stay aligned with the output.
  static std::vector<JsonValue> jsonLines(const std::string& out) {
    std::vector<JsonValue> rows;
    for (const std::string& line : test::lines(out)) {
      JsonValue v;
      std::string error;
      EXPECT_TRUE(test::parseJson(line, v, error)) << error << ": " << line;
      rows.push_back(v);
    }
    return rows;
  }

  static TempDir* dir;
  static std::string items, demo;
  static int itemsStatus;
  static test::ToolRun generated;
};
TempDir* QueryTool::dir = nullptr;
std::string QueryTool::items;
std::string QueryTool::demo;
int QueryTool::itemsStatus = -1;
test::ToolRun QueryTool::generated;

// Selecting every row must print exactly what dump prints: same decoding,
// same escapes, same masking, same row order.
TEST_F(QueryTool, AllRowsPrintAsDumpDoes) {
  const std::pair<std::string*, const char*> tables[] = {
      {&items, "qItem"}, {&items, "qOwner"}, {&demo, "rBuyer"}, {&demo, "rProduct"}, {&demo, "rContract"}};
  for (const auto& [file, table] : tables) {
    auto dumped = runTool({"dump", *file, table});
    auto queried = query(*file, table, "");
    ASSERT_EQ(queried.status, 0) << table << ": " << queried.err;
    EXPECT_EQ(queried.out, dumped.out) << table;
    EXPECT_FALSE(queried.out.empty()) << table;
  }
  auto owners = query(items, "qOwner", "");
  // The owners' plaintext passwords must never appear.
  EXPECT_EQ(owners.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(owners.out.find("hunter2"), std::string::npos);
  EXPECT_NE(owners.out.find("o_password=********"), std::string::npos) << owners.out;
}

// Items are stored in the order 3, 1, 4, 2, so unsorted results follow that
// order and sorted ones show that ORDER BY was applied.
TEST_F(QueryTool, ConditionsSelectTheExpectedRowsInOrder) {
  struct Case {
    const char* table;
    const char* text;
    const char* key;
    std::vector<std::string> expected;
  };
  // Each case gives a table, a query text, the field to read and its expected values in order.
  // "order by i_text" gives 4, 3, 1, 2 because item 4's text is empty and sorts first.
  const Case cases[] = {
      {"qItem", "", "i_no", {"3", "1", "4", "2"}},
      {"qItem", "i_no > 2", "i_no", {"3", "4"}},
      {"qItem", "i_no > 1 order by i_no desc", "i_no", {"4", "3", "2"}},
      {"qItem", "order by i_text", "i_no", {"4", "3", "1", "2"}},
      {"qItem", "i_flag = true order by i_weight desc", "i_no", {"3", "1"}},
      {"qItem", "i_weight < 0", "i_no", {"4"}},
      {"qItem", "owner is not null and owner.o_name = 'ann' order by i_no", "i_no", {"1", "2"}},
      {"qItem", "owner is null", "i_no", {"4"}},
      {"qItem", "i_at.x = 5 order by i_at.y", "i_no", {"1", "3"}},
      {"qItem", "exists i: (i_list[i] = 7) order by i_no", "i_no", {"1", "4"}},
      {"qItem", "exists i: (i_path[i].y = 4)", "i_no", {"1"}},
      {"qItem", "'green' in i_tags", "i_no", {"1"}},
      {"qItem", "length(i_list) = 0", "i_no", {"2"}},
      {"qItem", "i_text like 'caf%'", "i_no", {"3"}},
      {"qItem", "i_no = 99", "i_no", {}},
      {"qOwner", "exists k: (items[k].i_no = 3)", "o_name", {"\"bob\""}},
      {"qOwner", "length(items) = 2", "o_name", {"\"ann\""}},
      {"qOwner", "order by o_name desc", "o_name", {"\"bob\"", "\"ann\""}},
  };
  for (const Case& c : cases) {
    auto r = query(items, c.table, c.text);
    ASSERT_EQ(r.status, 0) << c.text << ": " << r.err;
    EXPECT_EQ(column(r.out, c.key), c.expected) << c.text;
  }
}

TEST_F(QueryTool, OrderByAndLimitOnAGeneratedDatabase) {
  auto all = parseDump(runTool({"dump", demo, "rContract"}).out);
  ASSERT_EQ(all.size(), 40u);

  auto byPrice = parseDump(query(demo, "rContract", "order by c_price desc").out);
  ASSERT_EQ(byPrice.size(), all.size());
  for (size_t i = 1; i < byPrice.size(); i++) {
    // Prices may repeat, so adjacent rows are only required to be non-increasing.
    EXPECT_GE(std::stoll(byPrice[i - 1]["c_price"]), std::stoll(byPrice[i]["c_price"])) << i;
  }

  // Two keys: the second orders rows the first finds equal.
  auto byBuyer = parseDump(query(demo, "rContract", "order by buyer, c_id desc").out);
  ASSERT_EQ(byBuyer.size(), all.size());
  // The buyer id is taken from "#N" and c_id is negated, so ascending pairs mean buyers ascending
  // and contract numbers descending: (2,-5) comes before (2,-3).
  auto key = [](const DumpRow& r) { return std::make_pair(std::stoul(r["buyer"].substr(1)), -std::stol(r["c_id"])); };
  for (size_t i = 1; i < byBuyer.size(); i++) EXPECT_LE(key(byBuyer[i - 1]), key(byBuyer[i])) << i;

  auto names = column(query(demo, "rBuyer", "order by b_name").out, "b_name");
  EXPECT_EQ(names.size(), 6u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The limit keeps the first rows of the sorted result.
  auto limited = query(demo, "rContract", "order by c_price desc", {"--limit", "3"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  auto firstThree = parseDump(limited.out);
  ASSERT_EQ(firstThree.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(firstThree[i].id, byPrice[i].id);
  EXPECT_TRUE(query(demo, "rContract", "", {"--limit", "0"}).out.empty());
  // 30 contracts have c_id above 10, and the limit cuts them to 5.
  EXPECT_EQ(parseDump(query(demo, "rContract", "c_id > 10", {"--limit", "5"}).out).size(), 5u);
}

TEST_F(QueryTool, JsonLinesCarryEveryFieldKind) {
  auto r = query(items, "qItem", "order by i_no", {"--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = jsonLines(r.out);
  ASSERT_EQ(rows.size(), 4u);
  // The id comes first, then fields in declaration order, with the composite flattened into i_at.x
  // and i_at.y.
  const std::vector<std::string> keys = {"#id",   "i_no",   "i_weight", "i_flag", "i_text", "i_at.x",
                                         "i_at.y", "i_list", "i_tags",  "i_path", "owner",  "i_raw"};
  for (const JsonValue& row : rows) EXPECT_EQ(row.keys(), keys);

  auto owners = jsonLines(query(items, "qOwner", "order by o_name", {"--json"}).out);
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].find("o_password")->text, "********");
  EXPECT_EQ(owners[0].keys(), (std::vector<std::string>{"#id", "o_name", "o_password", "items"}));

  // Ids agree with the text output, references are the referenced ids and
  // the inverse lists the referencing rows.
  auto dumped = parseDump(query(items, "qItem", "order by i_no").out);
  ASSERT_EQ(dumped.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(rows[i].find("#id")->text, std::to_string(dumped[i].id));
  const std::string annId = owners[0].find("#id")->text;
  EXPECT_EQ(rows[0].find("owner")->text, annId);
  EXPECT_EQ(rows[1].find("owner")->text, annId);
  // Item 4 has no owner, so its reference is JSON null.
  EXPECT_EQ(rows[3].find("owner")->kind, JsonValue::null);
  const JsonValue& annItems = *owners[0].find("items");
  ASSERT_EQ(annItems.items.size(), 2u);
  EXPECT_EQ(annItems.items[0].text, rows[0].find("#id")->text);
  EXPECT_EQ(annItems.items[1].text, rows[1].find("#id")->text);

  const JsonValue& one = rows[0];
  EXPECT_EQ(one.find("i_weight")->text, "1.5");
  EXPECT_TRUE(one.find("i_flag")->flag);
  EXPECT_EQ(one.find("i_at.y")->text, "-2");
  ASSERT_EQ(one.find("i_list")->items.size(), 2u);
  EXPECT_EQ(one.find("i_list")->items[1].text, "8");
  ASSERT_EQ(one.find("i_tags")->items.size(), 2u);
  EXPECT_EQ(one.find("i_tags")->items[1].text, "green");
  const JsonValue& path = *one.find("i_path");
  ASSERT_EQ(path.items.size(), 2u);
  EXPECT_EQ(path.items[1].keys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(path.items[1].find("x")->text, "3");
  // Raw bytes are printed as hexadecimal after "0x".
  EXPECT_EQ(one.find("i_raw")->text, "0x010203");
  EXPECT_EQ(rows[1].find("i_list")->items.size(), 0u);
  EXPECT_FALSE(rows[3].find("i_flag")->flag);

  // Control characters, quotes and backslashes come back exactly; a byte
  // that is not UTF-8 comes back as the Latin-1 character it would be.
  EXPECT_EQ(rows[1].find("i_text")->text, test::itemTwoText);
  EXPECT_EQ(rows[2].find("i_text")->text, "caf\xc3\xa9 \xc3\xbf end");
  EXPECT_EQ(rows[3].find("i_text")->text, "");
}

TEST_F(QueryTool, SyntaxErrorsShowTheMessageAndACaretUnderThePosition) {
  struct Case {
    const char* text;
    const char* message;  // as the engine words it, with the position
    const char* line;     // the line of the text shown
    const char* caret;    // what goes before the caret
  };
  // Each case gives the text, the engine's message, the line the position falls in, and the
  // padding before the caret. For "\ti_text = 'caf\xc3\xa9' and nox = 1", byte 22 is the n of nox.
  // The tab is kept and the two-byte é counts once, giving a tab plus 20 spaces.
  const Case cases[] = {
      {"i_nox = 1", "Field not found in position 0", "i_nox = 1", ""},
      {"i_no = 1 and i_nox = 2", "Field not found in position 13", "i_no = 1 and i_nox = 2", "             "},
      {"i_text = 'abc", "Unterminated character constant in position 9", "i_text = 'abc", "         "},
      {"i_no = 'a'", "operands of relation operator should be of integer, real or string type in position 9",
       "i_no = 'a'", "         "},
      {"i_no = 1 order by i_list", "Sort key should be of scalar or string type in position 23",
       "i_no = 1 order by i_list", "                       "},
      {"i_no # 1", "Invalid symbol in position 5", "i_no # 1", "     "},
      // Positions count through the whole text; the caret goes under the
      // line they fall in, past tabs and multi-byte characters.
      {"i_no = 1\n  and i_nox = 2", "Field not found in position 15", "  and i_nox = 2", "      "},
      {"i_no = 1 -- it's fine\nand bad = 2", "Field not found in position 26", "and bad = 2", "    "},
      {"\ti_text = 'caf\xc3\xa9' and nox = 1", "Field not found in position 22", "\ti_text = 'caf\xc3\xa9' and nox = 1",
       "\t                    "},
  };
  for (const Case& c : cases) {
    auto r = query(items, "qItem", c.text);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_TRUE(r.out.empty()) << c.text;
    // Standard error must be exactly these three lines, with nothing else.
    std::string expected = std::string("varnel: query: ") + c.message + "\n" + c.line + "\n" + c.caret + "^\n";
    EXPECT_EQ(r.err, expected) << c.text;
  }
}

TEST_F(QueryTool, EvaluationErrorsAreReportedWithoutRows) {
  const std::pair<const char*, const char*> cases[] = {
      {"i_no / 0 = 1", "Division by zero"},
      {"i_weight / 0 > 1", "Division by zero"},
      {"0 ^ -1 = i_no", "Raise zero to negative power"},
      {"i_list[5] = 1", "Index 5 is out of range"},
      // (no index answers it: an equality would go through o_name's index)
      {"owner.o_name like '%x'", "Null object reference is accessed"},
  };
  // Evaluation errors print one line on standard error, no rows, and exit with 1.
  for (const auto& [text, message] : cases) {
    auto r = query(items, "qItem", text);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_TRUE(r.out.empty()) << text;
    EXPECT_EQ(r.err, std::string("varnel: query: ") + message + "\n") << text;
  }
}

TEST_F(QueryTool, HowTheRowsWereFoundGoesToStandardError) {
  auto all = query(items, "qItem", "");
  // No condition reads all rows, a condition on i_weight is a scan, and ordering by i_no walks its
  // T-tree.
  EXPECT_EQ(all.err, "plan: all rows\n");
  auto filtered = query(items, "qItem", "i_weight > 0");
  EXPECT_EQ(filtered.err, "plan: scan\n");
  auto sorted = query(items, "qItem", "order by i_no");
  EXPECT_EQ(sorted.err, "plan: T-tree walk on i_no\n");
}

TEST_F(QueryTool, RefusesUnknownTablesAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"query", items, "nope", ""}, 1, "no table named \"nope\" (tables: "},
      {{"query", items, "Metatable", ""}, 1, "cannot be queried"},
      {{"query", dir->path("missing.mem"), "qItem", ""}, 1, "missing.mem"},
      {{"query", items}, 2, "expected FILE, TABLE and a query"},
      {{"query", items, "qItem", "i_no = 1", "extra"}, 2, "too many arguments"},
      {{"query", items, "qItem", "", "--format", "xml"}, 2, "--format"},
      {{"query", items, "qItem", "", "--limit", "x"}, 2, "--limit"},
      {{"query", items, "qItem", "", "--json=yes"}, 2, "takes no value"},
      {{"query", items, "qItem", "", "--json", "--format", "text"}, 2, "contradicts"},
  };
  for (const Case& c : cases) {
    auto r = runTool(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << c.message;
  }
  // Besides the prefix, the unknown-table message lists both tables of the file.
  auto unknown = runTool({"query", items, "nope", ""});
  EXPECT_NE(unknown.err.find("qItem"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("qOwner"), std::string::npos) << unknown.err;
}

// Tables made without classes are queried alike; a table whose layout the
// descriptors cannot reproduce is refused alone instead of making the
// engine refuse the whole file.
TEST_F(QueryTool, ATableTheDescriptorsCannotReproduceIsRefusedAlone) {
  std::string file = dir->path("hand_" + std::to_string(getpid()) + ".mem");
  // Writes the file in a child process with its own database object, then commits and closes
  // before the queries run.
  int made = test::runChild([&] {
    varnelDatabase db(dbAllAccess, 1 << 20, 1 << 20, 1 << 16);
    std::string name = "hand_" + std::to_string(getpid());
    if (!db.open(name.c_str(), file.c_str())) return 1;
    oid_t good = test::addTableDefinition(db, "Good", {"a", "b"});
    test::addRows(db, good, 3, 20);
    oid_t odd = test::addTableDefinition(db, "Odd", {"a", "b"});
    if (!engineOf(db).enterTransaction(true)) return 2;
    // Moves Odd's second field from 16 to 20 and grows the record to 24. The descriptors would
    // place b right after a, at 16, so the stored layout no longer matches.
    auto* def = reinterpret_cast<dbTableDefinition*>(writableRecordCopy(engineOf(db), odd));
    def->field(1)->offset = 20;  // a gap the engine never leaves
    def->fixedSize = 24;
    db.commit();
    db.close();
    return 0;
  });
  ASSERT_EQ(made, 0);
  std::vector<char> before = test::readFile(file);

  // Good stays queryable, and all three of its rows match.
  auto good = query(file, "Good", "a = b and a > 0");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(parseDump(good.out).size(), 3u) << good.out << good.err;
  auto odd = query(file, "Odd", "");
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("table \"Odd\" cannot be queried: field \"b\" lies at offset 20, 16 expected"),
            std::string::npos)
      << odd.err;
  // The shell's table list keeps Good and marks Odd as not queryable.
  auto tables = test::runToolWithInput({"shell", file}, ".tables\n");
  EXPECT_NE(tables.out.find("Good"), std::string::npos) << tables.out;
  EXPECT_NE(tables.out.find("(cannot be queried: field \"b\""), std::string::npos) << tables.out;
  EXPECT_TRUE(test::readFile(file) == before);
}

// The first process cannot repair a dirty file read-only: the tool says
// what to do and leaves the file as it was.
TEST_F(QueryTool, ADirtyFileIsRefusedAndLeftAlone) {
  std::string dirty = dir->path("dirty_" + std::to_string(getpid()) + ".mem");
  ASSERT_EQ(test::makeItemsDatabase(dirty), 0);
  // Marks the header as not closed cleanly. The query must refuse, point to recover, and leave
  // every byte as it was.
  test::setFileWord(dirty, offsetof(dbFileHeader, isDirty), 1);
  std::vector<char> before = test::readFile(dirty);
  auto r = runTool({"query", dirty, "qItem", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("varnel recover"), std::string::npos) << r.err;
  EXPECT_TRUE(test::readFile(dirty) == before);
}

TEST_F(QueryTool, QueriesNeverChangeTheFile) {
  for (const std::string* file : {&items, &demo}) {
    std::vector<char> before = test::readFile(*file);
    ASSERT_FALSE(before.empty());
    const char* texts[] = {"", "i_no > 1 order by i_text", "i_no / 0 = 1", "i_nox = 1", "owner.o_name = 'ann'"};
    for (const char* text : texts) {
      // Exit statuses are ignored because several texts fail on purpose; only the file bytes are
      // compared afterwards.
      runTool({"query", *file, file == &items ? "qItem" : "rContract", text});
      runTool({"query", *file, file == &items ? "qOwner" : "rBuyer", "", "--format", "json"});
    }
    EXPECT_TRUE(test::readFile(*file) == before) << *file;
  }
}

}  // namespace
}  // namespace varnel
