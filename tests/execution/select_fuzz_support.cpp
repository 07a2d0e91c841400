/*
 * Runs one fuzz input as a select against fixed test databases and returns a problem description,
 * empty when none was found. A single FuzzDatabase, built on first use, fills an open database
 * with items, a graph of nodes and indexed rows, and a separate linked database with owners, goods
 * and deals joined through inverse arrays. runSelectInput takes the first 25 input bytes as
 * parameter values and control bits. It splits the rest into query text and parameter markers,
 * picks a table and row limit, selects, and checks the cursor for dead, repeated or surplus ids.
 * For some tables it also compares the rows with the evaluator's. Both databases are rolled back
 * after every run.
 */
#include "execution/select_fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <type_traits>
#include <vector>

#include "execution/cursor_access.h"
#include "execution/index_use.h"
#include "execution/select.h"
#include "execution/select_support.h"
#include "execution/evaluator.h"
#include "varnel/short_names.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"

namespace varnel::test {

// Owners and goods linked by deals, both listing their deals through
// inverse arrays: paths that index use follows backwards. Bound to a
// database of their own, so no other database of the program holds them.
struct eDeal;

// o_code is hash-indexed. deals is the inverse of eDeal.owner.
struct eOwner {
  int32_t o_code = 0;
  dbArray<dbReference<eDeal>> deals;
  TYPE_DESCRIPTOR(KEY(o_code, IndexHash), RELATION(deals, "owner"));
};

// g_code has a T-tree and g_name a hash index. deals is the inverse of eDeal.good.
struct eGood {
  int32_t g_code = 0;
  const char* g_name = "";
  dbArray<dbReference<eDeal>> deals;
  TYPE_DESCRIPTOR(KEY(g_code, IndexTree), KEY(g_name, IndexHash), RELATION(deals, "good"));
};

// Each deal points at one owner and one good. Its inserts fill the inverse deals arrays.
struct eDeal {
  int32_t d_id = 0;
  int32_t d_qty = 0;
  dbReference<eOwner> owner;
  dbReference<eGood> good;
  TYPE_DESCRIPTOR(KEY(d_id, IndexHash), KEY(d_qty, IndexTree), RELATION(owner, "deals"), RELATION(good, "deals"));
};

// A function-local static, so REGISTER_IN at the end of the file can take its address during
// static initialization.
EvalDatabase& linkedDatabase() {
  static EvalDatabase database(dbAllAccess, 0, 0, 0, 1);
  return database;
}

namespace {

// Also scales the bound on inverse-walk steps in runSelectInput.
constexpr int dealCount = 48;

struct FuzzDatabase {
  OpenDatabase db{2};
  TempDir linkedDir;
  EvalDatabase& linked = linkedDatabase();
  std::vector<oid_t> items, nodes, rows, owners, goods;
  std::string longText;

  // The linked database is closed only if it was opened. Its pending transaction is rolled back
  // first.
  ~FuzzDatabase() {
    if (linked.isOpen()) {
      linked.rollback();
      linked.close();
    }
  }

  FuzzDatabase() {
    // A 700-character string ending in the characters % and _.
    longText.assign(700, 'a');
    longText += "needle%_";
    for (int i = 0; i < 24; i++) {
      eItem item;
      item.flag = i % 2 == 0;
      item.i1 = static_cast<int8_t>(i * 11);
      item.i2 = static_cast<int16_t>(i * 1001 - 9000);
      item.i4 = i - 5;
      // Every third item gets a value near INT64_MIN. The others get i shifted left by 33 bits.
      item.i8 = (i % 3 == 0) ? INT64_MIN + i : int64_t{i} << 33;
      item.f4 = i * 0.25f;
      // The denominator i - 7.5 is never zero for integer i. For example, i = 7 gives -2.
      item.r8 = i % 4 == 0 ? 0.0 : 1.0 / (i - 7.5);
      static const char* const texts[] = {"", "abc", "\xE9t\xE9", "a%b_c", "ZZ"};
      // Item 5 alone gets the long text.
      item.s = i == 5 ? longText.c_str() : texts[i % 5];
      // items[i / 2] already exists because i / 2 < i. For example, i = 4 refers to items[2].
      // Multiples of 3 get no reference.
      if (i > 0 && i % 3 != 0) item.ref = dbReference<eItem>(items[i / 2]);
      item.when.seconds = i * 977;
      int32_t ints[] = {i, -i, 7, i * i};
      // Takes the first i % 5 of the four values, so lengths range over 0 to 4.
      item.ints = dbArray<int32_t>(ints, static_cast<uint32_t>(i % 5));
      const char* words[] = {"red", "", "abc"};
      item.words = dbArray<const char*>(words, static_cast<uint32_t>(i % 4 == 3 ? 3 : i % 4));
      std::vector<dbReference<eItem>> refs;
      // Holds i % 3 references, never more than i. Even k points at items[k] and odd k is null.
      // For example, i = 2 gives {items[0], null}.
      for (int k = 0; k < i % 3 && k < i; k++) refs.push_back(dbReference<eItem>(k % 2 == 0 ? items[k] : 0));
      item.refs = dbArray<dbReference<eItem>>(refs.data(), static_cast<uint32_t>(refs.size()));
      std::memcpy(item.raw, "rawbyte", 8);
      // Replaces the first of the 8 raw bytes with i.
      item.raw[0] = static_cast<char>(i);
      items.push_back(insertInto(*db, item));
    }
    // A graph large enough for parallel scans: a ring with chords.
    for (int i = 0; i < 1100; i++) {
      eNode node;
      node.n = i;
      nodes.push_back(insertInto(*db, node));
    }
    varnelCursor<eNode> c(dbCursorForUpdate, db.get());
    // Only every 37th node is linked: 0, 37, ..., 1073, thirty in all. For example, node 1073 gets
    // next = nodes[1110 % 1100] = nodes[10], and its links are node 7511 % 1100, a null, and
    // itself.
    for (int i = 0; i < 1100; i += 37) {
      c.positionAt(dbReference<eNode>(nodes[i]));
      c->next = dbReference<eNode>(nodes[(i + 37) % 1100]);
      dbArray<dbReference<eNode>> links;
      links.append(dbReference<eNode>(nodes[(i * 7) % 1100]));
      links.append(dbReference<eNode>());
      links.append(dbReference<eNode>(nodes[i]));
      c->links = links;
      c.update();
    }
    // Indexed rows (T-tree on num, hash index on key) with many equal keys,
    // enough of them for parallel scans.
    static const char* const names[] = {"", "abc", "abd", "ab\xff", "\xff\xff", "Zed"};
    for (int i = 0; i < 1200; i++) {
      eRow row;
      // num spans -150 to 150. For example, i = 1 gives 7919 % 301 = 93, so num = -57.
      row.num = (i * 7919) % 301 - 150;
      row.grp = i % 7;
      row.big = i % 11 == 0 ? INT64_MIN + i : int64_t{i} * 1000003;
      row.val = (i % 13) * 0.5 - 3;
      row.name = names[i % 6];
      // Every fifth row has key 0. The others get (i * 31) % 97, so many keys repeat.
      row.key = i % 5 == 0 ? 0 : (i * 31) % 97;
      rows.push_back(insertInto(*db, row));
    }
    // Owners and goods with many deals each: nested EXISTS through their
    // inverse arrays reach the same records many times over.
    static std::atomic<int> counter{0};
    const std::string name = "h9linked" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // ADD_FAILURE records the error and lets construction continue.
    if (!linked.open(name.c_str(), linkedDir.path("linked.mem").c_str())) ADD_FAILURE() << "open failed";
    for (int i = 0; i < 6; i++) {
      eOwner owner;
      // Codes repeat: owners 4 and 5 share codes 0 and 1 with owners 0 and 1.
      owner.o_code = i % 4;
      owners.push_back(insertRecord(engineOf(linked), &eOwner::dbDescriptor, &owner));
    }
    // "g1" appears twice, so the name hash holds equal keys.
    static const char* const goodNames[] = {"g0", "g1", "g2", "g1"};
    for (int i = 0; i < 6; i++) {
      eGood good;
      good.g_code = i;
      good.g_name = goodNames[i % 4];
      goods.push_back(insertRecord(engineOf(linked), &eGood::dbDescriptor, &good));
    }
    for (int i = 0; i < dealCount; i++) {
      eDeal deal;
      deal.d_id = i + 1;
      deal.d_qty = (i * 7) % 10;
      // For example, i = 7 gets owner (35 % 6) = 5 and good (7 + 1) % 6 = 2.
      deal.owner = dbReference<eOwner>(owners[(i * 5) % 6]);
      deal.good = dbReference<eGood>(goods[(i + i / 6) % 6]);
      insertRecord(engineOf(linked), &eDeal::dbDescriptor, &deal);
    }
    // Both databases are committed, so every run's rollback returns to this state.
    linked.commit();
    db->commit();
  }
};

// Whatever plan answered the select, its rows must be those that the
// evaluator accepts (unless evaluating some row fails: a scan would then
// have reported the error where an index may never look at that row).
template <class T>
std::string compareWithEvaluator(dbDatabase& db, dbQuery& query, varnelCursor<T>& cursor, uint32_t count) {
  std::vector<oid_t> got;
  // With a zero count, no row is read.
  if (count != 0 && cursor.first()) {
    do got.push_back(cursor.getOid());
    while (cursor.next() != nullptr);
  }
  const dbTableDefinition* def = tableDefinitionOf(engineOf(db), cursor.getTable());
  std::vector<oid_t> expected;
  // Walks every row and asks the evaluator about it. The first dbEvaluationError abandons the
  // comparison with no problem reported.
  for (oid_t id = def->firstRow; id != 0; id = nextRowOf(engineOf(db), id)) {
    try {
      if (testRecord(engineOf(db), query.condition, id, def, nullptr)) expected.push_back(id);
    } catch (const dbEvaluationError&) {
      return "";
    }
  }
  // The plan may return rows in any order, so both lists are sorted before comparison.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  if (got != expected) {
    return "plan \"" + cursor.getPlan() + "\" selected " + std::to_string(got.size()) +
           " rows, the evaluator accepts " + std::to_string(expected.size());
  }
  return "";
}

// Built once on first call and reused by every input.
FuzzDatabase& fuzzDatabase() {
  static FuzzDatabase instance;
  return instance;
}

template <class T>
std::string checkSelection(dbDatabase& db, varnelCursor<T>& cursor, uint32_t count, bool followBy) {
  // A count above the limit is reported only when the cursor does not cover the whole table.
  if (count > cursor.getMaxRows() && !dbCursorAccess::wholeTable(cursor)) return "more rows than the limit";
  std::set<oid_t> seen;
  if (count == 0) return "";
  uint32_t n = 0;
  do {
    oid_t id = cursor.getOid();
    // The id must be nonzero, below the number of used handles, and a live record.
    if (id == 0 || id >= engineOf(db).getUsedHandles() || !isLiveRecordEntry(engineOf(db).indexEntry(id))) return "dead id selected";
    // Repeats are checked only for a select with a start mode, that is, a traversal.
    if (followBy && !seen.insert(id).second) return "record selected twice by a traversal";
    if (++n > count) return "cursor longer than its row count";
  } while (cursor.next() != nullptr);
  // The walk must stop exactly at count rows.
  return n == count ? "" : "cursor shorter than its row count";
}

}  // namespace

std::string runSelectInput(const uint8_t* data, size_t size) {
  FuzzDatabase& fz = fuzzDatabase();
  dbDatabase& db = *fz.db;

  uint8_t values[25] = {};
  // Shorter input leaves the remaining bytes of values at zero.
  std::memcpy(values, data, size < 25 ? size : 25);
  size_t skip = size < 25 ? size : 25;
  data += skip;
  size -= skip;

  int64_t i8;
  double r8;
  int32_t i4;
  // Bytes 0-7 give i8, bytes 8-15 give r8 and bytes 16-19 give i4. i2, i1 and f4 are derived from
  // i4.
  std::memcpy(&i8, values, 8);
  std::memcpy(&r8, values + 8, 8);
  std::memcpy(&i4, values + 16, 4);
  int16_t i2 = static_cast<int16_t>(i4);
  int8_t i1 = static_cast<int8_t>(i4);
  float f4 = static_cast<float>(i4) / 3;
  bool flag = (values[20] & 1) != 0;
  // References name a record of their class, nothing, or an id no record has.
  uint8_t sel = values[20] >> 1;
  dbReference<eItem> itemRef(sel % 4 == 0 ? 0 : sel % 4 == 1 ? 0x7ffffff0 : fz.items[sel % fz.items.size()]);
  dbReference<eNode> nodeRef(sel % 5 == 0 ? 0 : fz.nodes[(sel * 13u) % fz.nodes.size()]);
  // Bytes 21-23 fill the text, and the zeroed rest keeps it terminated.
  char text[8] = {};
  std::memcpy(text, values + 21, 3);
  // Bit 0 of byte 23 chooses between the text and a null pointer.
  const char* textPointer = (values[23] & 1) ? text : nullptr;
  dbArray<dbReference<eItem>> itemRefs;
  // Up to three item references: items[0], items[5] and items[10].
  for (int k = 0; k < values[23] % 4; k++) itemRefs.append(dbReference<eItem>(fz.items[(k * 5) % fz.items.size()]));
  dbArray<dbReference<eNode>> nodeRefs;
  for (int k = 0; k < values[22] % 3; k++) nodeRefs.append(dbReference<eNode>(fz.nodes[(k * 101) % fz.nodes.size()]));
  // Bit 3 of byte 22 chooses between the node array and a null pointer.
  dbArray<dbReference<eNode>>* nodeRefsPointer = (values[22] & 8) ? &nodeRefs : nullptr;
  char bytes[8];
  // These bytes overlap i4 and bytes 20-23.
  std::memcpy(bytes, values + 16, 8);
  uint8_t control = values[24];

  // Split the text at parameter markers.
  std::vector<std::string> pieces(1);
  std::vector<uint8_t> kinds;
  // A byte 1 followed by another byte starts a parameter whose kind is that next byte. Zero bytes
  // are dropped. For example, "a\x01\x03b" gives pieces "a" and "b" and one i4 parameter.
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 1 && i + 1 < size) {
      kinds.push_back(data[++i]);
      pieces.emplace_back();
    } else if (data[i] != 0) {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  dbQuery query;
  // The first piece opens the query. Each parameter is followed by the text piece after its
  // marker.
  query = pieces[0].c_str();
  for (size_t k = 0; k < kinds.size(); k++) {
    // kind % 14 selects the parameter type. 13 falls through to the raw bytes.
    switch (kinds[k] % 14) {
      case 0: query.add(flag); break;
      case 1: query.add(i1); break;
      case 2: query.add(i2); break;
      case 3: query.add(i4); break;
      case 4: query.add(i8); break;
      case 5: query.add(f4); break;
      case 6: query.add(r8); break;
      case 7: query.append(dbQueryElement::paramString, text); break;
      case 8: query.add(&textPointer); break;
      case 9: query.add(itemRef); break;
      case 10: query.add(nodeRef); break;
      case 11: query.add(itemRefs); break;
      case 12: query.add(nodeRefsPointer); break;
      default: query.addBytes(bytes); break;
    }
    query.append(dbQueryElement::elementText, pieces[k + 1].c_str());
  }

  static const uint32_t limits[] = {dbAnyCursor::defaultMaxRows, 0, 1, 2, 3, 1000, dbAnyCursor::defaultMaxRows,
                                    dbAnyCursor::defaultMaxRows};
  // The low three bits of the control byte index the limits. Three of the eight slots give the
  // default.
  uint32_t maxRows = limits[control & 7];
  // Selects of the tables whose answers are compared with the evaluator's;
  // the inverse references a select follows stay a small multiple of those
  // in the file (a scan follows none).
  auto compared = [&](auto* table, EvalDatabase& target) {
    using T = std::remove_pointer_t<decltype(table)>;
    varnelCursor<T> cursor(dbCursorForReading, &target);
    cursor.setMaxRows(maxRows);
    const uint64_t before = inverseExpansionSteps();
    uint32_t n = cursor.select(query);
    std::string problem = inverseExpansionSteps() - before > uint64_t{64} * 2 * dealCount
                              ? "inverse walk too long"
                              : checkSelection(target, cursor, n, query.startMode != 0);
    if (problem.empty() && maxRows == dbAnyCursor::defaultMaxRows && query.startMode == 0 && query.isCompiled() &&
        target.errors.empty()) {
      problem = compareWithEvaluator(target, query, cursor, n);
    }
    // Errors are cleared and the transaction rolled back, so the next run starts from the built
    // data.
    target.errors.clear();
    target.rollback();
    return problem;
  };
  std::string problem;
  // If all three top bits are set, the linked database is used, with bits 3-4 choosing owners,
  // goods or deals. Otherwise bit 4 compares eRow, bit 3 checks eNode, and the rest check eItem.
  if ((control & 0xE0) == 0xE0) {
    switch ((control >> 3) & 3) {
      case 0: problem = compared(static_cast<eOwner*>(nullptr), fz.linked); break;
      case 1: problem = compared(static_cast<eGood*>(nullptr), fz.linked); break;
      default: problem = compared(static_cast<eDeal*>(nullptr), fz.linked); break;
    }
  } else if (control & 16) {
    problem = compared(static_cast<eRow*>(nullptr), *fz.db);
  } else if (control & 8) {
    varnelCursor<eNode> cursor(dbCursorForReading, &db);
    cursor.setMaxRows(maxRows);
    uint32_t n = cursor.select(query);
    problem = checkSelection(db, cursor, n, query.startMode != 0);
  } else {
    varnelCursor<eItem> cursor(dbCursorForReading, &db);
    cursor.setMaxRows(maxRows);
    uint32_t n = cursor.select(query);
    problem = checkSelection(db, cursor, n, query.startMode != 0);
  }
  fz.db->errors.clear();
  // Rolls back whatever this run's transaction did.
  db.rollback();
  return problem;
}

}  // namespace varnel::test

using varnel::test::eDeal;
using varnel::test::eGood;
using varnel::test::eOwner;
// The linked classes exist only in linkedDatabase(), whose file the fixture opens under its own
// name.
REGISTER_IN(eOwner, &varnel::test::linkedDatabase());
REGISTER_IN(eGood, &varnel::test::linkedDatabase());
REGISTER_IN(eDeal, &varnel::test::linkedDatabase());
