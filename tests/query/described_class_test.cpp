// Queries over a class described with the registration macros, with typed
// reference variables bound by ','.
#include <gtest/gtest.h>

#include "query/query_fixture.h"
#include "varnel/short_names.h"

namespace varnel::test {
namespace {

// The record the queries compile against. TYPE_DESCRIPTOR lists its columns, with title as a
// hash-indexed key. Both parent and children refer back to this class, so dereferences and
// follow-by resolve within it.
struct rQueryNode {
  const char* title;
  int32_t weight;
  dbReference<rQueryNode> parent;
  dbArray<dbReference<rQueryNode>> children;
  TYPE_DESCRIPTOR(KEY(title, IndexHash), FIELD(weight), FIELD(parent), FIELD(children));
};

}  // namespace
}  // namespace varnel::test

REGISTER(varnel::test::rQueryNode);

namespace varnel::test {
namespace {

TEST(DescribedClass, TypedReferencesBindWithTheirClass) {
  dbTableDescriptor* table = &rQueryNode::dbDescriptor;
  SyntaxRecorder db;
  dbCompiler compiler(&db);
  dbReference<rQueryNode> start;
  dbArray<dbReference<rQueryNode>> many;
  dbArray<dbReference<rQueryNode>>* manyPointer = &many;
  char title[16] = "root";

  dbQuery q;
  // Each C++ variable after a text element becomes a parameter typed by its C++ type. The char
  // array becomes ParamString, the reference ParamReference, the array ParamReferenceArray and the
  // pointer ParamReferenceArrayPointer.
  q = "title =", title, "and parent.weight > 1 and parent <>", start, "and parent in", many, "and parent in",
  manyPointer, "start from", start, "follow by children, parent order by weight desc, title";
  ASSERT_TRUE(compiler.compile(table, q)) << (db.errors.empty() ? "" : db.errors[0].message);
  // Chained "and" nests to the right, so a and b and c becomes And(a,And(b,c)). parent.weight
  // loads weight through a Deref of the own reference.
  EXPECT_EQ(dump(q.condition),
            "And(StrEq(OwnString:title,ParamString),And(IntGt(FieldInteger4:weight(Deref(OwnReference:parent)),1),And("
            "RefNe(OwnReference:parent,ParamReference),And(InArrayReference(OwnReference:parent,ParamReferenceArray),"
            "InArrayReference(OwnReference:parent,ParamReferenceArrayPointer)))))");
  // The query stores the address of the start variable, not its value.
  EXPECT_EQ(q.startMode, dbCompiledQuery::startAtReference);
  EXPECT_EQ(q.startVariable, &start);
  // The fields are written as "children, parent" but listed in reverse.
  EXPECT_EQ(dumpFollowFields(q), "parent, children");
  EXPECT_EQ(dumpSortKeys(q), "weight desc, title");

  // Loads carry the offsets the description computed.
  const dbExprNode* title0 = q.condition->operand[0]->operand[0];
  // title0 is the StrEq's OwnString:title load, the leftmost leaf of the tree.
  EXPECT_EQ(title0->extra, title0->ref.field->recordOffset);
  EXPECT_EQ(title0->ref.field, table->findField(title0->ref.field->name));

  dbQuery other;
  // A pointer to an array as the start selects startAtReferenceArrayPointer and records the
  // pointer's address.
  other = "start from", manyPointer;
  ASSERT_TRUE(compiler.compile(table, other));
  EXPECT_EQ(other.startMode, dbCompiledQuery::startAtReferenceArrayPointer);
  EXPECT_EQ(other.startVariable, &manyPointer);
}

}  // namespace
}  // namespace varnel::test
