// ORDER BY, START FROM and FOLLOW BY.
#include <gtest/gtest.h>

#include "query/query_fixture.h"

namespace varnel::test {
namespace {

// Each test gets its own harness. h.compile compiles a query against a table of h.schema, and
// h.failure gives the reported error as "error: message @position".
class Clauses : public ::testing::Test {
 protected:
  CompilerHarness h;
};

// With only ORDER BY, the condition is a node of type exprNone rather than a null pointer, the
// start mode stays startAnywhere and there are no follow fields.
TEST_F(Clauses, OrderByAloneIsAnEmptyConditionWithKeys) {
  dbQuery q("order by b_name");
  ASSERT_TRUE(h.compile(h.schema.buyer, q)) << h.failure();
  EXPECT_EQ(dump(q.condition), "None");
  EXPECT_EQ(q.condition->type, exprNone);
  EXPECT_EQ(dumpSortKeys(q), "b_name");
  // The key refers to the same field descriptor that the schema lookup returns for b_name.
  EXPECT_EQ(q.sortKeys->field, h.schema.find(h.schema.buyer, "b_name"));
  EXPECT_EQ(q.startMode, dbCompiledQuery::startAnywhere);
  EXPECT_EQ(q.followFields, nullptr);
}

// A key keeps only the name of its last field, so (pos.inner.z) gives "z". length(array) sorts by
// that array field. Parentheses around a key, or around a key and its direction, are dropped, and
// asc is the default, so it is not printed.
TEST_F(Clauses, SortKeys) {
  struct Case {
    const char* text;
    const char* keys;
  } cases[] = {
      {"order by s, i4 desc", "s, i4 desc"},
      {"order by s desc, i4 asc, r8", "s desc, i4, r8"},
      {"flag order by (pos.inner.z) desc", "z desc"},
      {"order by ((i4)), ((s) desc)", "i4, s desc"},
      {"order by length(nums) desc", "nums desc"},
      {"order by length(nums), length(names)", "nums, names"},
      {"order by raw, flag, i1, i2, i8, f4, self", "raw, flag, i1, i2, i8, f4, self"},
      // Tokens before the key's name are skipped.
      {"order by + - 5 'x' i4", "i4"},
  };
  for (const Case& c : cases) {
    dbQuery q(c.text);
    ASSERT_TRUE(h.compile(h.schema.all, q)) << c.text << ": " << h.failure();
    EXPECT_EQ(dumpSortKeys(q), c.keys) << c.text;
  }

  // A key may go through a structure field: c_delivery.stamp gives the key "stamp".
  dbQuery delivery("order by (c_delivery.stamp)");
  ASSERT_TRUE(h.compile(h.schema.contract, delivery)) << h.failure();
  EXPECT_EQ(dumpSortKeys(delivery), "stamp");

  dbQuery contracts("order by length(contracts) desc");
  ASSERT_TRUE(h.compile(h.schema.buyer, contracts)) << h.failure();
  EXPECT_EQ(dumpSortKeys(contracts), "contracts desc");
}

// Condition, START FROM, FOLLOW BY and ORDER BY all appear in one text here, and each part is
// stored separately.
TEST_F(Clauses, ConditionStartAndOrderTogether) {
  dbQuery q("i4 > 1 start from last follow by selves, self order by s desc");
  ASSERT_TRUE(h.compile(h.schema.all, q)) << h.failure();
  EXPECT_EQ(dump(q.condition), "IntGt(OwnInteger4:i4,1)");
  EXPECT_EQ(q.startMode, dbCompiledQuery::startAtLast);
  // Most recently parsed first.
  EXPECT_EQ(dumpFollowFields(q), "self, selves");
  EXPECT_EQ(dumpSortKeys(q), "s desc");
}

// A follow field must refer back to the queried table. contracts on buyer is refused at 35, the
// last character of "contracts", which runs from 27 to 35.
TEST_F(Clauses, StartFromTargets) {
  dbQuery first("start from first follow by contracts");
  EXPECT_FALSE(h.compile(h.schema.buyer, first)) << "contracts refer to another table";
  EXPECT_EQ(h.failure(),
            "error: Follow field should be of compatibale reference or array of reference type @35");

  dbQuery self("start from first follow by self");
  ASSERT_TRUE(h.compile(h.schema.all, self)) << h.failure();
  EXPECT_EQ(self.startMode, dbCompiledQuery::startAtFirst);
  EXPECT_EQ(dumpFollowFields(self), "self");
  EXPECT_EQ(dump(self.condition), "None");

  dbQuery plain("start from last");
  ASSERT_TRUE(h.compile(h.schema.all, plain)) << h.failure();
  EXPECT_EQ(plain.startMode, dbCompiledQuery::startAtLast);
  EXPECT_EQ(plain.followFields, nullptr);

  // With a parameter, START FROM records the parameter's kind in startMode and the variable's
  // address, not its value, in startVariable.
  oid_t ref = 0;
  dbAnyArray refs;
  dbAnyArray* refsPointer = &refs;
  dbQuery byRef;
  byRef.add("start from").addReference(ref, &h.schema.all).add("follow by selves");
  ASSERT_TRUE(h.compile(h.schema.all, byRef)) << h.failure();
  EXPECT_EQ(byRef.startMode, dbCompiledQuery::startAtReference);
  EXPECT_EQ(byRef.startVariable, &ref);

  dbQuery byArray;
  byArray.add("start from").addReferenceArray(refs, &h.schema.all);
  ASSERT_TRUE(h.compile(h.schema.all, byArray)) << h.failure();
  EXPECT_EQ(byArray.startMode, dbCompiledQuery::startAtReferenceArray);
  EXPECT_EQ(byArray.startVariable, &refs);

  dbQuery byPointer;
  byPointer.add("start from").addReferenceArrayPointer(refsPointer, &h.schema.all).add("order by i4");
  ASSERT_TRUE(h.compile(h.schema.all, byPointer)) << h.failure();
  EXPECT_EQ(byPointer.startMode, dbCompiledQuery::startAtReferenceArrayPointer);
  // For the pointer form, startVariable is the address of the pointer variable itself, not of the
  // array it points to.
  EXPECT_EQ(byPointer.startVariable, &refsPointer);
  EXPECT_EQ(dumpSortKeys(byPointer), "i4");
}

// FOLLOW BY without START FROM, like any other trailing word, is reported as a missing ORDER BY at
// that word's last character: "follow" runs from 9 to 14, the second "c_id" from 9 to 12.
TEST_F(Clauses, FollowByRequiresStartFrom) {
  dbQuery q("c_id = 1 follow by buyer");
  EXPECT_FALSE(h.compile(h.schema.contract, q));
  EXPECT_EQ(h.failure(), "error: ORDER BY expected @14");
  dbQuery other("c_id = 1 c_id");
  EXPECT_FALSE(h.compile(h.schema.contract, other));
  EXPECT_EQ(h.failure(), "error: ORDER BY expected @12");
}

// A compilation that fails part way through the clauses leaves nothing
// behind, and a previously compiled form is discarded before compiling.
TEST_F(Clauses, FailureLeavesTheQueryUncompiled) {
  // The text is valid up to "nums", an array, which is refused as a sort key. Condition, keys,
  // follow fields and start mode, some of them parsed before the failure, are all back at their
  // empty values.
  dbQuery q("i4 = 1 start from first follow by self order by s, nums");
  EXPECT_FALSE(h.compile(h.schema.all, q));
  EXPECT_EQ(q.condition, nullptr);
  EXPECT_EQ(q.sortKeys, nullptr);
  EXPECT_EQ(q.followFields, nullptr);
  EXPECT_EQ(q.startMode, dbCompiledQuery::startAnywhere);

  // again first compiles with startAtFirst and a key. After the new text fails, startMode and
  // sortKeys show nothing of that earlier result.
  dbQuery again("start from first order by s");
  ASSERT_TRUE(h.compile(h.schema.all, again));
  again.textOffset = 0;
  dbQuery* p = &again;
  *p = "order by nosuch";
  EXPECT_FALSE(h.compile(h.schema.all, again));
  EXPECT_EQ(again.startMode, dbCompiledQuery::startAnywhere);
  EXPECT_EQ(again.sortKeys, nullptr);
}

}  // namespace
}  // namespace varnel::test
