// The demo's class descriptions as the engine sees them, and the date
// type's methods.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_model/demo_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace demo_test {
namespace {

using namespace varnel;

// One row per field descriptor, holding only what the tests compare; the defaulted == lets
// EXPECT_EQ compare whole vectors of rows.
struct FieldRow {
  std::string path;
  int type;
  int index;  // IndexHash / IndexTree bits
  std::string refTable;
  std::string inverse;
  bool operator==(const FieldRow&) const = default;
};

// gtest uses this printer for a failed comparison, so the message shows each row's path, type,
// index bits and names.
std::ostream& operator<<(std::ostream& os, const FieldRow& f) {
  return os << f.path << " type " << f.type << " index " << f.index << " ref '" << f.refTable << "' inverse '"
            << f.inverse << "'";
}

// Follows fieldChain through nextInTable, so the expected vectors below must list fields in chain
// order; a null refTable or inverseRefName becomes "", so "" in an expectation means none.
std::vector<FieldRow> chainOf(const dbTableDescriptor& table) {
  std::vector<FieldRow> rows;
  for (dbFieldDescriptor* fd = table.fieldChain; fd != nullptr; fd = fd->nextInTable) {
    // Every other bit of indexFlags is masked off, so only the two index kinds are compared.
    rows.push_back({fd->pathName, fd->type, fd->indexFlags & (IndexHash | IndexTree),
                    fd->refTable != nullptr ? fd->refTable->name : "",
                    fd->inverseRefName != nullptr ? fd->inverseRefName : ""});
  }
  return rows;
}

constexpr int both = IndexHash | IndexTree;

// An array and its element get a row each: the array carries the inverse name and the "[]" element
// the referenced table; the composite date shows up both as itself and as its nested stamp.
TEST(DemoSchema, DescribesTheThreeTables) {
  using namespace dbField;
  EXPECT_EQ(chainOf(rBuyer::dbDescriptor), (std::vector<FieldRow>{
                                               {"b_name", tpString, both, "", ""},
                                               {"b_money", tpInteger4, IndexHash, "", ""},
                                               {"b_passwd", tpString, 0, "", ""},
                                               {"b_email", tpString, 0, "", ""},
                                               {"contracts", tpArray, 0, "", "buyer"},
                                               {"contracts[]", tpReference, 0, "rContract", ""},
                                           }));
  EXPECT_EQ(chainOf(rProduct::dbDescriptor), (std::vector<FieldRow>{
                                                 {"p_name", tpString, both, "", ""},
                                                 {"p_price", tpInteger4, IndexHash, "", ""},
                                                 {"p_material", tpString, IndexHash, "", ""},
                                                 {"p_color", tpString, IndexHash, "", ""},
                                                 {"p_weight", tpFloat4, IndexTree, "", ""},
                                                 {"contracts", tpArray, 0, "", "product"},
                                                 {"contracts[]", tpReference, 0, "rContract", ""},
                                             }));
  EXPECT_EQ(chainOf(rContract::dbDescriptor), (std::vector<FieldRow>{
                                                  {"c_delivery", tpComposite, both, "", ""},
                                                  {"c_delivery.stamp", tpInteger4, both, "", ""},
                                                  {"c_quantity", tpInteger4, IndexTree, "", ""},
                                                  {"c_id", tpInteger4, IndexHash, "", ""},
                                                  {"c_price", tpInteger8, IndexTree, "", ""},
                                                  {"product", tpReference, 0, "rProduct", "contracts"},
                                                  {"buyer", tpReference, 0, "rBuyer", "contracts"},
                                              }));
  // The indices of the date lie on its stamp.
  dbFieldDescriptor* stamp = rContract::dbDescriptor.hashIndexed;
  while (stamp != nullptr && std::string(stamp->pathName) != "c_delivery.stamp") stamp = stamp->nextHashed;
  // The loop follows nextHashed from hashIndexed, so a non-null result means the stamp is in the
  // hash index list.
  EXPECT_NE(stamp, nullptr);
}

TEST(DemoSchema, DateMethodsFollowTheStamp) {
  dbFieldDescriptor* delivery = rContract::dbDescriptor.findFieldByText("c_delivery");
  ASSERT_NE(delivery, nullptr);
  std::vector<std::string> methods;
  // The components form a ring entered at components; the walk starts at its successor and stops
  // on getting back, so the entry at components itself is not collected.
  for (dbFieldDescriptor* fd = delivery->components->siblingNext; fd != delivery->components; fd = fd->siblingNext) {
    EXPECT_EQ(fd->type, dbField::tpMethodInteger4) << fd->name;
    methods.push_back(fd->name);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"year", "month", "day", "dayOfYear", "dayOfWeek", "hour", "minute",
                                               "second"}));
}

// The expected order is the reverse of the one in the test's name, because each registration puts
// its table at the head of the chain.
TEST(DemoSchema, RegisteredProductsFirstThenBuyersThenContracts) {
  std::vector<std::string> order;
  for (dbTableDescriptor* t = dbTableDescriptor::chain(); t != nullptr; t = t->chainNext) order.push_back(t->name);
  // New descriptors go to the head of the chain.
  EXPECT_EQ(order, (std::vector<std::string>{"rContract", "rBuyer", "rProduct"}));
}

// Pins the defaults: a stamp of -1, null references and empty arrays.
TEST(DemoSchema, FreshObjectsAreEmpty) {
  rContract c;
  EXPECT_EQ(c.c_delivery.stamp, -1);
  EXPECT_TRUE(c.buyer.isNull());
  EXPECT_TRUE(c.product.isNull());
  rBuyer b;
  EXPECT_EQ(b.contracts.length(), 0u);
  rProduct p;
  EXPECT_EQ(p.contracts.length(), 0u);
}

// One expected breakdown of the stamp per POSIX TZ string, which inTimeZone puts in force.
struct DateCase {
  const char* zone;
  int year, month, day, dayOfYear, dayOfWeek, hour, minute, second;
};

TEST(DateTime, MethodsBreakTheStampDownInLocalTime) {
  // 2024-02-29 13:45:30 UTC, a Thursday.
  const dbDateTime leapDay(1709214330);
  // Worked: the stamp is 13:45:30 in UTC, hour 8 in EST (UTC-5) and hour 22 in JST (UTC+9), all on
  // day 60 (31 + 29); NZDT (UTC+13) gives 02:45:30 the next day, day 61 and weekday 6; Thursday
  // gives 5, so the count runs from 1 on Sunday.
  const DateCase cases[] = {
      {"UTC0", 2024, 2, 29, 60, 5, 13, 45, 30},
      {"EST5EDT,M3.2.0,M11.1.0", 2024, 2, 29, 60, 5, 8, 45, 30},
      {"JST-9", 2024, 2, 29, 60, 5, 22, 45, 30},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", 2024, 3, 1, 61, 6, 2, 45, 30},  // daylight saving in force
  };
  for (const DateCase& c : cases) {
    // The zone is added to each failure message, so a failing case can be told apart from the
    // others.
    SCOPED_TRACE(c.zone);
    inTimeZone(c.zone, [&] {
      EXPECT_EQ(leapDay.year(), c.year);
      EXPECT_EQ(leapDay.month(), c.month);
      EXPECT_EQ(leapDay.day(), c.day);
      EXPECT_EQ(leapDay.dayOfYear(), c.dayOfYear);
      EXPECT_EQ(leapDay.dayOfWeek(), c.dayOfWeek);
      EXPECT_EQ(leapDay.hour(), c.hour);
      EXPECT_EQ(leapDay.minute(), c.minute);
      EXPECT_EQ(leapDay.second(), c.second);
    });
  }
  // The epoch, and the last second of a common and of a leap year, pin dayOfYear's range to 1 to
  // 365 or 366.
  inTimeZone("UTC0", [] {
    EXPECT_EQ(dbDateTime(0).dayOfWeek(), 5) << "1 January 1970 was a Thursday";
    EXPECT_EQ(dbDateTime(0).dayOfYear(), 1);
    EXPECT_EQ(dbDateTime(1704067199).dayOfYear(), 365);  // 2023-12-31 23:59:59
    EXPECT_EQ(dbDateTime(1735689599).dayOfYear(), 366);  // 2024-12-31 23:59:59
  });
}

// The fixture comes from DemoDatabase, which supplies db and insert.
class StoredContracts : public DemoDatabase {};

TEST_F(StoredContracts, QueriesCallTheDateMethodsOnTheStoredRecord) {
  rContract c;
  c.c_id = 1;
  c.c_delivery = dbDateTime(1709214330);
  oid_t id = insert(c).getOid();
  dbFieldDescriptor* delivery = rContract::dbDescriptor.findFieldByText("c_delivery");
  inTimeZone("UTC0", [&] {
    // recordAddress gives the stored image of the record, and each method runs on that image, so
    // the results come from what was written rather than from c in memory.
    const char* image = engineOf(*db).recordAddress(id);
    std::vector<int> results;
    for (dbFieldDescriptor* fd = delivery->components->siblingNext; fd != delivery->components;
         fd = fd->siblingNext) {
      int value = 0;
      // callOn writes the integer result through the pointer; value starts at 0 so nothing from an
      // earlier pass is left in it.
      fd->method->callOn(image, &value);
      results.push_back(value);
    }
    EXPECT_EQ(results, (std::vector<int>{2024, 2, 29, 60, 5, 13, 45, 30}));
  });
}

}  // namespace
}  // namespace demo_test
