// The trees the compiler builds: typing, conversions, literal folding,
// operand swapping and name resolution.
#include <gtest/gtest.h>

#include "query/query_fixture.h"

namespace varnel::test {
namespace {

// A query text and the expected dump of its tree, or "error: message @position" when compiling
// fails.
struct TreeCase {
  const char* text;
  const char* tree;
};

class CompilerTree : public ::testing::Test {
 protected:
  CompilerHarness h;

  // h.tree compiles the text against the table and returns the dump or the error line, so one
  // string comparison covers both outcomes.
  void expectTrees(dbTableDescriptor& table, std::initializer_list<TreeCase> cases) {
    for (const TreeCase& c : cases) EXPECT_EQ(h.tree(table, c.text), c.tree) << c.text;
  }
};

// A constant on the left is moved to the right and the operator mirrored: "5 < c_price" becomes
// IntGt(c_price,5). The right side is not checked, so "1 < 2" is stored as IntGt(2,1), and two
// fields keep their order.
TEST_F(CompilerTree, ComparisonsPutConstantsOnTheRight) {
  expectTrees(h.schema.contract,
              {
                  {"c_price >=90000 and c_quantity >= 500",
                   "And(IntGe(OwnInteger8:c_price,90000),IntGe(OwnInteger4:c_quantity,500))"},
                  {"5 < c_price", "IntGt(OwnInteger8:c_price,5)"},
                  {"5 <= c_price", "IntGe(OwnInteger8:c_price,5)"},
                  {"5 > c_price", "IntLt(OwnInteger8:c_price,5)"},
                  {"5 >= c_price", "IntLe(OwnInteger8:c_price,5)"},
                  {"5 = c_price", "IntEq(OwnInteger8:c_price,5)"},
                  {"5 <> c_price", "IntNe(OwnInteger8:c_price,5)"},
                  {"5 != c_price", "IntNe(OwnInteger8:c_price,5)"},
                  // Both constant: still swapped.
                  {"1 < 2", "IntGt(2,1)"},
                  // A converted parameter is no longer a constant kind.
                  {"c_id = c_quantity", "IntEq(OwnInteger4:c_id,OwnInteger4:c_quantity)"},
              });
  // Strings, reals, references and booleans are swapped the same way. Byte comparisons keep their
  // order, and the number after '#' follows the left operand: 16 with raw on the left, 8 with
  // raw2.
  expectTrees(h.schema.all,
              {
                  {"'a' < s", "StrGt(OwnString:s,'a')"},
                  {"2.5 >= r8", "RealLe(OwnReal8:r8,2.5r)"},
                  {"current = self", "RefEq(OwnReference:self,Current)"},
                  {"null <> self", "RefNe(OwnReference:self,Null)"},
                  {"true = flag", "LogicalEq(OwnLogical:flag,True)"},
                  {"raw = raw2", "BytesEq#16(OwnBytes:raw,OwnBytes:raw2)"},
                  {"raw2 > raw", "BytesGt#8(OwnBytes:raw2,OwnBytes:raw)"},
              });
}

// Only the integer side of a mixed expression is converted: a field gets IntToReal, and a literal
// is rewritten in place (2 becomes 2r). i8 / 2 stays an integer division and is converted
// afterwards. In an IN list each element is compared on its own, so only 2.5 makes a real
// comparison. An integer exponent leaves a real base as it is (RealPowerInt), ^ groups to the
// right, and + on strings concatenates like ||.
TEST_F(CompilerTree, IntegersMeetingRealsAreConverted) {
  expectTrees(h.schema.product, {{"p_weight > 2", "RealGt(OwnFloat4:p_weight,2r)"}});
  expectTrees(h.schema.all,
              {
                  {"i4 + 1.5 > 2", "RealGt(RealAdd(IntToReal(OwnInteger4:i4),1.5r),2r)"},
                  {"i4 * r8 < i8 / 2", "RealLt(RealMul(IntToReal(OwnInteger4:i4),OwnReal8:r8),IntToReal(IntDiv(OwnInteger8:i8,2)))"},
                  {"i1 - i2 = 3", "IntEq(IntSub(OwnInteger1:i1,OwnInteger2:i2),3)"},
                  {"s || 'x' + s = 'a'", "StrEq(Concat(Concat(OwnString:s,'x'),OwnString:s),'a')"},
                  {"i4 ^ 2 = 4", "IntEq(IntPower(OwnInteger4:i4,2),4)"},
                  {"r8 ^ 2 = 4", "RealEq(RealPowerInt(OwnReal8:r8,2),4r)"},
                  {"i4 ^ 0.5 = 2", "RealEq(RealPower(IntToReal(OwnInteger4:i4),0.5r),2r)"},
                  {"2 ^ 3 ^ 2 = 1", "IntEq(IntPower(2,IntPower(3,2)),1)"},
                  {"i4 between 1 and 2.5", "RealBetween(IntToReal(OwnInteger4:i4),1r,2.5r)"},
                  {"f4 between 1 and i8", "RealBetween(OwnFloat4:f4,1r,IntToReal(OwnInteger8:i8))"},
                  {"i4 in (1, 2.5, 3)",
                   "Or(IntEq(OwnInteger4:i4,1),Or(RealEq(IntToReal(OwnInteger4:i4),2.5r),IntEq(OwnInteger4:i4,3)))"},
                  {"r8 in (1, i4)", "Or(RealEq(OwnReal8:r8,1r),RealEq(OwnReal8:r8,IntToReal(OwnInteger4:i4)))"},
                  {"real(i4) > 1.5", "RealGt(IntToReal(OwnInteger4:i4),1.5r)"},
                  {"integer(r8) = 1", "IntEq(RealToInt(OwnReal8:r8),1)"},
              });
}

// Minus and NOT on literals are folded into the constant, NOT as the bitwise complement: not 5
// gives -6. "-9223372036854775807 - 1" stays a subtraction. NOT binds more loosely than a
// comparison, so "not i4 = 1" negates the comparison, while a parenthesized NOT of an integer is a
// bitwise complement.
TEST_F(CompilerTree, NegationOfLiteralsIsFolded) {
  expectTrees(h.schema.all,
              {
                  {"-5 = i4", "IntEq(OwnInteger4:i4,-5)"},
                  {"i4 = - -5", "IntEq(OwnInteger4:i4,5)"},
                  {"-(2.5) < r8", "RealGt(OwnReal8:r8,-2.5r)"},
                  {"i4 = not 5", "IntEq(OwnInteger4:i4,-6)"},
                  {"i8 = -9223372036854775807 - 1", "IntEq(OwnInteger8:i8,IntSub(-9223372036854775807,1))"},
                  {"-i4 = 1", "IntEq(IntNegate(OwnInteger4:i4),1)"},
                  {"-r8 = 1", "RealEq(RealNegate(OwnReal8:r8),1r)"},
                  {"abs(-r8) > 1", "RealGt(RealAbs(RealNegate(OwnReal8:r8)),1r)"},
                  {"not i4 = 1", "Not(IntEq(OwnInteger4:i4,1))"},
                  {"(not i4) = 1", "IntEq(IntBitNot(OwnInteger4:i4),1)"},
                  {"not flag", "Not(OwnLogical:flag)"},
              });
}

// AND binds tighter than OR, and chains of either nest to the right; on integers both are bitwise.
// A single parenthesized element is not a list, so "raw in (raw2)" fails at its ")" at 12. A
// leading WHERE is skipped, and an empty or comment-only text gives None.
TEST_F(CompilerTree, LogicalOperatorsAndPredicates) {
  expectTrees(h.schema.all,
              {
                  {"flag and i4 = 1 or flag", "Or(And(OwnLogical:flag,IntEq(OwnInteger4:i4,1)),OwnLogical:flag)"},
                  {"flag or flag or flag", "Or(OwnLogical:flag,Or(OwnLogical:flag,OwnLogical:flag))"},
                  {"flag and flag and flag", "And(OwnLogical:flag,And(OwnLogical:flag,OwnLogical:flag))"},
                  {"(i4 or 3) = 7", "IntEq(IntBitOr(OwnInteger4:i4,3),7)"},
                  {"(i4 and 3) = 1", "IntEq(IntBitAnd(OwnInteger4:i4,3),1)"},
                  {"s like 'a%'", "Like(OwnString:s,'a%')"},
                  {"s like 'a\\%' escape '\\'", "LikeEscape(OwnString:s,'a\\%','\\')"},
                  {"s not like 'a%'", "Not(Like(OwnString:s,'a%'))"},
                  {"s between 'a' and 'b'", "StrBetween(OwnString:s,'a','b')"},
                  {"i4 not between 1 and 2", "Not(IntBetween(OwnInteger4:i4,1,2))"},
                  {"raw between raw2 and raw", "BytesBetween#16(OwnBytes:raw,OwnBytes:raw2,OwnBytes:raw)"},
                  {"self is null", "IsNull(OwnReference:self)"},
                  {"self is not null", "Not(IsNull(OwnReference:self))"},
                  {"'x' in s", "InString('x',OwnString:s)"},
                  {"i4 in nums", "InArrayInteger4(OwnInteger4:i4,OwnArray:nums)"},
                  {"s not in names", "Not(InArrayString(OwnString:s,OwnArray:names))"},
                  {"flag in flags", "InArrayLogical(OwnLogical:flag,OwnArray:flags)"},
                  {"r8 in reals", "InArrayReal8(OwnReal8:r8,OwnArray:reals)"},
                  {"self in selves", "InArrayReference(OwnReference:self,OwnArray:selves)"},
                  {"s in ('a', 'b')", "Or(StrEq(OwnString:s,'a'),StrEq(OwnString:s,'b'))"},
                  {"flag in (true, flag)", "Or(LogicalEq(OwnLogical:flag,True),LogicalEq(OwnLogical:flag,OwnLogical:flag))"},
                  {"self in (null, current)", "Or(RefEq(OwnReference:self,Null),RefEq(OwnReference:self,Current))"},
                  {"raw in (raw2)", "error: List of expressions or array expected @12"},
                  {"raw in (raw2, raw)", "Or(BytesEq#16(OwnBytes:raw,OwnBytes:raw2),BytesEq#16(OwnBytes:raw,OwnBytes:raw))"},
                  {"where flag", "OwnLogical:flag"},
                  {"", "None"},
                  {"  -- nothing but a comment", "None"},
              });
}

// Fields of embedded structures are loaded directly under their innermost name, with no path
// nodes. Each step through a reference adds a Deref, and array elements are named "[]". Methods
// appear as OwnCall or Call, and a method's result cannot be followed by a field: "owner.i4" fails
// at 7, the end of "i4". first and last can be followed like references.
TEST_F(CompilerTree, NamesResolveToFieldsStructuresAndReferences) {
  expectTrees(h.schema.all,
              {
                  {"pos.inner.z = 1", "IntEq(OwnInteger8:z,1)"},
                  {"pos.inner.w = 'a'", "StrEq(OwnString:w,'a')"},
                  {"self.pos.x = 1", "IntEq(FieldInteger4:x(Deref(OwnReference:self)),1)"},
                  {"self.self.s = 'a'", "StrEq(FieldString:s(Deref(FieldReference:self(Deref(OwnReference:self)))),'a')"},
                  {"buyer.b_name = 'a'", "StrEq(FieldString:b_name(Deref(OwnReference:buyer)),'a')"},
                  {"points[1].y = 2", "IntEq(FieldInteger4:y(ArrayElement(OwnArray:points,1)),2)"},
                  {"nums[i4 + 1] = 2", "IntEq(FieldInteger4:[](ArrayElement(OwnArray:nums,IntAdd(OwnInteger4:i4,1))),2)"},
                  {"selves[0].buyer.b_money = 1",
                   "IntEq(FieldInteger4:b_money(Deref(FieldReference:buyer(Deref(FieldReference:[](ArrayElement(OwnArray:selves,0)))))),1)"},
                  {"s[0] = 97", "IntEq(StringChar(OwnString:s,0),97)"},
                  {"'abc'[1] = 98", "IntEq(StringChar('abc',1),98)"},
                  {"upper(s)[0] = 65", "IntEq(StringChar(Upper(OwnString:s),0),65)"},
                  {"length(s) = 3", "IntEq(StringLength(OwnString:s),3)"},
                  {"length(nums) > 0", "IntGt(ArrayLength(OwnArray:nums),0)"},
                  {"lower(s) = 'a'", "StrEq(Lower(OwnString:s),'a')"},
                  {"string(i4) = '1'", "StrEq(IntToStr(OwnInteger4:i4),'1')"},
                  {"string(r8) = '1'", "StrEq(RealToStr(OwnReal8:r8),'1')"},
                  {"abs(i4) = 1", "IntEq(IntAbs(OwnInteger4:i4),1)"},
                  {"score > 1", "RealGt(OwnCallReal8:score,1r)"},
                  {"owner = self", "RefEq(OwnCallReference:owner,OwnReference:self)"},
                  // A method's result has no class to look names up in.
                  {"owner.i4 = 1", "error: Field not found @7"},
                  {"self.score > 1", "RealGt(CallReal8:score(Deref(OwnReference:self)),1r)"},
                  {"first.i4 = 1", "IntEq(FieldInteger4:i4(Deref(First)),1)"},
                  {"last.self = current", "RefEq(FieldReference:self(Deref(Last)),Current)"},
                  {"i1 = 1 and i2 = 2 and f4 > 0", "And(IntEq(OwnInteger1:i1,1),And(IntEq(OwnInteger2:i2,2),RealGt(OwnFloat4:f4,0r)))"},
              });
  // Fields and methods of the embedded c_delivery structure load as if they were contract's own,
  // and one path may cross several references and an array.
  expectTrees(h.schema.contract,
              {
                  {"c_delivery.stamp = 1", "IntEq(OwnInteger4:stamp,1)"},
                  {"c_delivery.year = 2000", "IntEq(OwnCallInteger4:year,2000)"},
                  {"c_delivery.day = 'Mon'", "StrEq(OwnCallString:day,'Mon')"},
                  {"buyer.contracts[0].product.p_name = 'x'",
                   "StrEq(FieldString:p_name(Deref(FieldReference:product(Deref(FieldReference:[](ArrayElement(FieldArray:contracts(Deref(OwnReference:buyer)),0)))))),'x')"},
              });
}

// Each EXISTS variable is numbered by its nesting depth, i0 for the outermost.
TEST_F(CompilerTree, ExistsBindsIndexVariables) {
  char name[32] = "Smith";
  dbQuery q;
  // name is bound as a string parameter; the dump shows ParamString, and its var holds the
  // buffer's address.
  q = "exists i:(contracts[i].buyer.b_name=", name, ")";
  ASSERT_TRUE(h.compile(h.schema.product, q)) << h.failure();
  EXPECT_EQ(dump(q.condition),
            "Exists0(StrEq(FieldString:b_name(Deref(FieldReference:buyer(Deref(FieldReference:[](ArrayElement(OwnArray:"
            "contracts,i0)))))),ParamString))");
  // Exists0's operand is the StrEq, and the StrEq's right operand is the parameter node.
  const dbExprNode* param = q.condition->operand[0]->operand[1];
  EXPECT_EQ(param->var, static_cast<void*>(name));

  // An EXISTS whose variable is unused is dropped: "exists i: flag" is just flag, and "exists i:
  // exists j:" keeps only Exists1, with j still numbered 1 by its depth. "nums[i + 1]" fails at
  // 20, the '1', because an index variable is not an arithmetic operand.
  expectTrees(h.schema.all,
              {
                  {"exists i: flag", "OwnLogical:flag"},
                  {"exists i: exists j: (nums[i] = nums[j])",
                   "Exists0(Exists1(IntEq(FieldInteger4:[](ArrayElement(OwnArray:nums,i0)),FieldInteger4:[](ArrayElement("
                   "OwnArray:nums,i1)))))"},
                  {"exists i: exists j: (nums[j] = 1)", "Exists1(IntEq(FieldInteger4:[](ArrayElement(OwnArray:nums,i1)),1))"},
                  {"exists a: exists b: exists c: (nums[c] = 1)",
                   "Exists2(IntEq(FieldInteger4:[](ArrayElement(OwnArray:nums,i2)),1))"},
                  // Outside its EXISTS the name is a field name again.
                  {"(exists i4: (nums[i4] = 1)) and i4 = 2",
                   "And(Exists0(IntEq(FieldInteger4:[](ArrayElement(OwnArray:nums,i0)),1)),IntEq(OwnInteger4:i4,2))"},
                  // An index variable is not an integer for arithmetic.
                  {"exists i: (nums[i + 1] = 1)", "error: operands of arithmentic operator should be of integer or real type @20"},
              });
}

// Each C++ type bound as a parameter gets its own node kind. A char array gives ParamString, the
// address of a const char* gives ParamStringPointer, and a reference array passed through a
// pointer gives ParamReferenceArrayPointer.
TEST_F(CompilerTree, ParametersAreTypedByTheirKind) {
  bool b = false;
  signed char i1 = 0;
  short i2 = 0;
  int i4 = 0;
  long long i8 = 0;
  float f4 = 0;
  double r8 = 0;
  char chars[8] = "x";
  const char* pointer = "y";
  oid_t ref = 0;
  dbAnyArray refs;
  dbAnyArray* refsPointer = &refs;
  char bytes[16] = {};

  dbQuery q;
  // The comma syntax alternates text and parameters. Bytes, the reference and the two reference
  // arrays are added by the named add calls, the last three with the table of the referenced
  // records.
  q = "flag =", b, "and i1 =", i1, "and i2 =", i2, "and i4 =", i4, "and i8 =", i8, "and f4 =", f4, "and r8 =", r8,
  "and s =", chars, "and s =", &pointer, "and raw =";
  q.addBytes(bytes).add("and self =").addReference(ref, &h.schema.all);
  q.add("and self in").addReferenceArray(refs, &h.schema.all);
  q.add("and buyer in").addReferenceArrayPointer(refsPointer, &h.schema.buyer);
  ASSERT_TRUE(h.compile(h.schema.all, q)) << h.failure();
  EXPECT_EQ(dump(q.condition),
            "And(LogicalEq(OwnLogical:flag,ParamLogical),And(IntEq(OwnInteger1:i1,ParamInteger1),And(IntEq(OwnInteger2:"
            "i2,ParamInteger2),And(IntEq(OwnInteger4:i4,ParamInteger4),And(IntEq(OwnInteger8:i8,ParamInteger8),And("
            "RealEq(OwnFloat4:f4,ParamFloat4),And(RealEq(OwnReal8:r8,ParamReal8),And(StrEq(OwnString:s,ParamString),"
            "And(StrEq(OwnString:s,ParamStringPointer),And(BytesEq#16(OwnBytes:raw,ParamBytes),And(RefEq(OwnReference:"
            "self,ParamReference),And(InArrayReference(OwnReference:self,ParamReferenceArray),InArrayReference("
            "OwnReference:buyer,ParamReferenceArrayPointer)))))))))))))");
  // Bound addresses are kept, so new values need no recompilation.
  const dbExprNode* n = q.condition;
  std::vector<const void*> addresses;
  // The comparisons form a right-nested And chain. The walk takes operand[0] of each And as one
  // comparison and follows operand[1]; the final right operand is the last comparison, giving 13
  // in all. operand[1] of each comparison is its parameter.
  while (n->code == opAnd) {
    const dbExprNode* test = n->operand[0];
    addresses.push_back(test->operand[1]->var);
    n = n->operand[1];
  }
  addresses.push_back(n->operand[1]->var);
  ASSERT_EQ(addresses.size(), 13u);
  EXPECT_EQ(addresses[0], &b);
  EXPECT_EQ(addresses[4], &i8);
  // The array decays, so the stored address is chars itself, while the string-pointer case stores
  // the address of the pointer variable.
  EXPECT_EQ(addresses[7], chars);
  EXPECT_EQ(addresses[8], &pointer);
  EXPECT_EQ(addresses[10], &ref);
  EXPECT_EQ(addresses[12], &refsPointer);

  // A parameter on the left is swapped to the right.
  dbQuery swapped;
  // The operator is mirrored as for a literal, from < to Gt.
  swapped = "", i4, "< i4";
  ASSERT_TRUE(h.compile(h.schema.all, swapped)) << h.failure();
  EXPECT_EQ(dump(swapped.condition), "IntGt(OwnInteger4:i4,ParamInteger4)");

  // Paths after reference parameters resolve in the parameter's class.
  dbQuery path;
  // A reference parameter typed with buyer lets ".b_name" and "[0].b_money" resolve among buyer's
  // fields. An element of an array parameter appears as a FieldReference named "-" rather than
  // "[]".
  path.add("").addReference(ref, &h.schema.buyer).add(".b_name = 'x' and").addReferenceArray(refs, &h.schema.buyer);
  path.add("[0].b_money = 1");
  ASSERT_TRUE(h.compile(h.schema.all, path)) << h.failure();
  EXPECT_EQ(dump(path.condition),
            "And(StrEq(FieldString:b_name(Deref(ParamReference)),'x'),IntEq(FieldInteger4:b_money(Deref(FieldReference:"
            "-(ArrayElement(ParamReferenceArray,0)))),1))");
  // From the IntEq, operand[0] is the b_money load and its ref.base the Deref. The Deref's
  // operand[0] is the element's reference load, whose ref.base is the ArrayElement node.
  const dbExprNode* element = path.condition->operand[1]->operand[0]->ref.base->operand[0]->ref.base;
  EXPECT_EQ(element->code, opArrayElement);
  EXPECT_EQ(element->extra, 4) << "elements of an array parameter are references";
}

TEST_F(CompilerTree, LiteralsAndFieldOffsets) {
  // A doubled quote inside a string stands for one quote, and 1e3 is read as the real 1000.
  dbQuery q("i8 = 123456789 and i8 = 1234567890 and i8 = 9223372036854775807 and r8 = 1e3 and r8 = 2.5 and s = 'It''s'");
  ASSERT_TRUE(h.compile(h.schema.all, q)) << h.failure();
  EXPECT_EQ(dump(q.condition),
            "And(IntEq(OwnInteger8:i8,123456789),And(IntEq(OwnInteger8:i8,1234567890),And(IntEq(OwnInteger8:i8,"
            "9223372036854775807),And(RealEq(OwnReal8:r8,1000r),And(RealEq(OwnReal8:r8,2.5r),StrEq(OwnString:s,'It's')))"
            ")))");
  const dbExprNode* last = q.condition;
  while (last->code == opAnd) last = last->operand[1];
  // The 'It''s' literal is stored with length 5, one more than the four characters of It's.
  EXPECT_EQ(last->operand[1]->str.length, 5u);
  // extra of the string load is the field's offset in the record, 48 for s here, and queryTable is
  // the table compiled against.
  EXPECT_EQ(last->operand[0]->extra, 48) << "loads carry the field's record offset";
  EXPECT_EQ(last->operand[0]->type, exprString);
  EXPECT_EQ(q.queryTable, &h.schema.all);
}

TEST_F(CompilerTree, KeywordsAreLowerCaseOnly) {
  // "AND" is a name, not the operator.
  EXPECT_EQ(h.tree(h.schema.all, "flag AND flag"), "error: ORDER BY expected @7");
  // After the complete condition "flag", the name that follows can only lead to ORDER BY, so the
  // error is at 7, its last character.
  EXPECT_EQ(h.tree(h.schema.all, "flag and flag"), "And(OwnLogical:flag,OwnLogical:flag)");
}

}  // namespace
}  // namespace varnel::test
