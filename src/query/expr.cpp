/*
 * Builds, copies and frees the nodes of compiled query conditions, and fills the three per-kind
 * tables the header declares. Every node comes from one mutex-guarded pool: allocate pops a node
 * off its free list, growing the pool a block at a time, and freeTree and freeNodes put nodes
 * back, deleting string literal texts as they go. The new* constructors call newNode, which sets
 * code, result type and all three operand slots, and then overwrite the union with the payload of
 * their kind, so the payload must be set after newNode. copyTree and freeTree both use
 * ownedOperands to decide which operands a node owns.
 */
#include "query/expr.h"

#include <array>
#include <cstring>
#include <mutex>

#include "varnel/class.h"

namespace varnel {

namespace {

using Table = std::array<uint8_t, dbExprCodeCount>;

// Gives the expression type a value of field type fieldType yields. All integer widths become
// exprInteger and both float widths become exprReal. Any type not listed, the array type included,
// falls through to exprArray.
constexpr uint8_t typeOfField(int fieldType) {
  switch (fieldType) {
    case dbField::tpLogical:
      return exprBoolean;
    case dbField::tpInteger1:
    case dbField::tpInteger2:
    case dbField::tpInteger4:
    case dbField::tpInteger8:
      return exprInteger;
    case dbField::tpFloat4:
    case dbField::tpReal8:
      return exprReal;
    case dbField::tpString:
      return exprString;
    case dbField::tpReference:
      return exprReference;
    default:
      return exprArray;
  }
}

// The operand counts by code. Codes no set call covers keep the 0 from value-initialisation, as do
// the gap between 144 and 155 and code 157. The IN kinds (40 to 49) get 1, counting only the value
// looked for, as the header requires.
constexpr Table makeOperandCounts() {
  Table t{};
  // Both ends are inclusive, so set(52, 53, 2) gives 2 to opArrayElement and to opStringChar.
  auto set = [&t](unsigned from, unsigned to, uint8_t n) {
    for (unsigned c = from; c <= to; c++) t[c] = n;
  };
  set(0, 19, 1);
  set(20, 39, 0);
  set(40, 51, 1);
  set(52, 53, 2);
  set(54, 76, 0);
  set(77, 78, 2);
  set(79, 81, 1);
  set(82, 87, 2);
  set(88, 89, 1);
  set(90, 96, 2);
  set(97, 97, 3);
  set(98, 98, 1);
  set(99, 102, 2);
  set(103, 103, 1);
  set(104, 111, 2);
  set(112, 112, 3);
  set(113, 118, 2);
  set(119, 119, 3);
  set(120, 129, 2);
  set(130, 130, 3);
  set(131, 131, 2);
  set(132, 132, 3);
  set(133, 138, 1);
  set(139, 139, 2);
  set(140, 141, 1);
  set(142, 142, 0);
  set(143, 143, 2);
  set(156, 156, 0);
  return t;
}

// Every code starts as exprNone, so any code not named below keeps that type.
constexpr Table makeTypes() {
  Table t{};
  for (auto& x : t) x = exprNone;
  // Field loads and own-record loads cover field types 0 to 9. Calls and IN searches stop at 8,
  // one short, matching their enum groups.
  for (int f = 0; f <= 9; f++) {
    t[opFieldLogical + f] = typeOfField(f);
    t[opOwnLogical + f] = typeOfField(f);
  }
  for (int f = 0; f <= 8; f++) {
    t[opCallLogical + f] = typeOfField(f);
    t[opOwnCallLogical + f] = typeOfField(f);
    // An IN search yields a boolean whatever the element type it scans.
    t[opInArrayLogical + f] = exprBoolean;
  }
  t[opFieldBytes] = t[opOwnBytes] = exprBytes;
  t[opInString] = exprBoolean;
  t[opArrayLength] = t[opStringLength] = t[opArrayElement] = t[opStringChar] = exprInteger;
  // Parameter kinds in enum order from opParamLogical: the string and string-pointer kinds both
  // yield exprString, and the two reference-array kinds yield exprArray.
  const uint8_t params[] = {exprBoolean, exprInteger,   exprInteger, exprInteger, exprInteger,
                            exprReal,    exprReal,      exprString,  exprString,  exprReference,
                            exprArray,   exprArray,     exprBytes};
  for (unsigned i = 0; i < sizeof params; i++) t[opParamLogical + i] = params[i];
  t[opTrue] = t[opFalse] = exprBoolean;
  t[opCurrent] = t[opFirst] = t[opLast] = t[opNull] = exprReference;
  t[opIntegerLiteral] = exprInteger;
  t[opRealLiteral] = exprReal;
  t[opStringLiteral] = exprString;
  t[opOr] = t[opAnd] = t[opNot] = t[opIsNull] = exprBoolean;
  // These loops fill whole enum ranges, so a code added inside a range takes that range's type.
  for (unsigned c = opIntNegate; c <= opIntPower; c++) t[c] = exprInteger;
  for (unsigned c = opIntEq; c <= opIntBetween; c++) t[c] = exprBoolean;
  for (unsigned c = opRealNegate; c <= opRealPowerInt; c++) t[c] = exprReal;
  for (unsigned c = opBytesEq; c <= opLikeEscape; c++) t[c] = exprBoolean;
  t[opUpper] = t[opLower] = exprString;
  t[opIntToReal] = exprReal;
  t[opRealToInt] = exprInteger;
  t[opIntToStr] = t[opRealToStr] = t[opConcat] = exprString;
  t[opDeref] = exprReference;
  t[opExists] = exprBoolean;
  t[opIndexVar] = exprIndexVar;
  t[opListItem] = exprList;
  t[opNone] = exprNone;
  return t;
}

// Maps each comparison to the kind that gives the same result with its operands exchanged. Only
// the ordering kinds change, and everything else maps to itself. For example, opIntGt (93) maps to
// opIntLt (95), because a > b is the same as b < a; = and <> stay as they are.
constexpr Table makeMirror() {
  Table t{};
  for (unsigned c = 0; c < dbExprCodeCount; c++) t[c] = static_cast<uint8_t>(c);
  // opLogicalEq and opRefEq are left out: they have no ordering kinds at base + 2 to 5.
  for (unsigned base : {unsigned(opIntEq), unsigned(opRealEq), unsigned(opStrEq), unsigned(opBytesEq)}) {
    // base + 2..5 are >, >=, <, <=
    t[base + 2] = static_cast<uint8_t>(base + 4);
    t[base + 4] = static_cast<uint8_t>(base + 2);
    t[base + 3] = static_cast<uint8_t>(base + 5);
    t[base + 5] = static_cast<uint8_t>(base + 3);
  }
  return t;
}

// Constant-initialised so that it outlives every query object with static
// storage, whatever the order of their construction.
struct NodePool {
  // Held by every allocator entry point; pop, push and release assume the caller holds it.
  std::mutex mutex;
  // Singly linked through each node's `next`, which shares the union with the operands, so a free
  // node's payload is gone.
  dbExprNode* freeList = nullptr;
  struct Block {
    Block* next;
    dbExprNode nodes[dbExprBlockSize];
  };
  // Every block ever allocated, newest first; they are only counted, never freed.
  Block* blocks = nullptr;
  size_t nBlocks = 0;
  size_t nFree = 0;

  // When the free list is empty, a whole new block is added. Node 0 is returned, and nodes 1 to
  // 1023 are pushed so that node 1 ends up on top; nFree rises by 1023.
  dbExprNode* pop() {
    if (freeList == nullptr) {
      Block* b = new Block;
      b->next = blocks;
      blocks = b;
      nBlocks++;
      for (unsigned i = dbExprBlockSize; i-- > 1;) push(&b->nodes[i]);
      return &b->nodes[0];
    }
    dbExprNode* n = freeList;
    freeList = n->next;
    nFree--;
    return n;
  }
  void push(dbExprNode* n) {
    // Marking a free node opNone lets a later release or copy see a node with nothing to own.
    n->code = opNone;
    n->next = freeList;
    freeList = n;
    nFree++;
  }
  // A string literal owns its text (allocated with new[]), so the text is deleted before the node
  // is reused.
  void release(dbExprNode* n) {
    if (n->code == opStringLiteral) delete[] n->str.chars;
    push(n);
  }
};

// constinit makes the pool ready before any dynamic initialiser runs, as the comment above it
// requires.
constinit NodePool pool;

}  // namespace

const std::array<uint8_t, dbExprCodeCount> dbExprNode::nodeOperands = makeOperandCounts();
const std::array<uint8_t, dbExprCodeCount> dbExprNode::nodeTypes = makeTypes();
const std::array<uint8_t, dbExprCodeCount> dbExprNode::commutativeOperator = makeMirror();

// Nodes come back with whatever fields they last had, apart from code = opNone; every constructor
// below sets what it uses.
dbExprNode* dbExprNodeAllocator::allocate() {
  std::lock_guard<std::mutex> guard(pool.mutex);
  return pool.pop();
}

void dbExprNodeAllocator::freeTree(dbExprNode* root) {
  if (root == nullptr) return;
  // Iterative: OR chains and IN lists make arbitrarily long spines.
  std::vector<dbExprNode*> pending{root};
  // The vector is built before the lock is taken, so its first allocation is not done while other
  // threads wait.
  std::lock_guard<std::mutex> guard(pool.mutex);
  while (!pending.empty()) {
    dbExprNode* n = pending.back();
    pending.pop_back();
    // ownedOperands is read before release overwrites the node's link, and it counts the searched
    // array of an IN kind so that array is freed too; null operand slots are skipped.
    for (unsigned i = 0, k = dbExprNode::ownedOperands(n->code); i < k; i++) {
      if (n->operand[i] != nullptr) pending.push_back(n->operand[i]);
    }
    pool.release(n);
  }
}

// Unlike freeTree, this does not follow operands; it frees exactly the listed nodes, such as the
// list copyTree fills.
void dbExprNodeAllocator::freeNodes(const std::vector<dbExprNode*>& nodes) {
  std::lock_guard<std::mutex> guard(pool.mutex);
  for (dbExprNode* n : nodes) pool.release(n);
}

size_t dbExprNodeAllocator::blockCount() {
  std::lock_guard<std::mutex> guard(pool.mutex);
  return pool.nBlocks;
}

size_t dbExprNodeAllocator::freeCount() {
  std::lock_guard<std::mutex> guard(pool.mutex);
  return pool.nFree;
}

dbExprNode* newNode(unsigned code, dbExprNode* left, dbExprNode* right, dbExprNode* third) {
  dbExprNode* n = dbExprNodeAllocator::allocate();
  n->code = static_cast<uint8_t>(code);
  n->type = dbExprNode::nodeTypes[code];
  // extra defaults to 0; only field loads and the kinds the header names store something there.
  n->extra = 0;
  n->operand[0] = left;
  n->operand[1] = right;
  n->operand[2] = third;
  return n;
}

// ref.base shares storage with operand[0] and ref.field with operand[1], so the base is also the
// node's counted operand.
dbExprNode* newFieldNode(unsigned code, dbFieldDescriptor* field, dbExprNode* base) {
  dbExprNode* n = newNode(code);
  n->ref.base = base;
  n->ref.field = field;
  // A null field gives an offset of 0.
  n->extra = static_cast<uint16_t>(field != nullptr ? field->recordOffset : 0);
  return n;
}

dbExprNode* newIntegerLiteral(int64_t value) {
  dbExprNode* n = newNode(opIntegerLiteral);
  n->ivalue = value;
  return n;
}

dbExprNode* newRealLiteral(double value) {
  dbExprNode* n = newNode(opRealLiteral);
  n->fvalue = value;
  return n;
}

// The node takes ownership of chars; release deletes them with delete[].
dbExprNode* newStringLiteral(char* chars, uint32_t length) {
  dbExprNode* n = newNode(opStringLiteral);
  n->str.chars = chars;
  n->str.length = length;
  return n;
}

dbExprNode* newParameterNode(unsigned code, void* address) {
  dbExprNode* n = newNode(code);
  n->var = address;
  return n;
}

// Each node is first copied byte for byte, so payloads that are not owned operands, such as
// ref.field or var, are shared with the source. hook always points at the slot in the copy where
// the next copied node goes, starting at root.
dbExprNode* copyTree(const dbExprNode* node, std::vector<dbExprNode*>* made) {
  dbExprNode* root = nullptr;
  dbExprNode** hook = &root;
  // Recurse into every operand but the last and loop along the last one, so
  // right-leaning chains are copied without deep recursion.
  while (node != nullptr) {
    dbExprNode* c = dbExprNodeAllocator::allocate();
    std::memcpy(static_cast<void*>(c), node, sizeof *c);
    if (made != nullptr) made->push_back(c);
    *hook = c;
    // A literal owns no operands, so once its text is duplicated, including the NUL counted in
    // length, the walk ends.
    if (node->code == opStringLiteral) {
      c->str.chars = new char[node->str.length];
      std::memcpy(c->str.chars, node->str.chars, node->str.length);
      break;
    }
    unsigned k = dbExprNode::ownedOperands(node->code);
    if (k == 0) break;
    // Every owned operand except the last is copied recursively. For an IN kind (k = 2) that is
    // the value, and the loop then follows the array.
    for (unsigned i = 0; i + 1 < k; i++) c->operand[i] = copyTree(node->operand[i], made);
    hook = &c->operand[k - 1];
    node = node->operand[k - 1];
  }
  return root;
}

void deleteTree(dbExprNode* node) { dbExprNodeAllocator::freeTree(node); }

// The node must be an integer expression. For example, the literal 3 turns into the real literal
// 3.0 in the same node, while a field load is wrapped as opIntToReal(load).
dbExprNode* literalToReal(dbExprNode* node) {
  if (node->code == opIntegerLiteral) {
    node->code = opRealLiteral;
    node->type = exprReal;
    node->fvalue = static_cast<double>(node->ivalue);
    return node;
  }
  return newNode(opIntToReal, node);
}

}  // namespace varnel
