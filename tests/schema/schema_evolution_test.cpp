// Stored table definitions through real database files: creation, identical
// reopening, rewriting, row conversion, index changes, open failures, the
// binding of descriptors to databases and the resolution of inverses.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/every_kind.h"
#include "schema/schema_support.h"
#include "varnel/class.h"
#include "varnel/short_names.h"
#include "index/index.h"
#include "schema/record_image.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {
namespace {

using test::definitionId;
using test::fieldByPath;
using test::insertRow;
using test::RecordingDatabase;
using test::rowsOf;

// Target class for ItemV2::link. Its name is what the stored definition keeps as the link field's
// table name.
struct Peer {
  int32_t id = 0;
  TYPE_DESCRIPTOR(FIELD(id));
};
REGISTER_IN(Peer, test::layoutOnly());

// Successive versions of one table, "Item".
struct ItemV1 {
  int32_t id = 0;
  int32_t amount = 0;
  const char* name = "";
  // id is hash-indexed. Its stored entry, field 0, keeps the index's id in hashTable.
  TYPE_DESCRIPTOR(KEY(id, IndexHash), FIELD(amount), FIELD(name));
};
struct ItemNoIndex {  // same layout, no index flag
  int32_t id = 0;
  int32_t amount = 0;
  const char* name = "";
  TYPE_DESCRIPTOR(FIELD(id), FIELD(amount), FIELD(name));
};
struct ItemIndexedAmount {
  int32_t id = 0;
  int32_t amount = 0;
  const char* name = "";
  // amount gains both a hash index and a tree index. Opening a file with rows in it must fill both
  // indices with every existing row.
  TYPE_DESCRIPTOR(KEY(id, IndexHash), KEY(amount, IndexHash | IndexTree), FIELD(name));
};
struct ItemV2 {  // amount becomes a real; three new fields
  int32_t id = 0;
  double amount = 0;
  const char* name = "";
  const char* note = "";
  dbArray<int32_t> list;
  dbReference<Peer> link;
  // list is stored as two field entries, the array and its element, which is why link ends up as
  // field 6 of 7.
  TYPE_DESCRIPTOR(KEY(id, IndexHash), FIELD(amount), FIELD(name), FIELD(note), FIELD(list), FIELD(link));
};
struct ItemAmountText {  // an integer cannot become a string
  int32_t id = 0;
  const char* amount = "";
  const char* name = "";
  TYPE_DESCRIPTOR(KEY(id, IndexHash), FIELD(amount), FIELD(name));
};
struct ItemWithoutAmount {
  int32_t id = 0;
  const char* name = "";
  // amount is dropped. This is accepted only while the table has no rows.
  TYPE_DESCRIPTOR(KEY(id, IndexHash), FIELD(name));
};

struct NumbersV1 : test::EveryScalarKind {
  // Every scalar kind, used as the source and target of numeric conversion.
  TYPE_DESCRIPTOR(EVERY_SCALAR_KIND(0));
};
struct NumbersV2 {  // each field of NumbersV1 under another type
  int32_t flag = 0;
  double i1 = 0;
  int8_t i2 = 0;
  bool i4 = false;
  int16_t i8 = 0;
  int64_t f4 = 0;
  int32_t r8 = 0;
  // Each field keeps its name but changes type, so every conversion direction is exercised by name
  // alone.
  TYPE_DESCRIPTOR(FIELD(flag), FIELD(i1), FIELD(i2), FIELD(i4), FIELD(i8), FIELD(f4), FIELD(r8));
};

template <class T>
dbTableDescriptor* describeFor(dbDatabase* db, const char* name) {
  // Heap-allocates a descriptor bound to db. The caller must delete it, and only after db has
  // closed.
  return new dbTableDescriptor(name, db, sizeof(T), &dbDescribeClass<T>);
}

class SchemaEvolution : public ::testing::Test {
 protected:
  // Every test uses one file inside its own temporary directory, so reopening in a later step sees
  // the earlier step's data.
  std::string path() { return dir.path("evo.mem"); }

  // Opens the file with a class T for table "Item" bound to the database,
  // runs `body` inside a shared transaction, and closes again.
  template <class T, class F>
  void withItem(F body, const char* table = "Item") {
    RecordingDatabase db;
    dbTableDescriptor* item = describeFor<T>(&db, table);
    // On failure, the first recorded error is printed to show why the open was refused.
    ASSERT_TRUE(db.open("evo", path().c_str())) << (db.errors.empty() ? "" : db.errors[0]);
    ASSERT_TRUE(engineOf(db).enterTransaction(true));
    body(db, *item);
    // Commits before closing so the body's inserts reach the file for the next withItem.
    db.commit();
    db.close();
    // Deleted only after close, which has already unbound the descriptor.
    delete item;
  }

  template <class T>
  void insertItems(const std::vector<T>& items) {
    withItem<T>([&](dbDatabase& db, dbTableDescriptor& table) {
      for (const T& item : items) insertRow(db, table, &item);
    });
  }

  template <class T>
  static std::vector<T> fetchAll(dbDatabase& db, dbTableDescriptor& table) {
    std::vector<T> out;
    // rowsOf yields row ids in the table's order. fetchRecord reads each row straight from its
    // address in the engine.
    for (oid_t row : rowsOf(db, table.tableId)) {
      out.emplace_back();
      fetchRecord(table.firstColumn, &out.back(), engineOf(db).recordAddress(row));
    }
    return out;
  }

  // An equality search with both bounds set to key, both inclusive. It takes the type, size,
  // comparator and offset from the field, so the key must have the field's stored type.
  static std::vector<oid_t> hashFind(dbDatabase& db, dbFieldDescriptor* fd, const void* key) {
    dbIndexSearch s;
    s.lowKey = s.highKey = key;
    s.lowKeyInclusive = s.highKeyInclusive = true;
    s.keyType = fd->type;
    s.keySize = fd->recordSize;
    s.comparator = fd->rawCompare;
    s.fieldOffset = fd->recordOffset;
    std::vector<oid_t> found;
    // The callback collects each match and returns true so the search continues to the end.
    hashSearch(engineOf(db), fd->hashTable, s, [&](oid_t id) { found.push_back(id); return true; }, {});
    return found;
  }

  test::TempDir dir;
};

ItemV1 item(int32_t id, int32_t amount, const char* name) {
  ItemV1 v;
  v.id = id;
  v.amount = amount;
  v.name = name;
  return v;
}

TEST_F(SchemaEvolution, FreshDatabaseStoresOneDefinitionPerClassAndReopeningChangesNothing) {
  oid_t alphaId = 0, betaId = 0, hashId = 0;
  uint32_t alphaEntry = 0, metaEntry = 0;
  {
    RecordingDatabase db;
    std::unique_ptr<dbTableDescriptor> alpha(describeFor<ItemV1>(&db, "Alpha"));
    std::unique_ptr<dbTableDescriptor> beta(describeFor<NumbersV1>(&db, "Beta"));
    ASSERT_TRUE(db.open("evo", path().c_str()));
    // Entered only to read records and definitions; nothing is changed before commit.
    ASSERT_TRUE(engineOf(db).enterTransaction(false));
    alphaId = alpha->tableId;
    betaId = beta->tableId;
    // Created in chain order (the later description first) and linked
    // into the Metatable's row list.
    EXPECT_EQ(rowsOf(db, dbMetatableId), (std::vector<oid_t>{betaId, alphaId}));
    auto* meta = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(dbMetatableId));
    EXPECT_EQ(meta->nRows, 2u);
    EXPECT_EQ(meta->firstRow, betaId);
    EXPECT_EQ(meta->lastRow, alphaId);
    EXPECT_EQ(reinterpret_cast<const dbRecordHeader*>(engineOf(db).recordAddress(alphaId))->prev, betaId);
    // The engine's descriptor list starts with Alpha, the reverse of the row order above.
    EXPECT_EQ(engineOf(db).tables, alpha.get());
    EXPECT_EQ(alpha->nextInDatabase, beta.get());

    // The definition record, byte by byte.
    const char* rec = engineOf(db).recordAddress(alphaId);
    auto* def = reinterpret_cast<const dbTableDefinition*>(rec);
    // The field entries start at 48 (fields.offs), and each entry takes 44 bytes, so the string
    // area begins at 180.
    const uint32_t strings = 48 + 3 * 44;
    // After the entries come "Alpha" with its NUL (6 bytes), then each field's name with its NUL
    // plus two one-byte empty strings for table name and inverse: 5, 9 and 7 bytes, giving 207 in
    // all.
    EXPECT_EQ(def->header.size, strings + sizeof("Alpha") + (3 + 2) + (7 + 2) + (5 + 2));
    EXPECT_EQ(def->name.size, 6u);
    EXPECT_EQ(def->name.offs, static_cast<int32_t>(strings));
    EXPECT_STREQ(rec + strings, "Alpha");
    EXPECT_EQ(def->fields.size, 3u);
    EXPECT_EQ(def->fields.offs, 48);
    // fixedSize 28 is where name ends: it starts at offset 20 and takes 8 bytes.
    EXPECT_EQ(def->fixedSize, 28u);
    EXPECT_EQ(def->nRows, 0u);
    EXPECT_EQ(def->nColumns, 3u);
    EXPECT_EQ(def->firstRow, 0u);
    EXPECT_EQ(def->lastRow, 0u);
    struct Entry {
      const char* name;
      uint32_t type, offset, size;
    };
    const Entry entries[] = {{"id", 3, 12, 4}, {"amount", 3, 16, 4}, {"name", 7, 20, 8}};
    uint32_t pos = strings + 6;  // the string area is packed entry by entry
    for (uint32_t i = 0; i < 3; i++) {
      SCOPED_TRACE(entries[i].name);
      const dbStoredField* f = def->field(i);
      uint32_t base = 48 + 44 * i;
      // A field's string offsets count from the start of its own entry, not from the record start.
      EXPECT_EQ(f->name.offs, static_cast<int32_t>(pos - base));
      EXPECT_EQ(f->name.size, std::strlen(entries[i].name) + 1);
      EXPECT_STREQ(f->nameText(), entries[i].name);
      pos += f->name.size;
      EXPECT_EQ(f->tableName.offs, static_cast<int32_t>(pos - base));
      EXPECT_EQ(f->tableName.size, 1u);
      EXPECT_EQ(rec[pos++], '\0');
      EXPECT_EQ(f->inverse.offs, static_cast<int32_t>(pos - base));
      EXPECT_EQ(f->inverse.size, 1u);
      EXPECT_EQ(rec[pos++], '\0');
      EXPECT_EQ(f->type, entries[i].type);
      EXPECT_EQ(f->offset, entries[i].offset);
      EXPECT_EQ(f->size, entries[i].size);
      EXPECT_EQ(f->tTree, 0u);
    }
    // The last inverse string ends the record exactly, so nothing follows the string area.
    EXPECT_EQ(pos, def->header.size);
    hashId = def->field(0)->hashTable;
    EXPECT_NE(hashId, 0u) << "the hash-indexed field got its index";
    EXPECT_EQ(hashId, alpha->firstColumn->hashTable);
    EXPECT_EQ(def->field(1)->hashTable, 0u);
    // The index entries are recorded here; the reopen below compares them to prove the records
    // were not rewritten.
    alphaEntry = engineOf(db).indexEntry(alphaId);
    metaEntry = engineOf(db).indexEntry(dbMetatableId);
    db.commit();
    db.close();
    // Closing unbinds the descriptor: its tableId is reset, and the engine's descriptor list is
    // emptied.
    EXPECT_EQ(alpha->tableId, 0u);
    EXPECT_EQ(engineOf(db).tables, nullptr);
  }
  {
    RecordingDatabase db;
    std::unique_ptr<dbTableDescriptor> alpha(describeFor<ItemV1>(&db, "Alpha"));
    std::unique_ptr<dbTableDescriptor> beta(describeFor<NumbersV1>(&db, "Beta"));
    ASSERT_TRUE(db.open("evo", path().c_str()));
    ASSERT_TRUE(engineOf(db).enterTransaction(false));
    EXPECT_EQ(alpha->tableId, alphaId);
    EXPECT_EQ(beta->tableId, betaId);
    EXPECT_EQ(alpha->firstColumn->hashTable, hashId);
    EXPECT_EQ(engineOf(db).indexEntry(alphaId), alphaEntry) << "an identical definition is not rewritten";
    EXPECT_EQ(engineOf(db).indexEntry(dbMetatableId), metaEntry);
    EXPECT_EQ(rowsOf(db, dbMetatableId).size(), 2u);
    db.commit();
    db.close();
  }
}

TEST_F(SchemaEvolution, FieldAddedToAnEmptyTableRewritesTheDefinitionWithFreshIndices) {
  oid_t tableId = 0;
  // The first open creates the ItemV1 definition, which has no rows.
  withItem<ItemV1>([&](dbDatabase&, dbTableDescriptor& t) { tableId = t.tableId; });
  withItem<ItemV2>([&](dbDatabase& db, dbTableDescriptor& t) {
    EXPECT_EQ(t.tableId, tableId) << "the same definition record is rewritten";
    auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(tableId));
    // The rewritten definition matches the new class in field count, fixed size and record size.
    EXPECT_EQ(def->fields.size, t.nFields);
    EXPECT_EQ(def->fixedSize, t.fixedSize);
    EXPECT_EQ(def->header.size, tableDefinitionSize(&t));
    EXPECT_STREQ(def->field(6)->nameText(), "link");
    EXPECT_STREQ(def->field(6)->tableNameText(), "Peer");
    dbFieldDescriptor* id = t.firstColumn;
    ASSERT_NE(id->hashTable, 0u);
    EXPECT_EQ(def->field(0)->hashTable, id->hashTable);
    // The new index works for rows inserted afterwards.
    ItemV2 v;
    v.id = 42;
    oid_t row = insertRow(db, t, &v);
    // The test maintains the hash index itself after insertRow, then checks that the fresh index
    // finds the row.
    hashInsert(engineOf(db), id->hashTable, row, id->type, id->recordSize, id->recordOffset, 1);
    int32_t key = 42;
    EXPECT_EQ(hashFind(db, id, &key), std::vector<oid_t>{row});
  });
}

TEST_F(SchemaEvolution, RowsAreConvertedWhenAFieldChangesTypeAndFieldsAreAdded) {
  oid_t hashId = 0;
  std::vector<oid_t> rows;
  withItem<ItemV1>([&](dbDatabase& db, dbTableDescriptor& t) {
    for (ItemV1 v : {item(1, -7, "one"), item(2, 123456, "two"), item(3, 0, "")}) {
      oid_t row = insertRow(db, t, &v);
      dbFieldDescriptor* id = t.firstColumn;
      // The rows are put into the old id index so the conversion can be shown to keep that index.
      hashInsert(engineOf(db), id->hashTable, row, id->type, id->recordSize, id->recordOffset, 3);
      rows.push_back(row);
    }
    hashId = t.firstColumn->hashTable;
  });
  withItem<ItemV2>([&](dbDatabase& db, dbTableDescriptor& t) {
    EXPECT_EQ(rowsOf(db, t.tableId), rows) << "rows keep their ids and their order";
    auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(t.tableId));
    EXPECT_EQ(def->nRows, 3u);
    EXPECT_EQ(def->firstRow, rows.front());
    EXPECT_EQ(def->lastRow, rows.back());
    auto items = fetchAll<ItemV2>(db, t);
    ASSERT_EQ(items.size(), 3u);
    const double amounts[] = {-7.0, 123456.0, 0.0};
    const char* names[] = {"one", "two", ""};
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(items[i].id, static_cast<int32_t>(i + 1));
      // The int32 amounts come back converted to doubles, with -7 read as -7.0.
      EXPECT_EQ(items[i].amount, amounts[i]);
      EXPECT_STREQ(items[i].name, names[i]);
      EXPECT_STREQ(items[i].note, "") << "a new string reads empty";
      EXPECT_EQ(items[i].list.length(), 0u) << "a new array reads empty";
      EXPECT_TRUE(items[i].link.isNull()) << "a new reference reads null";
      // The old name, then the new empty note; the new array takes nothing.
      EXPECT_EQ(reinterpret_cast<const dbRecordHeader*>(engineOf(db).recordAddress(rows[i]))->size,
                t.fixedSize + std::strlen(names[i]) + 1 + 1);
    }
    // The index of a field that kept its type was taken over, not rebuilt.
    dbFieldDescriptor* id = t.firstColumn;
    EXPECT_EQ(id->hashTable, hashId);
    int32_t key = 2;
    // The kept index still finds row 2 after the rows were rewritten.
    EXPECT_EQ(hashFind(db, id, &key), std::vector<oid_t>{rows[1]});
  });
}

TEST_F(SchemaEvolution, NumericFieldsConvertBetweenAllWidths) {
  std::vector<NumbersV1> in(2);
  // One value per field, in declaration order. The second row uses zeros, 2^32 and a negative
  // fraction for the opposite edge of each conversion.
  in[0] = {{true, -5, -300, 70000, int64_t(0x100012345), -2.75f, 1e10}};
  in[1] = {{false, 0, 0, 0, int64_t(1) << 32, 0.0f, -3.9}};
  insertItems(in);
  RecordingDatabase db;
  std::unique_ptr<dbTableDescriptor> t(describeFor<NumbersV2>(&db, "Item"));
  ASSERT_TRUE(db.open("evo", path().c_str()));
  ASSERT_TRUE(engineOf(db).enterTransaction(false));
  auto out = fetchAll<NumbersV2>(db, *t);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].flag, 1);               // boolean to integer
  EXPECT_EQ(out[0].i1, -5.0);            // integer to real
  // -300 is 0xFED4; its low byte is 0xD4 = 212, which reads as -44 when signed.
  EXPECT_EQ(out[0].i2, -44);             // -300 truncated to 8 bits
  EXPECT_EQ(out[0].i4, true);            // non-zero to boolean
  // 0x100012345 keeps its low 16 bits, 0x2345.
  EXPECT_EQ(out[0].i8, 0x2345);          // 64 bits truncated to 16
  EXPECT_EQ(out[0].f4, -2);              // real truncated toward zero
  // 1e10 − 2 × 2^32 = 1410065408.
  EXPECT_EQ(out[0].r8, 1410065408);      // 1e10 truncated to 32 bits
  EXPECT_EQ(out[1].flag, 0);
  EXPECT_EQ(out[1].i4, false);
  // 2^32 has no bits in its low 16.
  EXPECT_EQ(out[1].i8, 0) << "only the low bits survive";
  EXPECT_EQ(out[1].r8, -3);
  db.commit();
  db.close();

  // And back: NumbersV2 to NumbersV1, with an 8-byte integer to boolean.
  RecordingDatabase again;
  // Opening with NumbersV1 converts the stored NumbersV2 rows back.
  std::unique_ptr<dbTableDescriptor> back(describeFor<NumbersV1>(&again, "Item"));
  ASSERT_TRUE(again.open("evo", path().c_str()));
  ASSERT_TRUE(engineOf(again).enterTransaction(false));
  auto restored = fetchAll<NumbersV1>(again, *back);
  // Only values that survived the first conversion can come back: 0x2345, -2 and -5.
  EXPECT_EQ(restored[0].i8, 0x2345);
  EXPECT_EQ(restored[0].f4, -2.0f);
  EXPECT_EQ(restored[0].i1, -5);
  again.commit();
  again.close();
}

TEST_F(SchemaEvolution, AFieldFlaggedForIndexingGetsIndicesHoldingEveryRow) {
  // Amount 10 appears twice, which tests duplicate keys in both new indices.
  insertItems(std::vector<ItemV1>{item(1, 30, "a"), item(2, 10, "b"), item(3, 20, "c"), item(4, 10, "d")});
  withItem<ItemIndexedAmount>([&](dbDatabase& db, dbTableDescriptor& t) {
    dbFieldDescriptor* amount = fieldByPath(t, "amount");
    ASSERT_NE(amount->hashTable, 0u);
    ASSERT_NE(amount->tTree, 0u);
    auto rows = rowsOf(db, t.tableId);
    int32_t ten = 10;
    auto found = hashFind(db, amount, &ten);
    std::sort(found.begin(), found.end());
    // The hash search has no order, so both sides are sorted. Rows 1 and 3 are the two with amount
    // 10.
    EXPECT_EQ(found, (std::vector<oid_t>{rows[1], rows[3]}));
    std::vector<int32_t> ordered;
    treeWalkForward(engineOf(db), amount->tTree, [&](oid_t id) {
      ItemV1 v;
      // Each row's amount is read raw at the field's offset in the record.
      std::memcpy(&v.amount, engineOf(db).recordAddress(id) + amount->recordOffset, 4);
      ordered.push_back(v.amount);
      return true;
    });
    // The forward tree walk yields the amounts in ascending order, duplicates included.
    EXPECT_EQ(ordered, (std::vector<int32_t>{10, 10, 20, 30}));
    auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(t.tableId));
    EXPECT_EQ(def->field(1)->hashTable, amount->hashTable);
    EXPECT_EQ(def->field(1)->tTree, amount->tTree);
  });
}

struct ItemRealId {  // the indexed field changes type: its index is rebuilt
  double id = 0;
  int32_t amount = 0;
  const char* name = "";
  TYPE_DESCRIPTOR(KEY(id, IndexHash | IndexTree), FIELD(amount), FIELD(name));
};

TEST_F(SchemaEvolution, AnIndexedFieldThatChangesTypeGetsFreshIndicesOfAllRows) {
  // The rows are inserted in id order 3, 1, 2, so rows[1] holds id 1.
  insertItems(std::vector<ItemV1>{item(3, 0, "c"), item(1, 0, "a"), item(2, 0, "b")});
  withItem<ItemRealId>([&](dbDatabase& db, dbTableDescriptor& t) {
    dbFieldDescriptor* id = t.firstColumn;
    auto rows = rowsOf(db, t.tableId);
    double key = 1.0;
    EXPECT_EQ(hashFind(db, id, &key), std::vector<oid_t>{rows[1]});
    std::vector<oid_t> ordered;
    treeWalkForward(engineOf(db), id->tTree, [&](oid_t row) {
      ordered.push_back(row);
      return true;
    });
    // The tree index on the converted real ids visits ids 1, 2 and 3, which are rows 1, 2 and 0.
    EXPECT_EQ(ordered, (std::vector<oid_t>{rows[1], rows[2], rows[0]}));
  });
}

TEST_F(SchemaEvolution, AStoredIndexStaysWhenAnIdenticalClassNoLongerFlagsIt) {
  oid_t hashId = 0;
  withItem<ItemV1>([&](dbDatabase&, dbTableDescriptor& t) { hashId = t.firstColumn->hashTable; });
  withItem<ItemNoIndex>([&](dbDatabase& db, dbTableDescriptor& t) {
    dbFieldDescriptor* id = t.firstColumn;
    // The class no longer asks for the index, but the stored one is kept.
    EXPECT_EQ(id->hashTable, hashId);
    EXPECT_EQ(id->indexFlags & IndexHash, IndexHash) << "the flag is taken back from the stored index";
    EXPECT_EQ(t.hashIndexed, id) << "and the field is maintained with the index";
    auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(t.tableId));
    EXPECT_EQ(def->field(0)->hashTable, hashId);
  });
}

TEST_F(SchemaEvolution, RemovingAFieldFromAnEmptyTableIsAllowed) {
  withItem<ItemV1>([](dbDatabase&, dbTableDescriptor&) {});
  withItem<ItemWithoutAmount>([](dbDatabase& db, dbTableDescriptor& t) {
    auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(t.tableId));
    // The empty table's definition is rewritten with the two remaining fields; name moves to entry
    // 1.
    EXPECT_EQ(def->fields.size, 2u);
    EXPECT_STREQ(def->field(1)->nameText(), "name");
  });
}

template <class T>
std::string refusalOpeningItemAs(const std::string& path) {
  RecordingDatabase db;
  dbTableDescriptor table("Item", &db, sizeof(T), &dbDescribeClass<T>);
  // The open must fail. The errors are joined line by line for the callers to search.
  EXPECT_FALSE(db.open("evo", path.c_str()));
  std::string all;
  for (const std::string& e : db.errors) all += e + "\n";
  return all;
}

TEST_F(SchemaEvolution, UnconvertibleChangesOfTablesWithRowsRefuseTheOpen) {
  insertItems(std::vector<ItemV1>{item(1, 5, "x")});
  const struct {
    std::string said;
    const char* expected;
  } cases[] = {
      {refusalOpeningItemAs<ItemAmountText>(path()), "table Item: field can be converted to new format"},
      {refusalOpeningItemAs<ItemWithoutAmount>(path()), "table Item: field can be removed only from empty table"},
  };
  for (const auto& c : cases) EXPECT_NE(c.said.find(c.expected), std::string::npos) << c.said;
  // Neither attempt changed the file.
  withItem<ItemV1>([](dbDatabase& db, dbTableDescriptor& t) {
    auto items = fetchAll<ItemV1>(db, t);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].amount, 5);
  });
}

// A first process keeps the database open with one class; a second one
// opens it with another and fails with `message`.
template <class First, class Second>
std::vector<std::string> secondOpenerErrors(const std::string& path) {
  RecordingDatabase db;
  std::unique_ptr<dbTableDescriptor> first(describeFor<First>(&db, "Item"));
  EXPECT_TRUE(db.open("evo", path.c_str()));
  // A pipe carries the child's error text back to the parent.
  int fd[2];
  EXPECT_EQ(pipe(fd), 0);
  // The exit codes 1, 3 and 4 name the separate ways the child can fail. Only 0 means the open
  // failed and left nothing bound.
  int status = test::runChild([&] {
    close(fd[0]);
    RecordingDatabase other;
    dbTableDescriptor second("Item", &other, sizeof(Second), &dbDescribeClass<Second>);
    bool opened = other.open("evo", path.c_str());
    std::string all;
    for (const std::string& e : other.errors) all += e + "\n";
    if (write(fd[1], all.data(), all.size()) != static_cast<ssize_t>(all.size())) return 3;
    close(fd[1]);
    // A failed open must leave the descriptor without a table id and the engine without
    // descriptors.
    if (second.tableId != 0 || engineOf(other).tables != nullptr) return 4;
    return opened ? 1 : 0;
  });
  // The parent closes its write end so read() sees end-of-file once the child has exited.
  close(fd[1]);
  EXPECT_EQ(status, 0) << "the second open must fail and leave nothing bound";
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fd[0]);
  // The first process is unaffected.
  EXPECT_TRUE(engineOf(db).enterTransaction(true));
  // The first process still finds its own definition under "Item".
  EXPECT_EQ(first->tableId, definitionId(db, "Item"));
  db.commit();
  db.close();
  std::vector<std::string> lines;
  // Splits the text at each newline. A final piece without a newline is dropped, and every error
  // here ends with one.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(SchemaEvolution, SecondProcessWithChangedClassGetsIncompatibleDefinition) {
  EXPECT_EQ((secondOpenerErrors<ItemV1, ItemV2>(path())),
            std::vector<std::string>{"Incompatible class definition in application"});
}

TEST_F(SchemaEvolution, SecondProcessCannotAddIndicesWhileTheTableIsInUse) {
  // The first process has no index on id. The second asks for one while the first still has the
  // table open.
  EXPECT_EQ((secondOpenerErrors<ItemNoIndex, ItemV1>(path())),
            std::vector<std::string>{"Failed to alter indices with active applications"});
}

TEST_F(SchemaEvolution, SecondProcessWithTheSameClassesJoins) {
  RecordingDatabase db;
  std::unique_ptr<dbTableDescriptor> first(describeFor<ItemV1>(&db, "Item"));
  ASSERT_TRUE(db.open("evo", path().c_str()));
  oid_t tableId = first->tableId;
  // The child opens the same file with the identical class and must see the same definition and
  // the same hash index.
  int status = test::runChild([&] {
    RecordingDatabase other;
    dbTableDescriptor same("Item", &other, sizeof(ItemV1), &dbDescribeClass<ItemV1>);
    if (!other.open("evo", path().c_str())) return 1;
    bool ok = same.tableId == tableId && same.firstColumn->hashTable == first->firstColumn->hashTable;
    other.close();
    return ok ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  db.close();
}

TEST_F(SchemaEvolution, ReadOnlyDatabaseCannotGainATable) {
  {
    RecordingDatabase db;
    // Creates the file with no tables, so the read-only open below would have to add one.
    ASSERT_TRUE(db.open("evo", path().c_str()));
    db.close();
  }
  RecordingDatabase db(dbReadOnly);
  std::unique_ptr<dbTableDescriptor> t(describeFor<ItemV1>(&db, "Item"));
  EXPECT_FALSE(db.open("evo", path().c_str()));
  EXPECT_EQ(db.errors, std::vector<std::string>{"New table definition can not be added to read only database"});
  // After the refused open, the descriptor stays unbound.
  EXPECT_EQ(t->tableId, 0u);
}

TEST_F(SchemaEvolution, DescriptorsBindToOneDatabaseAndAreReleasedAtClose) {
  RecordingDatabase first, second;
  // A null database leaves the descriptor unbound until a database opens. anyDatabase makes it a
  // template that is cloned into every database.
  std::unique_ptr<dbTableDescriptor> loose(describeFor<ItemV1>(nullptr, "Loose"));
  std::unique_ptr<dbTableDescriptor> shared(describeFor<NumbersV1>(dbTableDescriptor::anyDatabase, "Shared"));
  ASSERT_TRUE(first.open("one", dir.path("one.mem").c_str()));
  ASSERT_TRUE(second.open("two", dir.path("two.mem").c_str()));

  // A class described without a database goes to the first one opened.
  EXPECT_EQ(loose->ownerDatabase, &first);
  EXPECT_NE(loose->tableId, 0u);
  EXPECT_FALSE(loose->boundAtDescription);
  // A class for any database is cloned for each.
  dbTableDescriptor* cloneOne = findCloneOf(engineOf(first), shared.get());
  dbTableDescriptor* cloneTwo = findCloneOf(engineOf(second), shared.get());
  ASSERT_NE(cloneOne, nullptr);
  ASSERT_NE(cloneTwo, nullptr);
  EXPECT_NE(cloneOne, cloneTwo);
  EXPECT_EQ(cloneOne->ownerDatabase, &first);
  EXPECT_NE(cloneOne->tableId, 0u);
  // The template itself never binds. Only its clones get table ids.
  EXPECT_EQ(shared->tableId, 0u);
  EXPECT_EQ(shared->ownerDatabase, dbTableDescriptor::anyDatabase);
  ASSERT_TRUE(engineOf(second).enterTransaction(false));
  // Loose was bound only to the first database, so the second file has no definition for it.
  EXPECT_EQ(definitionId(second, "Loose"), 0u);
  EXPECT_EQ(definitionId(second, "Shared"), cloneTwo->tableId);
  second.commit();

  first.close();
  EXPECT_EQ(loose->tableId, 0u);
  // Closing the first database releases the loose descriptor completely.
  EXPECT_EQ(loose->ownerDatabase, nullptr);
  EXPECT_EQ(engineOf(first).tables, nullptr);
  second.close();
  EXPECT_EQ(engineOf(second).tables, nullptr);

  // Released, the loose class binds to the next database opened.
  ASSERT_TRUE(second.open("two", dir.path("two.mem").c_str()));
  EXPECT_EQ(loose->ownerDatabase, &second);
  second.close();
}

// Classes that name each other as inverses, bound to their own database.
RecordingDatabase& relationsDb() {
  // Static so that REGISTER_IN at namespace scope can take its address before any test runs.
  static RecordingDatabase db;
  return db;
}
RecordingDatabase& brokenDb() {
  static RecordingDatabase db;
  return db;
}

struct Member;
struct Team {
  const char* name = "";
  dbArray<dbReference<Member>> members;
  // members names team as its inverse, and Member::team names members back. This mutual naming is
  // what lets the open succeed.
  TYPE_DESCRIPTOR(FIELD(name), RELATION(members, "team"));
};
struct Member {
  int32_t number = 0;
  dbReference<Team> team;
  TYPE_DESCRIPTOR(FIELD(number), RELATION(team, "members"));
};
REGISTER_IN(Team, &relationsDb());
REGISTER_IN(Member, &relationsDb());

struct Orphan;
struct Parent {
  dbReference<Orphan> child;
  // Parent's child names "parent" as its inverse, but Orphan::parent names nothing back.
  TYPE_DESCRIPTOR(RELATION(child, "parent"));
};
struct Orphan {
  dbReference<Parent> parent;  // does not name `child` back
  TYPE_DESCRIPTOR(FIELD(parent));
};
REGISTER_IN(Parent, &brokenDb());
REGISTER_IN(Orphan, &brokenDb());

TEST_F(SchemaEvolution, InverseReferencesAreResolvedBothWays) {
  RecordingDatabase& db = relationsDb();
  ASSERT_TRUE(db.open("relations", dir.path("relations.mem").c_str()));
  dbFieldDescriptor* members = Team::dbDescriptor.findFieldByText("members");
  dbFieldDescriptor* team = Member::dbDescriptor.findFieldByText("team");
  // After the open, each relation's inverseRef points at the other's descriptor.
  EXPECT_EQ(members->inverseRef, team);
  EXPECT_EQ(team->inverseRef, members);
  ASSERT_TRUE(engineOf(db).enterTransaction(false));
  auto* def = reinterpret_cast<const dbTableDefinition*>(engineOf(db).recordAddress(Team::dbDescriptor.tableId));
  // Field 1 is members. Field 2 is its element entry, named with "[]" and carrying the referenced
  // table's name.
  EXPECT_STREQ(def->field(1)->inverseText(), "team");
  EXPECT_STREQ(def->field(2)->nameText(), "members[]");
  EXPECT_STREQ(def->field(2)->tableNameText(), "Member");
  db.commit();
  db.close();
  // A descriptor bound when it was described stays with its database after close; only its table
  // id is reset.
  EXPECT_EQ(Team::dbDescriptor.ownerDatabase, &db) << "bound at description: stays bound";
  EXPECT_EQ(Team::dbDescriptor.tableId, 0u);
}

TEST_F(SchemaEvolution, AnInverseThatDoesNotNameTheFieldBackFailsTheOpen) {
  RecordingDatabase& db = brokenDb();
  EXPECT_FALSE(db.open("broken", dir.path("broken.mem").c_str()));
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.lastError(), ErrInternal);
  // The open turns the failed inverse assertion into an internal error, and the message starts
  // with the assertion text.
  EXPECT_EQ(db.lastErrorMessage().rfind(
                "Assertion failed: fd->inverseRef != NULL && fd->inverseRef->inverseRefName == fd->name, file ", 0),
            0u)
      << db.lastErrorMessage();
}

}  // namespace
}  // namespace varnel
