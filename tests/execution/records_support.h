// Classes and helpers of the record maintenance and cursor tests. The
// classes are bound to one database object of their own, so databases
// opened by other tests of this program never see them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/database.h"
#include "varnel/short_names.h"
#include "execution/records.h"
#include "storage/engine_access.h"

namespace varnel::test {

RecordingDatabase& recordsDatabase();

struct tContract;

// The string comes before the array, so the array is already last.
struct tBuyer {
  const char* name = "";
  int32_t money = 0;
  const char* note = "";
  dbArray<dbReference<tContract>> contracts;
  TYPE_DESCRIPTOR(KEY(name, IndexHash | IndexTree), KEY(money, IndexHash), FIELD(note),
                  RELATION(contracts, "buyer"));
};

// The array comes first: growing it repacks the record with the array last.
struct tProduct {
  dbArray<dbReference<tContract>> contracts;
  const char* name = "";
  int32_t weight = 0;
  TYPE_DESCRIPTOR(RELATION(contracts, "product"), KEY(name, IndexTree), KEY(weight, IndexTree));
};

struct tContract {
  int32_t number = 0;
  dbReference<tProduct> product;
  dbReference<tBuyer> buyer;
  TYPE_DESCRIPTOR(KEY(number, IndexHash | IndexTree), RELATION(product, "contracts"), RELATION(buyer, "contracts"));
};

// A tree of nodes: references within one table.
struct tNode {
  int32_t n = 0;
  dbReference<tNode> parent;
  dbArray<dbReference<tNode>> children;
  TYPE_DESCRIPTOR(FIELD(n), RELATION(parent, "children"), RELATION(children, "parent"));
};

struct tPart;
// A holder owns its part: the part goes with its last holder.
struct tHolder {
  int32_t n = 0;
  dbReference<tPart> part;
  TYPE_DESCRIPTOR(FIELD(n), OWNER(part, "holders"));
};

struct tPart {
  int32_t n = 0;
  dbArray<dbReference<tHolder>> holders;
  TYPE_DESCRIPTOR(FIELD(n), RELATION(holders, "part"));
};

// A tree whose every twig owns the twigs growing from it: removing a twig
// removes its whole subtree, within the one table.
struct tTwig {
  int32_t n = 0;
  dbReference<tTwig> stem;
  dbArray<dbReference<tTwig>> twigs;
  TYPE_DESCRIPTOR(KEY(n, IndexHash | IndexTree), RELATION(stem, "twigs"), OWNER(twigs, "stem"));
};

struct tLine;
// An order owns its lines (each line has one order).
struct tOrder {
  int32_t n = 0;
  dbArray<dbReference<tLine>> lines;
  TYPE_DESCRIPTOR(FIELD(n), OWNER(lines, "order"));
};

struct tLine {
  int32_t n = 0;
  dbReference<tOrder> order;
  TYPE_DESCRIPTOR(FIELD(n), RELATION(order, "lines"));
};

// A fresh file for every test, opened on recordsDatabase().
class RecordsFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Commits, closes and opens the same file again.
  void reopen();

  RecordingDatabase& db = recordsDatabase();
  TempDir dir;
  std::string name;
  std::string path;
};

// The row list of a table, checked link by link against the definition
// record (first and last row, count, previous links).
::testing::AssertionResult rowListConsistent(dbDatabase& db, const dbTableDescriptor& table,
                                             std::vector<oid_t>* rows = nullptr);
std::vector<oid_t> rowsOf(dbDatabase& db, const dbTableDescriptor& table);
uint32_t rowCountOf(dbDatabase& db, const dbTableDescriptor& table);

// The stored elements of an array-of-references field of a record.
std::vector<oid_t> storedArray(dbDatabase& db, oid_t id, const dbTableDescriptor& table, const char* field);
oid_t storedReference(dbDatabase& db, oid_t id, const dbTableDescriptor& table, const char* field);

// Record ids found through the field's indices.
std::vector<oid_t> treeOrder(dbDatabase& db, const dbTableDescriptor& table, const char* field);
std::vector<oid_t> hashLookup(dbDatabase& db, const dbTableDescriptor& table, const char* field, const void* key);

template <class T>
oid_t add(const T& record) {
  return insertRecord(engineOf(recordsDatabase()), &T::dbDescriptor, &record);
}

inline dbArray<dbReference<tContract>> contractList(std::initializer_list<oid_t> ids) {
  dbArray<dbReference<tContract>> a;
  for (oid_t id : ids) a.append(dbReference<tContract>(id));
  return a;
}

}  // namespace varnel::test
