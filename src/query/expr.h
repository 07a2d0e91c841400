// Compiled query conditions: the expression node, its kinds and result
// types, and the program-wide node allocator. The compiler builds these
// trees, the evaluator walks them and select execution reads their shape to
// choose an index, so the numbering below is shared by all three.
#pragma once
#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

namespace varnel {

class dbFieldDescriptor;

// Result type of a node.
enum dbExprType : uint8_t {
  exprInteger = 0,    // 64-bit signed
  exprBoolean = 1,
  exprReal = 2,       // double
  exprString = 3,     // characters and length including the NUL
  exprReference = 4,  // object id
  exprArray = 5,      // element block and count
  exprBytes = 6,      // raw binary
  exprIndexVar = 7,   // index variable of an EXISTS
  exprList = 8,       // parenthesised list; exists only while IN is compiled
  exprNone = 9,       // empty condition
};

// Node kinds. Groups are laid out so that a field load is base + field type
// and a comparison is group base + (relation token - tokEqual), in the order
// =, <>, >, >=, <, <=.
enum dbExprCode : uint8_t {
  // field of type 0..9 read through the record address given by `ref.base`
  opFieldLogical = 0,
  opFieldInteger1,
  opFieldInteger2,
  opFieldInteger4,
  opFieldInteger8,
  opFieldFloat4,
  opFieldReal8,
  opFieldString,
  opFieldReference,
  opFieldArray,
  opFieldBytes = 10,
  // method of the structure at `ref.base`; code = opCallLogical + result type
  opCallLogical = 11,
  opCallInteger1,
  opCallInteger2,
  opCallInteger4,
  opCallInteger8,
  opCallFloat4,
  opCallReal8,
  opCallString,
  opCallReference,
  // field of the current record (no operand)
  opOwnLogical = 20,
  opOwnInteger1,
  opOwnInteger2,
  opOwnInteger4,
  opOwnInteger8,
  opOwnFloat4,
  opOwnReal8,
  opOwnString,
  opOwnReference,
  opOwnArray,
  opOwnBytes = 30,
  opOwnCallLogical = 31,
  opOwnCallInteger1,
  opOwnCallInteger2,
  opOwnCallInteger4,
  opOwnCallInteger8,
  opOwnCallFloat4,
  opOwnCallReal8,
  opOwnCallString,
  opOwnCallReference,
  // value IN array of elements of type 0..8 (value, array)
  opInArrayLogical = 40,
  opInArrayInteger1,
  opInArrayInteger2,
  opInArrayInteger4,
  opInArrayInteger8,
  opInArrayFloat4,
  opInArrayReal8,
  opInArrayString,
  opInArrayReference,
  opInString = 49,
  opArrayLength = 50,
  opStringLength = 51,
  opArrayElement = 52,  // array, index; extra = element size
  opStringChar = 53,    // string, index
  // bound parameter; code = opParamLogical - 1 + element kind; payload `var`
  opParamLogical = 54,
  opParamInteger1,
  opParamInteger2,
  opParamInteger4,
  opParamInteger8,
  opParamFloat4,
  opParamReal8,
  opParamString,
  opParamStringPointer,
  opParamReference,
  opParamReferenceArray,
  opParamReferenceArrayPointer,
  opParamBytes = 66,
  opTrue = 68,
  opFalse = 69,
  opCurrent = 70,
  opFirst = 71,
  opLast = 72,
  opNull = 73,
  opIntegerLiteral = 74,  // ivalue
  opRealLiteral = 75,     // fvalue
  opStringLiteral = 76,   // str (owned)
  opOr = 77,
  opAnd = 78,
  opNot = 79,
  opIsNull = 80,
  opIntNegate = 81,
  opIntAdd,
  opIntSub,
  opIntMul,
  opIntDiv,
  opIntBitAnd,
  opIntBitOr,
  opIntBitNot,
  opIntAbs,
  opIntPower = 90,
  opIntEq = 91,
  opIntNe,
  opIntGt,
  opIntGe,
  opIntLt,
  opIntLe,
  opIntBetween = 97,
  opRealNegate = 98,
  opRealAdd,
  opRealSub,
  opRealMul,
  opRealDiv,
  opRealAbs,
  opRealPower,
  opRealPowerInt = 105,
  opBytesEq = 106,  // extra = byte count
  opBytesNe,
  opBytesGt,
  opBytesGe,
  opBytesLt,
  opBytesLe,
  opBytesBetween = 112,
  opRealEq = 113,
  opRealNe,
  opRealGt,
  opRealGe,
  opRealLt,
  opRealLe,
  opRealBetween = 119,
  opLogicalEq = 120,
  opLogicalNe = 121,
  opRefEq = 122,
  opRefNe = 123,
  opStrEq = 124,
  opStrNe,
  opStrGt,
  opStrGe,
  opStrLt,
  opStrLe,
  opStrBetween = 130,
  opLike = 131,
  opLikeEscape = 132,  // string, pattern, escape (a string literal node)
  opUpper = 133,
  opLower = 134,
  opIntToReal = 135,
  opRealToInt = 136,
  opIntToStr = 137,
  opRealToStr = 138,
  opConcat = 139,
  opDeref = 140,
  opExists = 141,    // condition; extra = slot
  opIndexVar = 142,  // extra = slot
  opListItem = 143,  // previous item, expression; never evaluated
  opNone = 156,
};

constexpr unsigned dbExprCodeCount = 158;

// Shapes worth knowing when walking a tree: OR and AND chains (and the
// comparisons an IN list becomes) lean right and may be arbitrarily long,
// so walkers should loop along the right operand of opOr/opAnd rather than
// recurse; every other path from the root is bounded by the compiler's
// nesting limit.
class dbExprNode {
 public:
  uint8_t code;
  uint8_t type;  // dbExprType
  // Field offset of a load, element size of opArrayElement, byte count of a
  // raw-binary comparison, or slot of an EXISTS variable.
  uint16_t extra;
  union {
    dbExprNode* operand[3];
    // Field loads and method calls: base is operand[0] (none for the own
    // kinds, which read the current record).
    struct {
      dbExprNode* base;
      dbFieldDescriptor* field;
    } ref;
    int64_t ivalue;
    double fvalue;
    struct {
      char* chars;      // owned by the node
      uint32_t length;  // including the NUL
    } str;
    void* var;  // address bound by a parameter element
    dbExprNode* next;  // free-list link inside the allocator
  };

  // Operands that walks by count see (select execution relies on the IN
  // kinds counting one: only the value looked for).
  static const std::array<uint8_t, dbExprCodeCount> nodeOperands;
  // Result type of each kind.
  static const std::array<uint8_t, dbExprCodeCount> nodeTypes;
  // Comparison kind with its operands exchanged (a kind maps to itself when
  // it is not an ordering comparison).
  static const std::array<uint8_t, dbExprCodeCount> commutativeOperator;

  // Operands owned by the node: the counted ones, plus the array or string
  // searched by the IN kinds.
  static unsigned ownedOperands(unsigned code) {
    return code >= opInArrayLogical && code <= opInString ? 2 : nodeOperands[code];
  }

  dbExprNode* left() const { return operand[0]; }
  dbExprNode* right() const { return operand[1]; }
};

// Node construction and release. Every node comes from one program-wide
// allocator (blocks of dbExprBlockSize nodes, never given back).
constexpr unsigned dbExprBlockSize = 1024;

dbExprNode* newNode(unsigned code, dbExprNode* left = nullptr, dbExprNode* right = nullptr,
                    dbExprNode* third = nullptr);
dbExprNode* newFieldNode(unsigned code, dbFieldDescriptor* field, dbExprNode* base = nullptr);
dbExprNode* newIntegerLiteral(int64_t value);
dbExprNode* newRealLiteral(double value);
// Takes ownership of `chars` (allocated with new[]); `length` includes the NUL.
dbExprNode* newStringLiteral(char* chars, uint32_t length);
dbExprNode* newParameterNode(unsigned code, void* address);

// Deep copy; a string literal's text is duplicated. When `made` is given,
// every new node is appended to it.
dbExprNode* copyTree(const dbExprNode* node, std::vector<dbExprNode*>* made = nullptr);
// Frees a tree (string literal texts included) under the allocator's lock.
void deleteTree(dbExprNode* node);
// An integer literal becomes a real literal in place; any other integer
// expression is wrapped in opIntToReal (the wrapper is returned).
dbExprNode* literalToReal(dbExprNode* node);

class dbExprNodeAllocator {
 public:
  static dbExprNode* allocate();
  // Frees the nodes (and string literal texts) of a tree while holding the
  // lock once.
  static void freeTree(dbExprNode* root);
  // Frees exactly the given nodes, each once (string literal texts too).
  static void freeNodes(const std::vector<dbExprNode*>& nodes);
  // Introspection for tests and statistics.
  static size_t blockCount();
  static size_t freeCount();
};

}  // namespace varnel
