// Recursive-descent compiler from query text to typed expression trees.
//
// Every node made during one compilation is recorded; the parse never frees
// a node itself, so abandoning a compilation at any point (error or an
// exception from an application's error handler) frees exactly what was
// made, and a successful one frees what the final tree does not use (list
// items rewritten into comparisons).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "query/lexer.h"
#include "varnel/class.h"
#include "storage/engine.h"
#include "storage/engine_access.h"
#include "varnel/error.h"
#include "query/expr.h"
#include "varnel/query.h"
#include "platform/assert.h"

namespace varnel {

namespace {

// Leaves the compilation after the error has been reported.
struct CompileAbort {};

// Bound on the nodes of one compilation: a short text can otherwise ask for
// a huge tree (a long left operand of IN is copied for every list element).
constexpr size_t maxNodesPerQuery = size_t(1) << 22;

// EXISTS variables take slots from 0 up. Reaching this count of open scopes is an error, so at
// most three EXISTS clauses can nest, using slots 0, 1 and 2.
constexpr int maxOpenScopes = 4;

bool isIntegerType(const dbExprNode* n) { return n->type == exprInteger; }
bool isRealType(const dbExprNode* n) { return n->type == exprReal; }

bool isRawLoad(const dbExprNode* n) { return n->code == opOwnBytes || n->code == opFieldBytes; }

// Relies on the method types being consecutive from tpMethodLogical to tpMethodReference.
bool isMethodType(int type) { return type >= dbField::tpMethodLogical && type <= dbField::tpMethodReference; }

// Parameters, literals and the other constant kinds: compared values are put
// on the right.
bool isConstantKind(const dbExprNode* n) { return n->code >= opParamLogical && n->code <= opStringLiteral; }

// A clone of a class stands for it: the two share the interned name.
bool sameTable(const dbTableDescriptor* a, const dbTableDescriptor* b) {
  return a == b || (a != nullptr && b != nullptr && a->name == b->name);
}

}  // namespace

// Holds the state of one compilation. begin() resets it, so a single compiler can compile query
// after query, and forThread keeps one compiler per thread context.
struct dbCompiler::Impl {
  // A variable introduced by EXISTS, living in the frame of exists(). outer links to the enclosing
  // binding, slot is the variable's index during evaluation, and referenced records whether the
  // body used the variable.
  struct Binding {
    Binding* outer;
    const char* name;
    bool referenced;
    int slot;
  };

  dbDatabase* db = nullptr;
  dbTableDescriptor* table = nullptr;
  dbQueryLexer lexer;
  // The current token. Each parse routine starts with the first token of its phrase here and
  // leaves the token after the phrase here.
  int lookahead = tokEnd;
  Binding* scopeChain = nullptr;
  int openScopes = 0;
  // Weighted nesting, checked against dbCompiler::maxNestingDepth. Nesting adds recursionWeight
  // for each recursive level, while chain links and path steps add less.
  int depth = 0;
  // Every node tracked during this compilation, in creation order. It is the only record used to
  // free the nodes when the compilation fails, or to prune the unused ones when it succeeds.
  std::vector<dbExprNode*> made;

  // Clauses built so far; given to the query only on success.
  dbOwnedChain<sortKey> keys;
  dbOwnedChain<followField> follow;
  uint8_t startMode = dbCompiledQuery::startAnywhere;
  void* startVariable = nullptr;

  // ---- errors -------------------------------------------------------------

  void report(const char* message, int position) {
    if (db != nullptr) {
      db->reportError(ErrQuerySyntax, message, position);
    } else {
      std::fprintf(stderr, "%s in position %d\n", message, position);
    }
  }

  // With no position given, the error points at the character before the lexer's position. A
  // position before the WHERE keyword is moved to it, and lineAdjustment then shifts the position,
  // unless the result would be negative. The function throws CompileAbort, which compile() catches
  // so that it can abandon the compilation.
  [[noreturn]] void error(const char* message, int position = -1) {
    if (position < 0) {
      position = lexer.pos - 1;
      if (position < 0) position = 0;
    } else if (position < lexer.wherePos) {
      position = lexer.wherePos;
    }
    if (position + lexer.lineAdjustment >= 0) position += lexer.lineAdjustment;
    report(message, position);
    throw CompileAbort{};
  }

  // ---- tokens and nodes -----------------------------------------------------

  void next() {
    // Lexical errors become compile errors at the current position, so they too end in
    // CompileAbort and free what was made.
    try {
      lookahead = lexer.nextToken();
    } catch (const dbLexicalError& e) {
      error(e.message);
    }
  }
  int tokenPos() const { return lexer.tokenStart; }

  // The node is recorded before the bound is checked, so the node that crosses the bound is still
  // freed by abandon().
  dbExprNode* track(dbExprNode* n) {
    made.push_back(n);
    if (made.size() > maxNodesPerQuery) error("Query is too complex");
    return n;
  }
  dbExprNode* node(unsigned code, dbExprNode* a = nullptr, dbExprNode* b = nullptr, dbExprNode* c = nullptr) {
    return track(newNode(code, a, b, c));
  }
  dbExprNode* fieldNode(unsigned code, dbFieldDescriptor* fd, dbExprNode* base) {
    return track(newFieldNode(code, fd, base));
  }
  // An integer literal is turned into a real literal directly instead of being wrapped in an
  // opIntToReal node.
  dbExprNode* toReal(dbExprNode* n) {
    if (n->code == opIntegerLiteral) return literalToReal(n);
    return node(opIntToReal, n);
  }
  // copyTree is given made to record the copies in, so the bound is checked afterwards against the
  // whole count. This catches a large left operand of IN that is copied once for each list item.
  dbExprNode* copy(const dbExprNode* n) {
    dbExprNode* c = copyTree(n, &made);
    if (made.size() > maxNodesPerQuery) error("Query is too complex");
    return c;
  }

  // A level of recursion costs more of the bound than a link of a
  // left-associative chain, which only deepens the tree.
  static constexpr int recursionWeight = 4;

  // depth is raised before the work it guards. If an error is thrown, depth stays raised, and the
  // next begin() resets it.
  void deepen(int weight) {
    depth += weight;
    if (depth > dbCompiler::maxNestingDepth) error("Expression is nested too deeply");
  }

  // Each step of a path stacks two nodes (a dereference or element, then a
  // load) on the tree below it; the evaluator walks them recursively.
  void pathStep() { deepen(2); }

  // A scope guard that adds recursionWeight on entry and removes it on every exit, including an
  // exit by CompileAbort.
  struct Nesting {
    Impl& c;
    explicit Nesting(Impl& compiler) : c(compiler) { c.deepen(recursionWeight); }
    ~Nesting() { c.depth -= recursionWeight; }
  };

  // ---- the compilation ------------------------------------------------------

  void begin(dbTableDescriptor* t, dbQuery& query) {
    table = t;
    scopeChain = nullptr;
    openScopes = 0;
    depth = 0;
    made.clear();
    keys.clear();
    follow.clear();
    startMode = dbCompiledQuery::startAnywhere;
    startVariable = nullptr;
    lexer.start(query.firstElement, query.textOffset);
    lexer.svalue.reset();
  }

  void freeClauses() {
    keys.clear();
    follow.clear();
  }

  // Frees every node of this compilation and the clauses built so far, and drops any string value
  // the lexer still holds.
  void abandon() {
    dbExprNodeAllocator::freeNodes(made);
    made.clear();
    freeClauses();
    lexer.svalue.reset();
  }

  // Frees the nodes made but not used by the tree at `root`.
  void keepOnly(dbExprNode* root) {
    // Collects the nodes reachable from root with an explicit stack, so a deep tree causes no
    // recursion, then frees every made node that was not reached. Sorting live turns each lookup
    // into a binary search. For x IN (1, 2), the opListItem nodes are not reachable from the final
    // OR of equalities and are freed here.
    std::vector<dbExprNode*> live;
    std::vector<dbExprNode*> pending{root};
    while (!pending.empty()) {
      dbExprNode* n = pending.back();
      pending.pop_back();
      live.push_back(n);
      // Only the first ownedOperands(code) operand slots are followed as child nodes.
      for (unsigned i = 0, k = dbExprNode::ownedOperands(n->code); i < k; i++) {
        if (n->operand[i] != nullptr) pending.push_back(n->operand[i]);
      }
    }
    std::sort(live.begin(), live.end());
    std::vector<dbExprNode*> dead;
    for (dbExprNode* n : made) {
      if (!std::binary_search(live.begin(), live.end(), n)) dead.push_back(n);
    }
    if (!dead.empty()) dbExprNodeAllocator::freeNodes(dead);
    // made is cleared so that nothing later frees the nodes the query now owns.
    made.clear();
  }

  // ---- expressions ----------------------------------------------------------

  // disjunction: conjunction [OR disjunction], right-associative (and the
  // same for AND). Parsed as a loop; the pairs are then checked from the
  // right, as the recursive form would check them.
  dbExprNode* disjunction() {
    dbExprNode* first = conjunction();
    return lookahead == tokOr ? orChain(first) : first;
  }

  // The rest of an OR chain, out of line to keep the frames of the
  // recursion small.
  [[gnu::noinline]] dbExprNode* orChain(dbExprNode* first) {
    // Operands are gathered first and then folded from the right, so a OR b OR c becomes a OR (b
    // OR c). A bad pair at index i is reported at starts[i], the start of the operand just after
    // the i-th OR.
    std::vector<dbExprNode*> operands{first};
    std::vector<int> starts;
    while (lookahead == tokOr) {
      next();
      starts.push_back(tokenPos());
      operands.push_back(conjunction());
    }
    dbExprNode* right = operands.back();
    // i runs from size-2 down to 0. The post-decrement test stops after 0 without wrapping the
    // unsigned index.
    for (size_t i = operands.size() - 1; i-- > 0;) {
      dbExprNode* left = operands[i];
      // Booleans give a logical OR and integers a bitwise one. A mix of the two, or any other
      // type, is an error.
      if (left->type == exprBoolean && right->type == exprBoolean) {
        right = node(opOr, left, right);
      } else if (left->type == exprInteger && right->type == exprInteger) {
        right = node(opIntBitOr, left, right);
      } else {
        error("Bad operands for OR operator", starts[i]);
      }
    }
    return right;
  }

  dbExprNode* conjunction() {
    dbExprNode* first = comparison();
    return lookahead == tokAnd ? andChain(first) : first;
  }

  // Works as orChain does, for AND. 1 AND 2 is a bitwise AND with the result 0, while a = 1 AND b
  // = 2 is a logical AND.
  [[gnu::noinline]] dbExprNode* andChain(dbExprNode* first) {
    std::vector<dbExprNode*> operands{first};
    std::vector<int> starts;
    while (lookahead == tokAnd) {
      next();
      starts.push_back(tokenPos());
      operands.push_back(comparison());
    }
    dbExprNode* right = operands.back();
    for (size_t i = operands.size() - 1; i-- > 0;) {
      dbExprNode* left = operands[i];
      if (left->type == exprBoolean && right->type == exprBoolean) {
        right = node(opAnd, left, right);
      } else if (left->type == exprInteger && right->type == exprInteger) {
        right = node(opIntBitAnd, left, right);
      } else {
        error("Bad operands for AND operator", starts[i]);
      }
    }
    return right;
  }

  // Byte count of a raw-binary comparison: from the side that loads a raw
  // field, the left one first.
  uint16_t rawSize(const dbExprNode* left, const dbExprNode* right) {
    const dbExprNode* raw = isRawLoad(left) ? left : isRawLoad(right) ? right : nullptr;
    if (raw == nullptr) error("Operations with raw binary types should include at least one record field");
    return static_cast<uint16_t>(raw->ref.field->recordSize);
  }

  dbExprNode* comparison() {
    int a = tokenPos();
    dbExprNode* left = sum();
    int cop = lookahead;
    bool negate = false;
    // Here NOT may only prefix LIKE, BETWEEN or IN. Their result is wrapped in opNot afterwards.
    if (cop == tokNot) {
      next();
      cop = lookahead;
      if (cop != tokLike && cop != tokBetween && cop != tokIn) error("LIKE, BETWEEN or IN expected");
      negate = true;
    }
    dbExprNode* result;
    switch (cop) {
      case tokEqual:
      case tokNotEqual:
      case tokGreater:
      case tokGreaterEqual:
      case tokLess:
      case tokLessEqual: {
        next();
        int d = tokenPos();
        dbExprNode* right = sum();
        // Relations return directly, because a NOT before them has already been refused.
        return relation(cop, left, right, a, d);
      }
      case tokIs:
        // IS returns directly too. A NOT after IS is handled inside nullTest, not by the negate
        // flag.
        return nullTest(left);
      case tokIn:
        next();
        result = in(left);
        break;
      case tokBetween:
        result = between(left, a);
        break;
      case tokLike:
        result = like(left);
        break;
      default:
        // Any other token ends the comparison, and left is the whole operand, for example a
        // boolean field on its own.
        return left;
    }
    return negate ? node(opNot, result) : result;
  }

  // left IS [NOT] NULL, on the IS.
  dbExprNode* nullTest(dbExprNode* left) {
    dbExprNode* result;
    if (left->type != exprReference) error("IS [NOT] NULL predicate can be applied only to references");
    next();
    if (lookahead == tokNull) {
      result = node(opIsNull, left);
    } else if (lookahead == tokNot) {
      next();
      if (lookahead != tokNull) error("NULL expected");
      result = node(opNot, node(opIsNull, left));
    } else {
      error("[NOT] NULL expected");
    }
    next();
    return result;
  }

  dbExprNode* relation(int cop, dbExprNode* left, dbExprNode* right, int a, int d) {
    // rel is the offset of cop from tokEqual. This assumes the six relation tokens and each family
    // of relation opcodes are in the same order, so that opIntEq + rel is the integer form of cop.
    unsigned rel = static_cast<unsigned>(cop - tokEqual);
    bool equality = cop == tokEqual || cop == tokNotEqual;
    unsigned code;
    uint16_t extra = 0;
    // A real on either side makes the comparison real, and an integer side is converted: in 1 <
    // 2.5, the 1 becomes 1.0.
    if (isRealType(left) || isRealType(right)) {
      if (isIntegerType(left)) {
        left = toReal(left);
      } else if (!isRealType(left)) {
        error("operands of relation operator should be of intger, real or string type", a);
      }
      if (isIntegerType(right)) {
        right = toReal(right);
      } else if (!isRealType(right)) {
        error("operands of relation operator should be of intger, real or string type", d);
      }
      code = opRealEq + rel;
    } else if (isIntegerType(left) && isIntegerType(right)) {
      code = opIntEq + rel;
    } else if (left->type == exprString && right->type == exprString) {
      code = opStrEq + rel;
    } else if (left->type == exprReference && right->type == exprReference) {
      if (!equality) error("References can be checked only for equality");
      code = opRefEq + rel;
    } else if (left->type == exprBoolean && right->type == exprBoolean) {
      if (!equality) error("Boolean variables can be checked only for equality");
      code = opLogicalEq + rel;
    } else if (left->type == exprBytes && right->type == exprBytes) {
      extra = rawSize(left, right);
      code = opBytesEq + rel;
    } else {
      error("operands of relation operator should be of integer, real or string type");
    }
    dbExprNode* n = node(code, left, right);
    n->extra = extra;
    // A constant on the left is swapped to the right, and the code is replaced by its counterpart
    // from commutativeOperator. For example, 5 < x is stored with x as its first operand.
    if (isConstantKind(left)) {
      n->operand[0] = right;
      n->operand[1] = left;
      n->code = dbExprNode::commutativeOperator[code];
    }
    return n;
  }

  // Equality of the IN operand with one list element, or none when the
  // types do not pair.
  dbExprNode* listEquality(dbExprNode* left, dbExprNode* item) {
    // Pairs types as relation() does, but for equality only. Mixed integer and real operands
    // compare as reals.
    if (isIntegerType(left) && isIntegerType(item)) return node(opIntEq, left, item);
    if (isIntegerType(left) && isRealType(item)) return node(opRealEq, toReal(left), item);
    if (isRealType(left) && isIntegerType(item)) return node(opRealEq, left, toReal(item));
    if (isRealType(left) && isRealType(item)) return node(opRealEq, left, item);
    if (left->type == exprString && item->type == exprString) return node(opStrEq, left, item);
    if (left->type == exprReference && item->type == exprReference) return node(opRefEq, left, item);
    if (left->type == exprBoolean && item->type == exprBoolean) return node(opLogicalEq, left, item);
    if (left->type == exprBytes && item->type == exprBytes) {
      uint16_t size = rawSize(left, item);
      dbExprNode* n = node(opBytesEq, left, item);
      n->extra = size;
      return n;
    }
    return nullptr;
  }

  // The right side decides the form: a string gives opInString, an array gives a membership test,
  // and a parenthesised list gives one equality per item.
  dbExprNode* in(dbExprNode* left) {
    dbExprNode* right = sum();
    if (right->type == exprString) {
      if (left->type != exprString) error("Left operand of IN expression hasn't string type");
      return node(opInString, left, right);
    }
    if (right->type == exprArray) return inArray(left, right);
    if (right->type == exprList) return inList(left, right);
    error("List of expressions or array expected");
  }

  // left IN an array: the array's element type must be the left's.
  dbExprNode* inArray(dbExprNode* left, dbExprNode* right) {
    // An array that is not loaded from a field is taken to hold references. An array field with no
    // element descriptor counts as tpAbsent and matches no left type.
    int elementType = dbField::tpReference;
    if (right->code == opOwnArray || right->code == opFieldArray) {
      const dbFieldDescriptor* element = right->ref.field->components;
      elementType = element != nullptr ? element->type : dbField::tpAbsent;
    }
    bool matches;
    switch (left->type) {
      case exprBoolean:
        matches = elementType == dbField::tpLogical;
        break;
      case exprInteger:
        matches = elementType >= dbField::tpInteger1 && elementType <= dbField::tpInteger8;
        break;
      case exprReal:
        matches = elementType == dbField::tpFloat4 || elementType == dbField::tpReal8;
        break;
      case exprString:
        matches = elementType == dbField::tpString;
        break;
      case exprReference:
        matches = elementType == dbField::tpReference;
        break;
      default:
        matches = false;
    }
    if (!matches) error("Type of selective expression of IN operator doesn't match type of the array");
    // The opcode is chosen by offset from opInArrayLogical, indexed by the element's field type.
    return node(opInArrayLogical + static_cast<unsigned>(elementType), left, right);
  }

  // left IN (a, b, ...): equality with each item, ORed in written order.
  dbExprNode* inList(dbExprNode* left, dbExprNode* right) {
    std::vector<dbExprNode*> items;
    // parenthesised() makes each item the second operand of a node whose first operand is the list
    // before it. Walking operand[0] therefore yields the items last first, and the reverse
    // restores written order.
    for (dbExprNode* item = right; item != nullptr; item = item->operand[0]) items.push_back(item->operand[1]);
    std::reverse(items.begin(), items.end());
    std::vector<dbExprNode*> tests;
    tests.reserve(items.size());
    for (size_t k = 0; k < items.size(); k++) {
      // The first test uses left itself and the others use copies, so each node has a single
      // parent. x IN (1, 2, 3) makes two copies of x.
      dbExprNode* value = k == 0 ? left : copy(left);
      dbExprNode* test = listEquality(value, items[k]);
      if (test == nullptr) {
        char message[96];
        std::snprintf(message, sizeof message, "Expression %d in right part of IN operator have incompatible type",
                      static_cast<int>(k + 1));
        error(message);
      }
      tests.push_back(test);
    }
    // In written order, as an OR chain that leans right like any other.
    dbExprNode* result = tests.back();
    // For the tests t1, t2 and t3, this builds t1 OR (t2 OR t3).
    for (size_t k = tests.size() - 1; k-- > 0;) result = node(opOr, tests[k], result);
    return result;
  }

  // Parses value BETWEEN low AND high, entered on BETWEEN. low is parsed by sum(), so the AND
  // between the bounds is not taken as a conjunction. If any of the three is real, the integer
  // ones are converted, and an error points at the start of the first operand of the wrong type.
  dbExprNode* between(dbExprNode* value, int a) {
    next();
    int lowPos = tokenPos();
    dbExprNode* low = sum();
    if (lookahead != tokAnd) error("AND expected");
    next();
    int highPos = tokenPos();
    dbExprNode* high = sum();
    dbExprNode* ops[3] = {value, low, high};
    const int starts[3] = {a, lowPos, highPos};
    if (isRealType(value) || isRealType(low) || isRealType(high)) {
      for (int i = 0; i < 3; i++) {
        if (isIntegerType(ops[i])) {
          ops[i] = toReal(ops[i]);
        } else if (!isRealType(ops[i])) {
          error("operand of BETWEEN operator should be of integer, real or string type", starts[i]);
        }
      }
      return node(opRealBetween, ops[0], ops[1], ops[2]);
    }
    if (isIntegerType(value) && isIntegerType(low) && isIntegerType(high)) {
      return node(opIntBetween, value, low, high);
    }
    if (value->type == exprString && low->type == exprString && high->type == exprString) {
      return node(opStrBetween, value, low, high);
    }
    if (value->type == exprBytes && low->type == exprBytes && high->type == exprBytes) {
      // For raw bytes, only the tested value may supply the byte count, from its field's record
      // size.
      if (!isRawLoad(value)) error("Operations with raw binary types should include at least one record field");
      dbExprNode* n = node(opBytesBetween, value, low, high);
      n->extra = static_cast<uint16_t>(value->ref.field->recordSize);
      return n;
    }
    error("operands of BETWEEN operator should be of integer, real or string type");
  }

  // LIKE takes an optional ESCAPE, which must be a string literal and becomes the third operand.
  dbExprNode* like(dbExprNode* value) {
    next();
    dbExprNode* pattern = sum();
    if (value->type != exprString || pattern->type != exprString) {
      error("operands of LIKE operator should be of string type");
    }
    if (lookahead != tokEscape) return node(opLike, value, pattern);
    next();
    if (lookahead != tokStringLiteral) error("String literal espected after ESCAPE");
    dbExprNode* escape = stringLiteral();
    next();
    return node(opLikeEscape, value, pattern, escape);
  }

  // Arithmetic typing shared by + - * /.
  dbExprNode* arithmetic(int cop, dbExprNode* left, dbExprNode* right, int a, int b) {
    // Types operands as relation() does, except that + on two strings gives opConcat. a is the
    // start of the whole chain and b the start of the right operand, and errors are reported
    // there.
    bool additive = cop == tokPlus || cop == tokMinus;
    if (isRealType(left) || isRealType(right)) {
      if (isIntegerType(left)) {
        left = toReal(left);
      } else if (!isRealType(left)) {
        error("operands of arithmetic operators should be of integer or real type", a);
      }
      if (isIntegerType(right)) {
        right = toReal(right);
      } else if (!isRealType(right)) {
        error("operands of arithmetic operator should be of integer or real type", b);
      }
      unsigned code = cop == tokPlus ? opRealAdd : cop == tokMinus ? opRealSub : cop == tokTimes ? opRealMul : opRealDiv;
      return node(code, left, right);
    }
    if (isIntegerType(left) && isIntegerType(right)) {
      unsigned code = cop == tokPlus ? opIntAdd : cop == tokMinus ? opIntSub : cop == tokTimes ? opIntMul : opIntDiv;
      return node(code, left, right);
    }
    if (additive && left->type == exprString && right->type == exprString) {
      if (cop == tokMinus) error("Operation - is not defined for strings");
      return node(opConcat, left, right);
    }
    error("operands of arithmentic operator should be of integer or real type", b);
  }

  // Left-associative chains make trees that lean left: each link counts
  // towards the nesting bound like a recursion would.
  dbExprNode* sum() {
    // a stays at the start of the whole chain. depth is restored after the loop, so a + b + c
    // raises it by 2 while c is parsed and then drops back.
    int a = tokenPos();
    dbExprNode* left = product();
    int saved = depth;
    while (lookahead == tokPlus || lookahead == tokMinus) {
      int cop = lookahead;
      deepen(1);
      next();
      int b = tokenPos();
      dbExprNode* right = product();
      left = arithmetic(cop, left, right, a, b);
    }
    depth = saved;
    return left;
  }

  dbExprNode* product() {
    int a = tokenPos();
    dbExprNode* left = power();
    int saved = depth;
    while (lookahead == tokTimes || lookahead == tokDivide) {
      int cop = lookahead;
      deepen(1);
      next();
      int b = tokenPos();
      dbExprNode* right = power();
      left = arithmetic(cop, left, right, a, b);
    }
    depth = saved;
    return left;
  }

  // Right-associative through recursion, so 2^3^2 is 2^(3^2). Two integers give opIntPower, a real
  // base with an integer exponent gives opRealPowerInt, and an integer base with a real exponent
  // is converted.
  dbExprNode* power() {
    int a = tokenPos();
    dbExprNode* left = term();
    if (lookahead != tokPower) return left;
    Nesting nesting(*this);
    next();
    int b = tokenPos();
    dbExprNode* right = power();
    if (isIntegerType(left) && isIntegerType(right)) return node(opIntPower, left, right);
    if (isRealType(left) || isRealType(right)) {
      if (isIntegerType(left)) {
        left = toReal(left);
      } else if (!isRealType(left)) {
        error("operands of arithmetic operators should be of integer or real type", a);
      }
      if (isIntegerType(right)) return node(opRealPowerInt, left, right);
      if (!isRealType(right)) error("operands of arithmetic operator should be of integer or real type", b);
      return node(opRealPower, left, right);
    }
    error("operands of arithmentic operator should be of integer or real type", b);
  }

  // The node takes over the lexer's buffer through release(). A buffer not taken is reset by
  // begin() or abandon().
  dbExprNode* stringLiteral() {
    dbExprNode* n = track(newStringLiteral(nullptr, 0));
    n->str.chars = lexer.svalue.release();
    n->str.length = lexer.slength;
    return n;
  }

  // The load of field `fd` from `base` (the current record when none).
  dbExprNode* load(dbFieldDescriptor* fd, dbExprNode* base) {
    // A structure has no value of its own. The base is returned, and path() requires a component
    // to follow.
    if (fd->type == dbField::tpComposite) return base;
    if (fd->type == dbField::tpBytes) return fieldNode(base ? opFieldBytes : opOwnBytes, fd, base);
    if (isMethodType(fd->type)) {
      // For a method field, the opcode is chosen by the field's host type, offset from the logical
      // call opcode.
      unsigned r = static_cast<unsigned>(fd->hostType);
      return fieldNode((base ? opCallLogical : opOwnCallLogical) + r, fd, base);
    }
    // The remaining types map to load opcodes by offset from tpLogical, and anything outside
    // tpLogical..tpArray is refused. Without a base, an opOwn opcode reads the current record.
    if (fd->type < dbField::tpLogical || fd->type > dbField::tpArray) error("Field not found");
    return fieldNode((base ? opFieldLogical : opOwnLogical) + static_cast<unsigned>(fd->type), fd, base);
  }

  // path: { "[" disjunction "]" | "." name }, on the current token. `tbl`
  // resolves names after "." until a field has been found.
  dbExprNode* path(dbExprNode* expr, dbFieldDescriptor* fd, dbTableDescriptor* tbl) {
    // depth is restored at the end. Each step raises it by 2 only while the rest of this path,
    // including index expressions, is parsed.
    const int saved = depth;
    while (true) {
      if (lookahead == tokLeftBracket) {
        if (!indexStep(expr, fd)) break;
      } else if (lookahead == tokDot) {
        memberStep(expr, fd, tbl);
      } else {
        break;
      }
    }
    // A structure is only a step on the way to one of its components.
    if (fd != nullptr && fd->type == dbField::tpComposite) error("'.' expected");
    depth = saved;
    return expr;
  }

  // "[" disjunction "]" after expr (of field fd, if any); false after a
  // character of a text, which ends the path.
  bool indexStep(dbExprNode*& expr, dbFieldDescriptor*& fd) {
    pathStep();
    // Indexing a text yields one character through opStringChar and ends the path: no further [ or
    // . step is taken after it.
    if (expr == nullptr || (expr->type != exprArray && expr->type != exprString)) {
      error("Index can be applied only to arrays");
    }
    next();
    dbExprNode* index = disjunction();
    if (lookahead != tokRightBracket) error("']' expected");
    // An EXISTS variable (exprIndexVar) is accepted as an index.
    if (index->type != exprInteger && index->type != exprIndexVar) error("Index should have integer type");
    next();
    if (expr->type == exprString) {
      expr = node(opStringChar, expr, index);
      fd = nullptr;
      return false;
    }
    dbFieldDescriptor* element = fd != nullptr ? fd->components : nullptr;
    expr = node(opArrayElement, expr, index);
    // extra holds the element size. An array with no element descriptor is taken as 4-byte
    // elements loaded as references through opFieldReference.
    expr->extra = static_cast<uint16_t>(element != nullptr ? element->recordSize : 4);
    fd = element;
    expr = fd != nullptr ? load(fd, expr) : fieldNode(opFieldReference, nullptr, expr);
    return true;
  }

  // "." name after expr: a component of a structure, or a field of the
  // record a reference leads to (of table tbl while no field is known).
  void memberStep(dbExprNode*& expr, dbFieldDescriptor*& fd, dbTableDescriptor* tbl) {
    pathStep();
    // afterDot is where the error points when no name follows the dot.
    int afterDot = lexer.pos;
    next();
    if (lookahead != tokName) error("identifier expected", afterDot);
    int namePos = tokenPos();
    if (fd != nullptr && fd->type == dbField::tpComposite) {
      dbFieldDescriptor* component = fd->findComponent(lexer.name);
      if (component == nullptr) error("Field not found");
      fd = component;
    } else {
      dbAssert(expr != NULL);
      if (expr->type != exprReference) error("Left operand of '.' should be structure or reference", namePos);
      // The target table comes from the field's refTable. A reference not loaded from a field,
      // such as FIRST, LAST, CURRENT or a reference parameter, uses tbl instead.
      dbTableDescriptor* target = fd != nullptr ? fd->refTable : tbl;
      dbFieldDescriptor* field = target != nullptr ? target->findField(lexer.name) : nullptr;
      if (field == nullptr) error("Field not found");
      expr = node(opDeref, expr);
      fd = field;
    }
    next();
    expr = load(fd, expr);
  }

  dbExprNode* term() {
    Nesting nesting(*this);
    // WHERE may precede a term. The position after the first WHERE is kept in wherePos, and
    // error() never reports a position before it.
    if (lookahead == tokWhere) {
      if (lexer.wherePos == 0) lexer.wherePos = lexer.pos;
      next();
    }
    int start = tokenPos();
    switch (lookahead) {
      case tokStart:
      case tokOrder:
      case tokEnd:
        // START, ORDER or the end of the text where an operand should be means an empty condition.
        // opNone is accepted by compile() in place of a boolean.
        return node(opNone);
      case tokName:
        return named(start);
      case tokLeftParen:
        return parenthesised();
      case tokIntegerLiteral: {
        dbExprNode* n = track(newIntegerLiteral(lexer.ivalue));
        next();
        return n;
      }
      case tokRealLiteral: {
        dbExprNode* n = track(newRealLiteral(lexer.fvalue));
        next();
        return n;
      }
      case tokStringLiteral: {
        dbExprNode* n = stringLiteral();
        next();
        // A string literal may be followed by a path, for example an index such as 'abc'[0].
        return path(n, nullptr, nullptr);
      }
      case tokMinus:
        return negated();
      case tokPlus:
        // error() does not return, so no break follows.
        error("Using of unary plus operator has no sence");
      case tokNot:
        return complemented();
      case tokNull:
        next();
        return node(opNull);
      case tokTrue:
        next();
        return node(opTrue);
      case tokFalse:
        next();
        return node(opFalse);
      case tokExists:
        return exists();
      case tokLength:
      case tokLower:
      case tokUpper:
      case tokAbs:
      case tokIntegerFn:
      case tokRealFn:
      case tokStringFn:
        return function(lookahead);
      case tokFirst:
      case tokLast:
      case tokCurrent: {
        unsigned code = lookahead == tokFirst ? opFirst : lookahead == tokLast ? opLast : opCurrent;
        dbExprNode* n = node(code);
        next();
        return path(n, nullptr, table);
      }
      case tokParameter: {
        // Parameter kind k maps to opParamLogical + k - 1. The class of a reference parameter lets
        // '.' steps reach that class's fields.
        dbExprNode* n = track(newParameterNode(opParamLogical - 1 + lexer.paramKind, lexer.paramAddress));
        dbTableDescriptor* refClass = lexer.paramRefClass;
        next();
        return path(n, nullptr, refClass);
      }
      default:
        error("operand expected");
    }
  }

  // A variable of an enclosing EXISTS, or a field of the table and the path
  // after it; `start` is where the name began.
  dbExprNode* named(int start) {
    // EXISTS variables shadow fields, the innermost first. A variable takes no path after it.
    for (Binding* b = scopeChain; b != nullptr; b = b->outer) {
      if (b->name == lexer.name) {
        b->referenced = true;
        dbExprNode* var = node(opIndexVar);
        var->extra = static_cast<uint16_t>(b->slot);
        next();
        return var;
      }
    }
    // The field is loaded and its path follows. Names after '.' are looked up in the field's
    // structure or in the table it references.
    dbFieldDescriptor* fd = table->findField(lexer.name);
    if (fd == nullptr) error("Field not found", start);
    next();
    return path(load(fd, nullptr), fd, table);
  }

  // "(" disjunction ")", or a parenthesised list of them for IN.
  dbExprNode* parenthesised() {
    // (a, b, c) builds ListItem(ListItem(ListItem(null, a), b), c), the nested form that inList()
    // unwinds. A single item is returned as itself, so (x) is plain grouping.
    next();
    dbExprNode* expr = disjunction();
    if (lookahead == tokComma) {
      dbExprNode* list = nullptr;
      while (lookahead == tokComma) {
        list = node(opListItem, list, expr);
        next();
        expr = disjunction();
      }
      expr = node(opListItem, list, expr);
    }
    if (lookahead != tokRightParen) error("')' expected");
    next();
    return expr;
  }

  // "-" term: a literal is negated in place.
  dbExprNode* negated() {
    next();
    int operandPos = tokenPos();
    dbExprNode* operand = term();
    if (operand->code == opIntegerLiteral) {
      // Negating through uint64_t wraps instead of overflowing signed arithmetic, so INT64_MIN
      // stays INT64_MIN.
      operand->ivalue = static_cast<int64_t>(0 - static_cast<uint64_t>(operand->ivalue));
      return operand;
    }
    if (operand->code == opRealLiteral) {
      operand->fvalue = -operand->fvalue;
      return operand;
    }
    if (isIntegerType(operand)) return node(opIntNegate, operand);
    if (isRealType(operand)) return node(opRealNegate, operand);
    error("Unary minus can be applied only to integer or real expressions", operandPos);
  }

  // NOT comparison: bitwise on integers, logical on booleans.
  dbExprNode* complemented() {
    next();
    int operandPos = tokenPos();
    // NOT takes a whole comparison, so NOT a = b means NOT (a = b). An integer literal is
    // complemented in place: NOT 5 gives -6.
    dbExprNode* operand = comparison();
    if (operand->code == opIntegerLiteral) {
      operand->ivalue = ~operand->ivalue;
      return operand;
    }
    if (isIntegerType(operand)) return node(opIntBitNot, operand);
    if (operand->type == exprBoolean) return node(opNot, operand);
    error("NOT operator can be applied only to integer or boolean expressions", operandPos);
  }

  dbExprNode* exists() {
    next();
    if (lookahead != tokName) error("Free variable name expected");
    // The binding lives in this frame and is unlinked before the function returns. Its slot is the
    // number of scopes already open around it.
    Binding var{scopeChain, lexer.name, false, openScopes};
    scopeChain = &var;
    if (++openScopes == maxOpenScopes) error("Too many nested EXISTS clauses\n");
    int afterName = lexer.pos;
    next();
    if (lookahead != tokColon) error("':' expected", afterName);
    next();
    dbExprNode* body = term();
    if (body->type != exprBoolean) error("Expresion in EXISTS clause should be of boolean type");
    openScopes--;
    // A body that never uses its variable is returned unchanged, without an opExists node. After
    // the decrement, openScopes equals var.slot, and that value goes into extra.
    if (var.referenced) {
      body = node(opExists, body);
      body->extra = static_cast<uint16_t>(openScopes);
    }
    if (scopeChain != &var) assertionFailed("bindings == &var", __FILE__, __LINE__);
    scopeChain = var.outer;
    return body;
  }

  dbExprNode* function(int fn) {
    next();
    int argPos = tokenPos();
    // The argument is a single term, so LENGTH a + 1 is (LENGTH a) + 1. The result may be followed
    // by a path, such as an index into STRING(x).
    dbExprNode* arg = term();
    dbExprNode* result;
    switch (fn) {
      case tokLength:
        if (arg->type == exprArray) {
          result = node(opArrayLength, arg);
        } else if (arg->type == exprString) {
          result = node(opStringLength, arg);
        } else {
          error("LENGTH function is defined only for arrays and strings", argPos);
        }
        break;
      case tokLower:
        if (arg->type != exprString) error("LOWER function can be applied only to string argument", argPos);
        result = node(opLower, arg);
        break;
      case tokUpper:
        if (arg->type != exprString) error("UPPER function can be applied only to string argument", argPos);
        result = node(opUpper, arg);
        break;
      case tokAbs:
        if (isIntegerType(arg)) {
          result = node(opIntAbs, arg);
        } else if (isRealType(arg)) {
          result = node(opRealAbs, arg);
        } else {
          error("ABS function can be applied only to integer or real expression", argPos);
        }
        break;
      case tokIntegerFn:
        if (!isRealType(arg)) error("INTEGER function can be applied only to expression of real type", argPos);
        result = node(opRealToInt, arg);
        break;
      case tokRealFn:
        if (!isIntegerType(arg)) error("REAL function can be applied only to expression of integer type", argPos);
        result = node(opIntToReal, arg);
        break;
      // Only tokStringFn reaches the default branch, from the cases term() dispatches here.
      default:
        if (isIntegerType(arg)) {
          result = node(opIntToStr, arg);
        } else if (isRealType(arg)) {
          result = node(opRealToStr, arg);
        } else {
          error("STRING function can be applied only to integer or real expression", argPos);
        }
        break;
    }
    return path(result, nullptr, nullptr);
  }

  // ---- clauses --------------------------------------------------------------

  // A top-level field followed by ". component" steps while it is a
  // structure; the token after it is current on return.
  dbFieldDescriptor* fieldPathOf(const char* componentMessage) {
    // Steps only into structures. References are not followed here, so sort and follow keys stay
    // within the table's own records.
    dbFieldDescriptor* fd = table->findField(lexer.name);
    if (fd == nullptr) error("Field not found");
    next();
    while (fd->type == dbField::tpComposite) {
      if (lookahead != tokDot) error("'.' expected");
      next();
      if (lookahead != tokName) error(componentMessage);
      fd = fd->findComponent(lexer.name);
      if (fd == nullptr) error("Field not found");
      next();
    }
    return fd;
  }

  void startFrom() {
    if (lookahead != tokStart) return;
    next();
    if (lookahead != tokFrom) error("FROM expected after START");
    next();
    // startPoint() leaves its token current, so next() moves past it before FOLLOW is looked for.
    startPoint();
    next();
    if (lookahead != tokFollow) return;
    next();
    if (lookahead != tokBy) error("BY expected after FOLLOW");
    followFields();
  }

  // FIRST, LAST or a reference (or array of references) parameter.
  void startPoint() {
    switch (lookahead) {
      case tokFirst:
        startMode = dbCompiledQuery::startAtFirst;
        break;
      case tokLast:
        startMode = dbCompiledQuery::startAtLast;
        break;
      case tokParameter:
        switch (lexer.paramKind) {
          case dbQueryElement::paramReference:
            // A reference parameter of another class is refused. A clone of the class counts as
            // the same class.
            if (!sameTable(lexer.paramRefClass, table)) error("Incompatiable type of reference variable");
            startMode = dbCompiledQuery::startAtReference;
            break;
          case dbQueryElement::paramReferenceArray:
          case dbQueryElement::paramReferenceArrayPointer:
            if (!sameTable(lexer.paramRefClass, table)) error("Incompatiable type of array of reference variable");
            startMode = lexer.paramKind == dbQueryElement::paramReferenceArray
                            ? dbCompiledQuery::startAtReferenceArray
                            : dbCompiledQuery::startAtReferenceArrayPointer;
            break;
          default:
            error("Reference or array of reference variable expected");
        }
        // The parameter's address is kept so that the start point is read when the query runs.
        startVariable = lexer.paramAddress;
        break;
      default:
        error("FIRST, LAST or reference varaible expected");
    }
  }

  // The fields after FOLLOW BY: references (or arrays of them) into the table.
  void followFields() {
    // Each pass consumes the BY or the comma before its name. pushFront stores the fields in the
    // reverse of written order.
    do {
      next();
      if (lookahead != tokName) error("Field name expected");
      dbFieldDescriptor* fd = fieldPathOf("Field name expected");
      bool compatible =
          (fd->type == dbField::tpReference && sameTable(fd->refTable, table)) ||
          (fd->type == dbField::tpArray && fd->components != nullptr &&
           fd->components->type == dbField::tpReference && sameTable(fd->components->refTable, table));
      if (!compatible) error("Follow field should be of compatibale reference or array of reference type");
      follow.pushFront(new followField{nullptr, fd});
    } while (lookahead == tokComma);
  }

  // Without ORDER, the text must end here. Keys are kept in written order by pushBack. Parentheses
  // and LENGTH around the names are only markers: they are counted so that they balance by the
  // end.
  void orderBy() {
    if (lookahead != tokOrder) {
      if (lookahead == tokEnd) return;
      error("ORDER BY expected");
    }
    next();
    if (lookahead != tokBy) error("BY expected after ORDER");
    int parentheses = 0;
    bool lengthMarker = false;  // once met, it holds for the rest of the clause
    while (true) {
      skipToKeyName(parentheses, lengthMarker);
      dbFieldDescriptor* fd = fieldPathOf("field name expected");
      checkSortKey(fd, lengthMarker);
      // The key is queued before DESC is read and then flipped in place. From here keys owns it,
      // so a later error still frees it.
      sortKey* key = new sortKey{nullptr, fd, true};
      keys.pushBack(key);
      closeParentheses(parentheses);
      if (lookahead == tokDesc) {
        key->ascending = false;
        next();
      } else if (lookahead == tokAsc) {
        next();
      }
      // Closing parentheses are accepted both before and after ASC or DESC, so (a DESC) and (a)
      // DESC both balance.
      closeParentheses(parentheses);
      if (lookahead == tokEnd) {
        if (parentheses != 0) error("Unbalanced parentheses");
        return;
      }
      // At a comma the loop repeats, and skipToKeyName's first next() consumes the comma.
      if (lookahead != tokComma) error("',' expected");
    }
  }

  // Moves to the next key's name, counting parentheses and noting LENGTH.
  void skipToKeyName(int& parentheses, bool& lengthMarker) {
    // Everything up to the key's name is skipped but parentheses and
    // LENGTH; the end of the text ends the skipping with an error.
    do {
      // The first next() consumes the BY or the comma that precedes the key.
      next();
      switch (lookahead) {
        case tokLeftParen:
          parentheses++;
          break;
        case tokRightParen:
          if (--parentheses < 0) error("Unbalanced parentheses ");
          break;
        case tokLength:
          lengthMarker = true;
          break;
        case tokEnd:
          // error() does not return, so tokEnd does not fall into the default branch.
          error("Field name expected");
        default:
          break;
      }
    } while (lookahead != tokName);
  }

  // A key must be scalar, a text or raw bytes, or an array under LENGTH.
  void checkSortKey(const dbFieldDescriptor* fd, bool lengthMarker) {
    // tpLogical through tpReference count as scalars, and LENGTH on them is refused. An array is
    // accepted only when LENGTH was met.
    if (fd->type >= dbField::tpLogical && fd->type <= dbField::tpReference) {
      if (lengthMarker) error("Length in ORDER BY part can be applied only to arrays");
    } else if (fd->type == dbField::tpBytes) {
      // compared bytewise
    } else if (!(fd->type == dbField::tpArray && lengthMarker)) {
      error("Sort key should be of scalar or string type");
    }
  }

  void closeParentheses(int& parentheses) {
    while (lookahead == tokRightParen) {
      if (--parentheses < 0) error("Unbalanced parentheses");
      next();
    }
  }
};

// Keywords are registered before any compilation can read a token.
dbCompiler::dbCompiler(dbDatabase* database) : db(database), impl(new Impl) {
  dbQueryLexer::registerKeywords();
  impl->db = database;
}

dbCompiler::~dbCompiler() = default;

// Any earlier compiled form is discarded first, so a failed compilation leaves the query
// uncompiled. Any exception other than CompileAbort, such as one from an error handler called by
// reportError, also frees what was made before it propagates.
bool dbCompiler::compile(dbTableDescriptor* table, dbQuery& query) {
  query.discardCompiled();
  Impl& c = *impl;
  c.begin(table, query);
  try {
    c.next();
    dbExprNode* root = c.disjunction();
    // opNone, an empty condition, is accepted alongside booleans. The type is checked before START
    // and ORDER are parsed.
    if (root->type != exprBoolean && root->type != exprNone) {
      c.report("Conditional expression should have boolean type\n", 0);
      c.abandon();
      return false;
    }
    c.startFrom();
    c.orderBy();
    // Pruning runs only after the whole text has parsed. Until then, made still lists every node,
    // so an error in the clauses frees them all.
    c.keepOnly(root);
    query.condition = root;
    query.queryTable = table;
    query.sortKeys = std::move(c.keys);
    query.followFields = std::move(c.follow);
    query.startMode = c.startMode;
    query.startVariable = c.startVariable;
    return true;
  } catch (const CompileAbort&) {
    c.abandon();
    return false;
  } catch (...) {
    c.abandon();
    throw;
  }
}

// Runs under the query's own mutex. A query already compiled for this table is reused; otherwise
// compiling is set for the duration, and the guard clears it again even if compile throws.
bool dbCompiler::ensureCompiled(dbTableDescriptor* table, dbQuery& query) {
  std::lock_guard<std::mutex> guard(query.guard);
  if (query.condition != nullptr && query.queryTable == table) return true;
  struct Compiling {
    dbQuery& q;
    explicit Compiling(dbQuery& query) : q(query) { q.compiling = true; }
    ~Compiling() { q.compiling = false; }
  } compiling(query);
  return compile(table, query);
}

namespace {

// The thread context keeps the compiler as state it owns.
struct ThreadCompiler : dbThreadState {
  explicit ThreadCompiler(dbDatabase* db) : compiler(db) {}
  dbCompiler compiler;
};

}  // namespace

// Creates the thread's compiler on first use and keeps it in the database's thread context, so
// each thread parses with its own Impl. Calling without a thread context is an assertion failure.
dbCompiler& dbCompiler::forThread(dbDatabase& database) {
  dbDatabaseThreadContext* ctx = engineOf(database).threadContext();
  if (ctx == nullptr) assertionFailed("ctx != NULL", __FILE__, __LINE__);
  if (ctx->compilerState == nullptr) ctx->compilerState = std::make_unique<ThreadCompiler>(&database);
  return static_cast<ThreadCompiler&>(*ctx->compilerState).compiler;
}

// Destroys the thread's compiler. A null context is ignored.
void dbCompiler::releaseThreadState(dbDatabaseThreadContext* ctx) {
  if (ctx != nullptr) ctx->compilerState.reset();
}

}  // namespace varnel
