/*
 * Builds the sample databases that the integrity check tests run on, and reads their committed
 * files directly. A seeded Filler inserts groups and items through the engine. writeSample and
 * crashDuringInsert drive it through commits, updates, removals, rollbacks or an exit without
 * closing, and expectEveryTreeInOrder verifies T-tree order partway through a transaction. The
 * sample writers all use the one database object that ckItem and ckGroup are registered in.
 * FileView finds roots, index entries and hash buckets by reading raw words, and tableIds and
 * rowIds parse the tool's tables and dump output to name the objects to damage.
 */
#include "tools/check_support.h"

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/test_util.h"
#include "tools/tool_support.h"
#include "varnel/query.h"
#include "varnel/short_names.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "execution/records.h"

namespace varnel::test {

dbDatabase& checkDatabaseObject() {
  // A function-local static is built on first call, so the REGISTER_IN lines below get the same
  // object whatever order other files' statics are initialized in. Every sample and child process
  // then reuses it, opened under a new name each time.
  static RecordingDatabase database;
  return database;
}

}  // namespace varnel::test

using varnel::test::ckGroup;
using varnel::test::ckItem;
// Both classes are bound to that one database at static initialization, so every ckItem and
// ckGroup cursor here works on whichever file it has open.
REGISTER_IN(ckItem, &varnel::test::checkDatabaseObject());
REGISTER_IN(ckGroup, &varnel::test::checkDatabaseObject());

namespace varnel::test {
namespace {

// Named objects are system-wide: a name per process and sample.
std::string freshName() {
  static int counter = 0;
  // The counter only grows within a process and the pid differs between processes: process 1234
  // gets check1234_0, then check1234_1, and a forked child never repeats its parent's names.
  return "check" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Inserts rows straight through the engine and keeps their oids in insertion order; later batches
// pick links from these lists and callers index them to find rows to change. addGroups must run
// before addItems, which draws each item's group from groups.
class Filler {
 public:
  explicit Filler(dbDatabase& db) : db(db) {}

  std::vector<oid_t> groups;
  std::vector<oid_t> items;

  void addGroups(uint32_t n) {
    for (uint32_t g = 0; g < n; g++) {
      ckGroup group;
      group.title = text("group" + std::to_string(g % 3));
      // Each group after the first lists the one before it among its peers. Titles cycle through
      // three values, so the title tree holds duplicate keys.
      if (!groups.empty()) group.peers.append(dbReference<ckGroup>(groups.back()));
      groups.push_back(insertRecord(engineOf(db), &ckGroup::dbDescriptor, &group));
    }
  }

  // Odd items are the partners of the items before them; keys repeat.
  void addItems(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      ckItem item;
      // k counts every item this Filler has inserted, so it carries on across batches and the
      // partner parity below continues with it.
      uint32_t k = static_cast<uint32_t>(items.size());
      item.flag = next() % 3 == 0;
      item.i1 = static_cast<int8_t>(next());
      item.i2 = static_cast<int16_t>(next());
      // 7919 and 100003 share no factor, so keys stay distinct until k reaches 100003 but arrive
      // out of order: k = 0, 1 and 13 give -50000, -42081 and -47056.
      item.i4 = static_cast<int32_t>(k * 7919 % 100003) - 50000;
      // next() yields 24 bits, so the shift gives values below 2^48, and subtracting 2^40 spreads
      // them over negative and positive keys.
      item.i8 = (static_cast<int64_t>(next()) << 24) - (int64_t{1} << 40);
      item.f4 = static_cast<float>(next() % 1000) / 7;
      item.r8 = static_cast<double>(next()) / 3 - 1e6;
      // Names draw from n/2+1 values, where n is this batch's size, so names repeat: with n = 400
      // only item0 to item200 occur.
      item.name = text("item" + std::to_string(next() % (n / 2 + 1)));
      for (uint8_t& b : item.raw) b = static_cast<uint8_t>(next());
      // The very first item keeps a null link, since there is no earlier row.
      if (!items.empty()) item.link = dbReference<ckItem>(items[next() % items.size()]);
      item.group = dbReference<ckGroup>(groups[next() % groups.size()]);
      // An odd k takes the item inserted just before it, k − 1, as partner; an even k sets none.
      if (k % 2 == 1) item.partner = dbReference<ckItem>(items.back());
      items.push_back(insertRecord(engineOf(db), &ckItem::dbDescriptor, &item));
    }
  }

  uint32_t next() {
    // A linear congruential step modulo 2^32 by unsigned wraparound. Bits 8 to 31 are returned
    // because the low bits of such a generator cycle quickly, and the fixed seed makes every
    // Filler produce the same samples.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  }

 private:
  // A deque keeps earlier strings in place as it grows, so the char pointers stored in records
  // stay valid for the Filler's lifetime; a vector could move them on reallocation.
  const char* text(const std::string& s) { return texts.emplace_back(s).c_str(); }

  dbDatabase& db;
  uint32_t state = 2024;
  std::deque<std::string> texts;
};

}  // namespace

// Walks the items in the order of a T-tree-indexed field, checking that
// the keys ascend and that every row is there.
template <class Key>
void expectTreeOrder(const char* field, Key key, uint32_t rows) {
  SCOPED_TRACE(field);
  varnelCursor<ckItem> cursor;
  const std::string text = std::string("order by ") + field;  // the query keeps the text
  dbQuery q;
  q = text.c_str();
  // Equality with rows proves the tree yields every row, not only that what it yields is sorted.
  ASSERT_EQ(cursor.select(q), rows);
  auto previous = key(*cursor.get());
  for (uint32_t i = 1; i < rows; i++) {
    ASSERT_NE(cursor.next(), nullptr);
    auto k = key(*cursor.get());
    // Only < is needed from Key, and equal neighbours pass because keys repeat.
    ASSERT_FALSE(k < previous) << "row " << i << " of " << rows;
    previous = k;
  }
}

void expectEveryTreeInOrder(uint32_t rows) {
  expectTreeOrder("i4", [](const ckItem& r) { return r.i4; }, rows);
  expectTreeOrder("i8", [](const ckItem& r) { return r.i8; }, rows);
  expectTreeOrder("r8", [](const ckItem& r) { return r.r8; }, rows);
  // Converting to std::string makes < compare the text; two const char* would be compared as
  // addresses.
  expectTreeOrder("name", [](const ckItem& r) { return std::string(r.name); }, rows);
}

void writeBatched(dbDatabase& db, Filler& fill, uint32_t items) {
  fill.addGroups(5);
  fill.addItems(items / 2);
  expectEveryTreeInOrder(items / 2);
  // Back to writing in the same transaction: changed keys go out of their
  // trees and in again, removed rows go out.
  {
    varnelCursor<ckItem> cursor(dbCursorForUpdate);
    uint32_t i = 0;
    std::string name;
    if (cursor.select() != 0) {
      do {
        // continue in a do-while jumps to the condition, so skipped rows still advance the cursor;
        // rows 0, 5, 10 and so on change.
        if (i++ % 5 != 0) continue;
        cursor->i4 = -cursor->i4;
        // name lives outside the loop because the record keeps only its pointer, which must stay
        // valid until update() runs.
        name = std::string(cursor->name) + "-changed";
        cursor->name = name.c_str();
        cursor.update();
      } while (cursor.next() != nullptr);
    }
  }
  const uint32_t removed = 10;
  // Rows 3, 10, …, 66 of the first batch go, which needs items/2 to be at least 67; the totals
  // checked below subtract these ten.
  for (uint32_t i = 0; i < removed; i++) removeRecord(engineOf(db), &ckItem::dbDescriptor, fill.items[3 + 7 * i]);
  fill.addItems(items - items / 2);
  // With items = 6000: 3000 − 10 + 3000 = 5990 rows here, 7490 after the next batch and commit,
  // and still 7490 once the batch of 3000 is rolled back.
  expectEveryTreeInOrder(items - removed);
  fill.addItems(items / 4);
  db.commit();
  expectEveryTreeInOrder(items + items / 4 - removed);
  db.commit();
  fill.addItems(items / 2);
  // The commit just before had nothing new to write, so the rollback drops only the batch inserted
  // since.
  db.rollback();
  expectEveryTreeInOrder(items + items / 4 - removed);
  db.commit();
}

void writeSample(const std::string& path, uint32_t items, SampleStage stage) {
  dbDatabase& db = checkDatabaseObject();
  ASSERT_TRUE(db.open(freshName().c_str(), path.c_str()));
  Filler fill(db);
  // A batched sample is written in one transaction by writeBatched; the other stages start from a
  // committed insert.
  if (stage == SampleStage::batched) {
    writeBatched(db, fill, items);
    db.close();
    return;
  }
  fill.addGroups(5);
  fill.addItems(items);
  db.commit();
  if (stage == SampleStage::reworked) {
    // Every fourth item goes, with its partner link and group entry.
    {
      varnelCursor<ckItem> cursor(dbCursorForUpdate);
      uint32_t i = 0;
      if (cursor.select() != 0) {
        bool more = true;
        while (more) {
          bool drop = i++ % 4 == 0;
          if (drop) {
            // The cursor moves to the next row before the current one is removed, so it never
            // stands on a deleted record; the rows dropped are 0, 4, 8 and so on.
            oid_t id = cursor.getOid();
            more = cursor.next() != nullptr;
            removeRecord(engineOf(db), &ckItem::dbDescriptor, id);
          } else {
            more = cursor.next() != nullptr;
          }
        }
      }
    }
    db.commit();
    // Every third of the rest changes its keys and moves to another group.
    {
      varnelCursor<ckItem> cursor(dbCursorForUpdate);
      uint32_t i = 0;
      std::string name;
      if (cursor.select() != 0) {
        do {
          if (i++ % 3 != 0) continue;
          // Original i4 keys lie between -50000 and 50002, so adding 1000000 moves the changed
          // rows past every unchanged one in the tree.
          cursor->i4 += 1000000;
          cursor->flag = !cursor->flag;
          name = std::string(cursor->name) + "-changed";
          cursor->name = name.c_str();
          cursor->r8 = -cursor->r8;
          // i was already incremented, so row 0 moves to groups[1] and row 3 to groups[4].
          cursor->group = dbReference<ckGroup>(fill.groups[i % fill.groups.size()]);
          cursor.update();
        } while (cursor.next() != nullptr);
      }
    }
    db.commit();
    // A group goes: its items lose their group.
    engineOf(db).enterTransaction(true);
    removeRecord(engineOf(db), &ckGroup::dbDescriptor, fill.groups[2]);
    db.commit();
    // The removed group leaves the list so later addItems calls never assign it.
    fill.groups.erase(fill.groups.begin() + 2);
    // A batch that is rolled back leaves nothing behind.
    fill.items.clear();
    // With items cleared, k restarts at 0 and the rolled-back batch links and pairs only among its
    // own rows.
    fill.addItems(items / 2);
    db.rollback();
  }
  db.close();
}

void crashDuringInsert(const std::string& path, uint32_t items) {
  int status = runChild([&] {
    dbDatabase& db = checkDatabaseObject();
    // A failed open is reported through the child's status.
    if (!db.open(freshName().c_str(), path.c_str())) return 1;
    Filler fill(db);
    fill.addGroups(2);
    fill.addItems(items);
    db.commit();
    fill.addItems(items);
    // _exit ends the child without closing the database or running static destructors, so the
    // second batch stays uncommitted and the file is left dirty.
    _exit(0);
  });
  ASSERT_EQ(status, 0);
}

// length reads the whole file on every call; word and setWord access the 32-bit word at a byte
// offset.
uint32_t FileView::length() const { return static_cast<uint32_t>(readFile(path).size()); }
uint32_t FileView::word(uint64_t pos) const { return fileWord(path, pos); }
void FileView::setWord(uint64_t pos, uint32_t value) const { setFileWord(path, pos, value); }

// The header word at offset 4 picks the current root, and roots lie 24 bytes apart from offset 16:
// with word(4) = 1, field 5 is read at 16 + 24 + 20 = 60.
uint32_t FileView::rootField(uint32_t field) const { return word(16 + 24 * word(4) + 4 * field); }

// Field 0 of the root is the offset of its index table, which holds one 4-byte entry per id.
uint32_t FileView::entry(oid_t id) const { return word(rootField(0) + 4ULL * id); }

void FileView::setEntry(oid_t id, uint32_t value) const {
  // r runs over both roots, so both index tables agree and the damage holds whichever root is
  // current.
  for (uint32_t r = 0; r < 2; r++) setWord(word(16 + 24 * r) + 4ULL * id, value);
}

std::vector<std::pair<uint32_t, oid_t>> FileView::buckets(oid_t header) const {
  uint32_t h = pos(header);
  // The header holds the bucket count at its start and the first bucket page's id 8 bytes in.
  // Bucket pages follow as consecutive ids of 1024 four-byte slots, so bucket 1500 is slot 476 of
  // page firstPage + 1.
  uint32_t count = word(h), firstPage = word(h + 8);
  std::vector<std::pair<uint32_t, oid_t>> found;
  std::vector<char> bytes = readFile(path);
  for (uint32_t b = 0; b < count; b++) {
    uint32_t page = pos(firstPage + b / 1024);
    oid_t item;
    std::memcpy(&item, bytes.data() + page + 4 * (b % 1024), 4);
    // A zero slot is an empty bucket.
    if (item != 0) found.emplace_back(b, item);
  }
  return found;
}

std::map<std::string, TableIds> tableIds(const std::string& path) {
  ToolRun r = runTool({"tables", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, TableIds> tables;
  std::istringstream in(r.out);
  std::string line;
  TableIds* current = nullptr;
  // For a line `table "ckItem" id=12`, value finds " id=", skips its four characters, and stoul
  // reads 12; a missing key gives 0.
  auto value = [](const std::string& l, const std::string& key) -> uint32_t {
    size_t at = l.find(" " + key + "=");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(l.substr(at + key.size() + 2)));
  };
  auto quoted = [](const std::string& l) {
    size_t a = l.find('"'), b = l.find('"', a + 1);
    return l.substr(a + 1, b - a - 1);
  };
  while (std::getline(in, line)) {
    if (line.rfind("table ", 0) == 0) {
      current = &tables[quoted(line)];
      current->id = value(line, "id");
    } else if (line.rfind("  field ", 0) == 0 && current != nullptr) {
      FieldIds& f = current->fields[quoted(line)];
      f.offset = value(line, "offset");
      f.hash = value(line, "hash");
      f.tree = value(line, "ttree");
    }
  }
  return tables;
}

std::vector<oid_t> rowIds(const std::string& path, const std::string& table) {
  ToolRun r = runTool({"dump", path, table});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<oid_t> ids;
  // Ids keep the order in which parseDump returns the rows.
  for (const DumpRow& row : parseDump(r.out)) ids.push_back(row.id);
  return ids;
}

}  // namespace varnel::test
