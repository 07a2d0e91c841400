// Query objects: the element chain and its alternation rule, fragments, the
// element and node allocators, and compile-on-demand.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "query/query_fixture.h"

namespace varnel::test {
namespace {

// Walks the chain through link from the given element and returns each element's kind in chain
// order; a null start gives an empty vector.
std::vector<int> kinds(const dbQueryElement* e) {
  std::vector<int> v;
  for (; e != nullptr; e = e->link) v.push_back(e->kind);
  return v;
}

// Short names for the two kinds that recur in the expected vectors: a text element and a string
// parameter.
constexpr int T = dbQueryElement::elementText;
constexpr int S = dbQueryElement::paramString;

TEST(QueryObject, StringsAlternateBetweenTextAndParameters) {
  char name[16] = "Smith";
  int32_t money = 0;
  const char* pointer = "x";
  dbQuery q;
  // A fresh query does not expect an operand, so the first string added to it becomes text.
  EXPECT_FALSE(q.expectsOperand);
  // Each string becomes text or a string parameter depending on what precedes it. After text the
  // query expects an operand, so name binds as a string parameter; after a parameter the next
  // string is text again. The final "b_name" follows the text "order by", so it is bound as a
  // parameter, and the query ends up not expecting an operand.
  q = "b_name =", name, "and b_money >", money, "and b_email =", &pointer, "order by", "b_name";
  EXPECT_EQ(kinds(q.firstElement), (std::vector<int>{T, S, T, dbQueryElement::paramInteger4, T,
                                                     dbQueryElement::paramStringPointer, T, S}));
  const dbQueryElement* e = q.firstElement->link;
  // Parameters bind the variable's address, not its value: the second element's target is the name
  // array itself, and the fourth's is money.
  EXPECT_EQ(e->target, name);
  EXPECT_EQ(e->link->link->target, &money);
  EXPECT_FALSE(q.expectsOperand);

  // The chained form follows the same rule; a string first is text.
  dbQuery chained;
  // add follows the same alternation: text, then the array as a string parameter, then text after
  // that parameter. Ending on text leaves the query expecting an operand.
  chained.add("b_name =").add(name).add("order by b_name");
  EXPECT_EQ(kinds(chained.firstElement), (std::vector<int>{T, S, T}));
  EXPECT_TRUE(chained.expectsOperand);

  // Assignment starts over with one text element.
  q = "order by b_name";
  // Only the new text remains, and because it is text the query again expects an operand.
  EXPECT_EQ(kinds(q.firstElement), (std::vector<int>{T}));
  EXPECT_TRUE(q.expectsOperand);
}

TEST(QueryObject, TypedVariablesBindTheirKinds) {
  bool b = false;
  signed char i1 = 0;
  short i2 = 0;
  int i4 = 0;
  long i8 = 0;
  long long ll = 0;
  float f = 0;
  double d = 0;
  dbQuery q;
  // The comma operator appends each variable as a parameter of the kind its type selects. Here
  // long and long long both give paramInteger8, while float and double keep their own widths.
  q, b, i1, i2, i4, i8, ll, f, d;
  EXPECT_EQ(kinds(q.firstElement),
            (std::vector<int>{dbQueryElement::paramBoolean, dbQueryElement::paramInteger1,
                              dbQueryElement::paramInteger2, dbQueryElement::paramInteger4,
                              dbQueryElement::paramInteger8, dbQueryElement::paramInteger8,
                              dbQueryElement::paramFloat4, dbQueryElement::paramReal8}));
  Schema schema;
  oid_t ref = 0;
  // reset empties the chain first, so the reference is the only element checked below.
  q.reset();
  // A reference parameter records both the variable's address and the table descriptor it refers
  // to.
  q.addReference(ref, &schema.buyer);
  EXPECT_EQ(q.firstElement->kind, dbQueryElement::paramReference);
  EXPECT_EQ(q.firstElement->refClass, &schema.buyer);
  EXPECT_EQ(q.firstElement->target, &ref);
}

TEST(QueryObject, FragmentsAreSplicedInParentheses) {
  int32_t from = 1, till = 2;
  int64_t price = 3;
  // A fragment starts from a field path and, like a fresh query, does not expect an operand; the
  // comma operator then adds between and its two bounds.
  queryFragment range(fieldPath("c_delivery", "stamp"));
  EXPECT_FALSE(range.expectsOperand);
  range, "between", from, "and", till;
  queryFragment key(fieldPath("c_delivery", "stamp"));
  dbQuery q;
  q.add(range), "and c_price >", price, "order by", key;
  // The key fragment supplies the last five texts: its path between an opening and a closing
  // parenthesis. The range fragment opens with the same parenthesis and path, then has between,
  // and closes after its second bound, just before "and c_price >".
  EXPECT_EQ(kinds(q.firstElement),
            (std::vector<int>{T, T, T, T, T, dbQueryElement::paramInteger4, T, dbQueryElement::paramInteger4, T, T,
                              dbQueryElement::paramInteger8, T, T, T, T, T, T}));
  EXPECT_EQ(range.firstElement, nullptr) << "the elements moved into the query";
  EXPECT_EQ(key.firstElement, nullptr);
  EXPECT_FALSE(q.expectsOperand) << "a fragment is an operand";

  // New fragments are built because range and key were emptied when they were spliced above.
  CompilerHarness h;
  dbQuery full;
  queryFragment r2(fieldPath("c_delivery", "stamp"));
  r2, "between", from, "and", till;
  queryFragment k2(fieldPath("c_delivery", "stamp"));
  full.add(r2), "and c_price >", price, "order by", k2;
  ASSERT_TRUE(h.compile(h.schema.contract, full)) << h.failure();
  // The range fragment becomes a single between node over the stamp field and both bound
  // parameters, joined by And to the price comparison.
  EXPECT_EQ(dump(full.condition),
            "And(IntBetween(OwnInteger4:stamp,ParamInteger4,ParamInteger4),IntGt(OwnInteger8:c_price,ParamInteger8))");
  // The sort key comes from the key fragment's path.
  EXPECT_EQ(dumpSortKeys(full), "stamp");

  // A string following a fragment is text.
  char text[] = "and c_id = 1";
  dbQuery afterFragment;
  queryFragment f3(fieldPath("c_id"));
  // After a fragment the query does not expect an operand, so " = 1 " is text; the array that
  // follows that text is then bound as a string parameter.
  afterFragment.add(f3).add(" = 1 ").add(text);
  EXPECT_EQ(kinds(afterFragment.firstElement), (std::vector<int>{T, T, T, T, S}));
}

TEST(QueryObject, ResetReleasesElementsForReuseInOrder) {
  dbQuery q;
  q = "a", "b", "c";
  std::vector<dbQueryElement*> before;
  for (dbQueryElement* e = q.firstElement; e != nullptr; e = e->link) before.push_back(e);
  size_t freeBefore = dbQueryElementAllocator::freeCount();
  // reset returns the three elements to the shared element allocator, points appendLink back at
  // the chain head and clears expectsOperand.
  q.reset();
  EXPECT_EQ(q.firstElement, nullptr);
  EXPECT_EQ(q.appendLink, &q.firstElement);
  EXPECT_FALSE(q.expectsOperand);
  EXPECT_EQ(dbQueryElementAllocator::freeCount(), freeBefore + 3);
  // The chain released last comes back first, in chain order.
  dbQuery other;
  other = "x", "y", "z";
  std::vector<dbQueryElement*> after;
  for (dbQueryElement* e = other.firstElement; e != nullptr; e = e->link) after.push_back(e);
  // The new query gets the same three element objects in the same chain order, taken from the free
  // list rather than from fresh memory; taking them leaves the free count where it started.
  EXPECT_EQ(after, before);
  EXPECT_EQ(dbQueryElementAllocator::freeCount(), freeBefore);
}

TEST(QueryObject, CompiledOnceAndAgainForAnotherTable) {
  CompilerHarness h;
  int64_t price = 100;
  dbQuery q;
  q = "c_price >=", price;
  // A new query stays uncompiled until ensureCompiled runs it against a table.
  EXPECT_FALSE(q.isCompiled());
  ASSERT_TRUE(h.compiler.ensureCompiled(&h.schema.contract, q));
  const dbExprNode* tree = q.condition;
  EXPECT_EQ(dump(tree), "IntGe(OwnInteger8:c_price,ParamInteger8)");
  // The parameter node holds the variable's address, so later changes to price reach the compiled
  // tree without recompiling.
  EXPECT_EQ(tree->operand[1]->var, &price);
  price = 200;
  // A second call on the same table returns the existing tree; the change to price alone does not
  // cause a compile.
  ASSERT_TRUE(h.compiler.ensureCompiled(&h.schema.contract, q));
  EXPECT_EQ(q.condition, tree) << "not recompiled";
  EXPECT_FALSE(q.compiling);

  // Appending to a compiled query does not recompile it.
  q, "and c_id = 1";
  ASSERT_TRUE(h.compiler.ensureCompiled(&h.schema.contract, q));
  EXPECT_EQ(q.condition, tree);

  // Another table: compiled again, and here it fails.
  EXPECT_FALSE(h.compiler.ensureCompiled(&h.schema.buyer, q));
  EXPECT_FALSE(q.isCompiled());
  EXPECT_EQ(h.db.errors.size(), 1u);
  // A failed query is compiled again next time.
  EXPECT_FALSE(h.compiler.ensureCompiled(&h.schema.buyer, q));
  EXPECT_EQ(h.db.errors.size(), 2u);
  EXPECT_TRUE(h.compiler.ensureCompiled(&h.schema.contract, q));
}

TEST(QueryObject, QueriesCompileConcurrentlyWithThreadCompilers) {
  Schema schema;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // One query is shared by all threads and compiled on demand by each thread's own compiler
  // against the same table, next to a query owned by each iteration.
  dbQuery shared("i4 > 1 and s like 'a%' order by s");
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      // Each thread has its own error recorder and compiler; only the schema and the shared query
      // are common to all threads.
      SyntaxRecorder db;
      dbCompiler compiler(&db);
      for (int i = 0; i < 300; i++) {
        dbQuery own("exists i: (nums[i] = 1) or s in ('a', 'b', 'c') order by i4 desc");
        if (!compiler.compile(&schema.all, own)) failures++;
        if (!compiler.ensureCompiled(&schema.all, shared)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every failure in any thread is counted, so all 4 * 300 * 2 = 2400 compilations must succeed.
  EXPECT_EQ(failures.load(), 0);
}

TEST(ExprNodes, AThousandQueriesReuseNodesThroughTheFreeList) {
  CompilerHarness h;
  auto round = [&h] {
    // The thousand queries are destroyed when the lambda returns, which releases their trees to
    // the expression-node free list.
    std::vector<dbQuery> queries(1000);
    for (dbQuery& q : queries) {
      q = "s in ('a', 'b') and i4 + 1 > 2 and upper(s) like 'X%'";
      ASSERT_TRUE(h.compile(h.schema.all, q));
    }
  };
  round();
  size_t blocks = dbExprNodeAllocator::blockCount();
  size_t freeNodes = dbExprNodeAllocator::freeCount();
  // Each tree holds at least ten nodes, so a thousand deleted trees return at least ten thousand
  // nodes.
  EXPECT_GE(freeNodes, 1000u * 10) << "the deleted trees went back to the free list";
  round();
  // The second round is served entirely from those freed nodes and releases them again, so neither
  // count changes.
  EXPECT_EQ(dbExprNodeAllocator::blockCount(), blocks) << "no new block while the free list has nodes";
  EXPECT_EQ(dbExprNodeAllocator::freeCount(), freeNodes);
}

TEST(ExprNodes, NewBlockOnlyWhenTheFreeListIsEmpty) {
  std::vector<dbExprNode*> taken;
  size_t blocks = dbExprNodeAllocator::blockCount();
  size_t available = dbExprNodeAllocator::freeCount();
  // Taking exactly freeCount nodes drains the free list without allocating a block.
  for (size_t i = 0; i < available; i++) taken.push_back(newNode(opTrue));
  EXPECT_EQ(dbExprNodeAllocator::freeCount(), 0u);
  EXPECT_EQ(dbExprNodeAllocator::blockCount(), blocks);
  // One more node forces a new block: one of its nodes is handed out and the remaining
  // dbExprBlockSize - 1 go onto the free list.
  taken.push_back(newNode(opTrue));
  EXPECT_EQ(dbExprNodeAllocator::blockCount(), blocks + 1);
  EXPECT_EQ(dbExprNodeAllocator::freeCount(), dbExprBlockSize - 1);
  // Returns every node taken, so later tests start with the free list refilled.
  dbExprNodeAllocator::freeNodes(taken);
}

TEST(ExprNodes, CopyAndDeleteOwnTheirStringsAndInOperands) {
  Schema schema;
  dbFieldDescriptor* raw = schema.find(schema.all, "raw");
  // The text is heap-allocated together with its terminator and handed to the literal, which owns
  // it from here on: deleteTree frees it.
  char* text = new char[4];
  std::memcpy(text, "abc", 4);
  dbExprNode* tree = newNode(opOr, newNode(opInString, newStringLiteral(text, 4), newFieldNode(opOwnString, nullptr)),
                             newNode(opInArrayInteger4, newFieldNode(opOwnBytes, raw), newNode(opNull)));
  EXPECT_EQ(dbExprNode::nodeOperands[opInString], 1);
  // opInString has one node operand in the catalogue but owns two, so copy and delete also handle
  // its second operand.
  EXPECT_EQ(dbExprNode::ownedOperands(opInString), 2u);
  dbExprNode* copy = copyTree(tree);
  EXPECT_EQ(test::dump(copy), test::dump(tree));
  EXPECT_NE(copy->operand[0]->operand[0]->str.chars, text) << "the literal's text is duplicated";
  // Field references are copied by pointer: the copy refers to the same descriptor.
  EXPECT_EQ(copy->operand[1]->operand[0]->ref.field, raw);
  deleteTree(tree);
  // Deleting the original frees only its own text; the copy's duplicate still reads abc.
  EXPECT_STREQ(copy->operand[0]->operand[0]->str.chars, "abc");
  deleteTree(copy);  // under the sanitizers: each text freed exactly once
}

TEST(ExprNodes, CatalogueTables) {
  EXPECT_EQ(dbExprNode::nodeTypes[opFieldArray], exprArray);
  EXPECT_EQ(dbExprNode::nodeTypes[opOwnCallReal8], exprReal);
  EXPECT_EQ(dbExprNode::nodeTypes[opParamStringPointer], exprString);
  EXPECT_EQ(dbExprNode::nodeTypes[opParamReferenceArrayPointer], exprArray);
  EXPECT_EQ(dbExprNode::nodeTypes[opParamBytes], exprBytes);
  EXPECT_EQ(dbExprNode::nodeTypes[opArrayElement], exprInteger);
  EXPECT_EQ(dbExprNode::nodeTypes[opDeref], exprReference);
  EXPECT_EQ(dbExprNode::nodeTypes[opNone], exprNone);
  struct {
    unsigned code;
    unsigned count;
  } counts[] = {{opFieldBytes, 1},  {opCallReference, 1}, {opOwnBytes, 0},  {opInArrayReference, 1},
                {opArrayElement, 2}, {opStringChar, 2},   {opNull, 0},      {opIntNegate, 1},
                {opIntBitOr, 2},     {opIntAbs, 1},       {opIntPower, 2},  {opIntBetween, 3},
                {opRealNegate, 1},   {opRealAbs, 1},      {opRealPowerInt, 2}, {opBytesBetween, 3},
                {opRealBetween, 3},  {opStrBetween, 3},   {opLike, 2},      {opLikeEscape, 3},
                {opRealToStr, 1},    {opConcat, 2},       {opExists, 1},    {opIndexVar, 0},
                {opListItem, 2},     {opNone, 0}};
  for (auto& c : counts) EXPECT_EQ(dbExprNode::nodeOperands[c.code], c.count) << c.code;
  // Relations are group base + (token - 20), in the order = <> > >= < <=.
  EXPECT_EQ(dbExprNode::commutativeOperator[opIntGt], opIntLt);
  EXPECT_EQ(dbExprNode::commutativeOperator[opRealGe], opRealLe);
  EXPECT_EQ(dbExprNode::commutativeOperator[opStrLt], opStrGt);
  EXPECT_EQ(dbExprNode::commutativeOperator[opBytesLe], opBytesGe);
  EXPECT_EQ(dbExprNode::commutativeOperator[opIntEq], opIntEq);
  EXPECT_EQ(dbExprNode::commutativeOperator[opRefNe], opRefNe);
  EXPECT_EQ(dbExprNode::commutativeOperator[opLogicalEq], opLogicalEq);
}

TEST(ExprNodes, LiteralToRealChangesLiteralsInPlaceAndWrapsTheRest) {
  dbExprNode* literal = newIntegerLiteral(-7);
  // An integer literal is converted in place: the same node comes back with its code, type and
  // value changed.
  EXPECT_EQ(literalToReal(literal), literal);
  EXPECT_EQ(literal->code, opRealLiteral);
  EXPECT_EQ(literal->type, exprReal);
  EXPECT_EQ(literal->fvalue, -7.0);
  dbExprNode* sum = newNode(opIntAdd, newIntegerLiteral(1), newIntegerLiteral(2));
  // Anything else is wrapped in a new opIntToReal node whose operand is the original tree.
  dbExprNode* wrapped = literalToReal(sum);
  EXPECT_EQ(wrapped->code, opIntToReal);
  EXPECT_EQ(wrapped->operand[0], sum);
  deleteTree(literal);
  // Deleting the wrapper also deletes sum, its operand.
  deleteTree(wrapped);
}

}  // namespace
}  // namespace varnel::test
