/*
 * Turns a compiled condition tree into a tree of typed nodes: integer, real and boolean nodes,
 * each with a virtual eval that takes only the record's start address. FastBuilder walks the
 * dbExprNode tree recursively and returns null for any node kind or case it does not cover. That
 * null travels up to prepare, which then discards everything built, and dbRowTester falls back to
 * the general evaluator. Literals and parameters become constants while the tree is built. Every
 * node is owned by dbFastCondition::owned, and nodes refer to each other by raw pointers that stay
 * valid while that vector is kept.
 */
#include "execution/fast_condition.h"

#include <cmath>
#include <cstring>

#include "execution/cursor_access.h"
#include "schema/stored_scalars.h"
#include "varnel/class.h"

namespace varnel {

namespace fast {

// The common base exists only for the virtual destructor, so that owned's unique_ptr<Node> entries
// destroy each derived node properly.
struct Node {
  virtual ~Node() = default;
};
// The three typed bases return plain values, so a caller that knows its operand kind needs no
// result union and no evaluation context.
struct IntNode : Node {
  virtual int64_t eval(const char* record) const = 0;
};
struct RealNode : Node {
  virtual double eval(const char* record) const = 0;
};
struct BoolNode : Node {
  virtual bool eval(const char* record) const = 0;
};

// The evaluator's integer arithmetic wraps.
inline int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

// Relations in the compiler's order: =, <>, >, >=, <, <=.
template <unsigned R, class T>
bool holds(T x, T y) {
  // R is the relation's position in the six-code order, which boolean() gets as code minus opIntEq
  // or opRealEq; for example R 3 tests x >= y.
  if constexpr (R == 0) return x == y;
  if constexpr (R == 1) return x != y;
  if constexpr (R == 2) return x > y;
  if constexpr (R == 3) return x >= y;
  if constexpr (R == 4) return x < y;
  return x <= y;
}

template <class T>
struct IntField final : IntNode {
  uint32_t offset;
  explicit IntField(uint32_t o) : offset(o) {}
  // The stored value of width T is widened to int64_t, with sign extension for the signed types
  // used here.
  int64_t eval(const char* r) const override { return loadStored<T>(r + offset); }
};
struct IntConst final : IntNode {
  int64_t value;
  explicit IntConst(int64_t v) : value(v) {}
  int64_t eval(const char*) const override { return value; }
};
template <unsigned Code>
struct IntBinary final : IntNode {
  const IntNode* a;
  const IntNode* b;
  IntBinary(const IntNode* x, const IntNode* y) : a(x), b(y) {}
  int64_t eval(const char* r) const override {
    // The arithmetic is done on uint64_t so that overflow wraps instead of being undefined; for
    // example INT64_MAX + 1 gives INT64_MIN, as in the general evaluator.
    uint64_t x = static_cast<uint64_t>(a->eval(r));
    uint64_t y = static_cast<uint64_t>(b->eval(r));
    if constexpr (Code == opIntAdd) return wrap(x + y);
    if constexpr (Code == opIntSub) return wrap(x - y);
    if constexpr (Code == opIntMul) return wrap(x * y);
    if constexpr (Code == opIntBitAnd) return wrap(x & y);
    // The builder instantiates this template only for these five codes, so the last return covers
    // opIntBitOr.
    return wrap(x | y);
  }
};
// Division by a constant other than 0 (which the evaluator reports).
struct IntDivideByConst final : IntNode {
  const IntNode* a;
  int64_t divisor;
  IntDivideByConst(const IntNode* x, int64_t d) : a(x), divisor(d) {}
  int64_t eval(const char* r) const override {
    int64_t x = a->eval(r);
    // A divisor of -1 is done as a wrapping negation, so INT64_MIN / -1 gives INT64_MIN instead of
    // trapping. Other divisors use C++ division, which truncates toward zero; for example -7 / 2
    // gives -3.
    return divisor == -1 ? wrap(0 - static_cast<uint64_t>(x)) : x / divisor;
  }
};
template <unsigned Code>
struct IntUnary final : IntNode {
  const IntNode* a;
  explicit IntUnary(const IntNode* x) : a(x) {}
  int64_t eval(const char* r) const override {
    int64_t x = a->eval(r);
    if constexpr (Code == opIntNegate) return wrap(0 - static_cast<uint64_t>(x));
    // The absolute value uses the same wrapping negation, so ABS(INT64_MIN) stays INT64_MIN.
    if constexpr (Code == opIntAbs) return x < 0 ? wrap(0 - static_cast<uint64_t>(x)) : x;
    // The remaining code is opIntBitNot.
    return ~x;
  }
};

template <class T>
struct RealField final : RealNode {
  uint32_t offset;
  explicit RealField(uint32_t o) : offset(o) {}
  // A stored float is widened to double exactly.
  double eval(const char* r) const override { return loadStored<T>(r + offset); }
};
struct RealConst final : RealNode {
  double value;
  explicit RealConst(double v) : value(v) {}
  double eval(const char*) const override { return value; }
};
struct IntToReal final : RealNode {
  const IntNode* a;
  explicit IntToReal(const IntNode* x) : a(x) {}
  // Integers whose magnitude is above 2^53 may be rounded in the conversion.
  double eval(const char* r) const override { return static_cast<double>(a->eval(r)); }
};
template <unsigned Code>
struct RealBinary final : RealNode {
  const RealNode* a;
  const RealNode* b;
  RealBinary(const RealNode* x, const RealNode* y) : a(x), b(y) {}
  double eval(const char* r) const override {
    double x = a->eval(r);
    double y = b->eval(r);
    if constexpr (Code == opRealAdd) return x + y;
    if constexpr (Code == opRealSub) return x - y;
    if constexpr (Code == opRealMul) return x * y;
    return x / y;  // only built for a constant divisor other than 0
  }
};
template <unsigned Code>
struct RealUnary final : RealNode {
  const RealNode* a;
  explicit RealUnary(const RealNode* x) : a(x) {}
  double eval(const char* r) const override {
    if constexpr (Code == opRealNegate) return -a->eval(r);
    // The remaining code is opRealAbs.
    return std::fabs(a->eval(r));
  }
};

struct BoolConst final : BoolNode {
  bool value;
  explicit BoolConst(bool v) : value(v) {}
  bool eval(const char*) const override { return value; }
};
struct BoolField final : BoolNode {
  uint32_t offset;
  explicit BoolField(uint32_t o) : offset(o) {}
  // A stored logical is one byte, and any nonzero byte counts as true.
  bool eval(const char* r) const override { return static_cast<uint8_t>(r[offset]) != 0; }
};
struct Not final : BoolNode {
  const BoolNode* a;
  explicit Not(const BoolNode* x) : a(x) {}
  bool eval(const char* r) const override { return !a->eval(r); }
};
struct LogicalEqual final : BoolNode {
  const BoolNode* a;
  const BoolNode* b;
  bool equal;
  LogicalEqual(const BoolNode* x, const BoolNode* y, bool eq) : a(x), b(y), equal(eq) {}
  // The equal flag selects between = and <> on two booleans.
  bool eval(const char* r) const override { return (a->eval(r) == b->eval(r)) == equal; }
};
struct And final : BoolNode {
  std::vector<const BoolNode*> terms;
  // The terms are evaluated left to right, and evaluation stops at the first false one, so later
  // terms are not read.
  bool eval(const char* r) const override {
    for (const BoolNode* t : terms) {
      if (!t->eval(r)) return false;
    }
    return true;
  }
};
struct Or final : BoolNode {
  std::vector<const BoolNode*> terms;
  // Evaluation stops at the first true term.
  bool eval(const char* r) const override {
    for (const BoolNode* t : terms) {
      if (t->eval(r)) return true;
    }
    return false;
  }
};
// The commonest leaf: a field of the current record against a constant.
template <class T, unsigned R>
struct FieldVersusConst final : BoolNode {
  uint32_t offset;
  int64_t value;
  FieldVersusConst(uint32_t o, int64_t v) : offset(o), value(v) {}
  // A single node reads the field and compares it, which replaces three nodes and two virtual
  // calls. For example, an int8 field holding -3 with R 4 and value 0 gives -3 < 0, which is true.
  bool eval(const char* r) const override { return holds<R>(static_cast<int64_t>(loadStored<T>(r + offset)), value); }
};
template <unsigned R>
struct IntCompare final : BoolNode {
  const IntNode* a;
  const IntNode* b;
  IntCompare(const IntNode* x, const IntNode* y) : a(x), b(y) {}
  bool eval(const char* r) const override { return holds<R>(a->eval(r), b->eval(r)); }
};
template <unsigned R>
struct RealCompare final : BoolNode {
  const RealNode* a;
  const RealNode* b;
  RealCompare(const RealNode* x, const RealNode* y) : a(x), b(y) {}
  bool eval(const char* r) const override { return holds<R>(a->eval(r), b->eval(r)); }
};
struct IntBetween final : BoolNode {
  const IntNode* v;
  const IntNode* low;
  const IntNode* high;
  IntBetween(const IntNode* x, const IntNode* l, const IntNode* h) : v(x), low(l), high(h) {}
  bool eval(const char* r) const override {
    int64_t x = v->eval(r);
    // Both bounds are inclusive: the test is low <= x <= high, with the lower half written as !(x
    // < low).
    return !(x < low->eval(r)) && x <= high->eval(r);
  }
};
struct RealBetween final : BoolNode {
  const RealNode* v;
  const RealNode* low;
  const RealNode* high;
  RealBetween(const RealNode* x, const RealNode* l, const RealNode* h) : v(x), low(l), high(h) {}
  bool eval(const char* r) const override {
    double x = v->eval(r);
    return !(x < low->eval(r)) && x <= high->eval(r);
  }
};

}  // namespace fast

using namespace fast;

// The builder fills out.owned and reads parameters relative to parameterBase, which may be null
// when parameter nodes hold absolute addresses.
struct FastBuilder {
  dbFastCondition& out;
  const char* parameterBase;

  template <class T, class... A>
  T* make(A&&... args) {
    // Each node is put into out.owned as soon as it is created, including nodes under a subtree
    // that later fails. A failed prepare frees them by clearing owned.
    T* node = new T(std::forward<A>(args)...);
    out.owned.emplace_back(node);
    return node;
  }

  static uint32_t offsetOf(const dbExprNode* node) {
    // The offset is the field's recordOffset when the node names a field, otherwise the offset
    // kept in extra.
    return node->ref.field != nullptr ? node->ref.field->recordOffset : node->extra;
  }
  const char* parameter(const dbExprNode* node) const {
    return parameterAddress(node, parameterBase);
  }

  // The value of a constant integer operand, if it is one.
  bool constantInt(const dbExprNode* node, int64_t& value) const {
    // Parameter values are read at this moment, through parameterAddress, at the width given by
    // the code. Later changes to a parameter are not seen until prepare runs again.
    switch (node->code) {
      case opIntegerLiteral: value = node->ivalue; return true;
      case opParamInteger1: value = loadStored<int8_t>(parameter(node)); return true;
      case opParamInteger2: value = loadStored<int16_t>(parameter(node)); return true;
      case opParamInteger4: value = loadStored<int32_t>(parameter(node)); return true;
      case opParamInteger8: value = loadStored<int64_t>(parameter(node)); return true;
      default: return false;
    }
  }
  bool constantReal(const dbExprNode* node, double& value) const {
    switch (node->code) {
      case opRealLiteral: value = node->fvalue; return true;
      case opParamFloat4: value = loadStored<float>(parameter(node)); return true;
      case opParamReal8: value = loadStored<double>(parameter(node)); return true;
      default: return false;
    }
  }

  // Constants are tried first. Any code not listed gives null, which fails every enclosing node.
  const IntNode* integer(const dbExprNode* node) {
    int64_t value;
    if (constantInt(node, value)) return make<IntConst>(value);
    switch (node->code) {
      case opOwnInteger1: return make<IntField<int8_t>>(offsetOf(node));
      case opOwnInteger2: return make<IntField<int16_t>>(offsetOf(node));
      case opOwnInteger4: return make<IntField<int32_t>>(offsetOf(node));
      case opOwnInteger8: return make<IntField<int64_t>>(offsetOf(node));
      case opIntAdd: return binary<IntBinary<opIntAdd>>(node);
      case opIntSub: return binary<IntBinary<opIntSub>>(node);
      case opIntMul: return binary<IntBinary<opIntMul>>(node);
      case opIntBitAnd: return binary<IntBinary<opIntBitAnd>>(node);
      case opIntBitOr: return binary<IntBinary<opIntBitOr>>(node);
      case opIntDiv: {
        int64_t divisor;
        // Only a constant nonzero divisor is specialised. Division by a field, or by zero, stays
        // with the general evaluator, which reports the division by zero.
        if (!constantInt(node->operand[1], divisor) || divisor == 0) return nullptr;
        const IntNode* a = integer(node->operand[0]);
        return a != nullptr ? make<IntDivideByConst>(a, divisor) : nullptr;
      }
      case opIntNegate: return unary<IntUnary<opIntNegate>, IntNode>(node);
      case opIntAbs: return unary<IntUnary<opIntAbs>, IntNode>(node);
      case opIntBitNot: return unary<IntUnary<opIntBitNot>, IntNode>(node);
      default: return nullptr;
    }
  }

  const RealNode* real(const dbExprNode* node) {
    double value;
    if (constantReal(node, value)) return make<RealConst>(value);
    switch (node->code) {
      case opOwnFloat4: return make<RealField<float>>(offsetOf(node));
      case opOwnReal8: return make<RealField<double>>(offsetOf(node));
      case opIntToReal: {
        const IntNode* a = integer(node->operand[0]);
        return a != nullptr ? make<IntToReal>(a) : nullptr;
      }
      case opRealAdd: return binary<RealBinary<opRealAdd>>(node);
      case opRealSub: return binary<RealBinary<opRealSub>>(node);
      case opRealMul: return binary<RealBinary<opRealMul>>(node);
      case opRealDiv: {
        double divisor;
        // Real division is specialised under the same rule. binary then builds the divisor again
        // as a RealConst.
        if (!constantReal(node->operand[1], divisor) || divisor == 0) return nullptr;
        return binary<RealBinary<opRealDiv>>(node);
      }
      case opRealNegate: return unary<RealUnary<opRealNegate>, RealNode>(node);
      case opRealAbs: return unary<RealUnary<opRealAbs>, RealNode>(node);
      default: return nullptr;
    }
  }

  const BoolNode* boolean(const dbExprNode* node) {
    switch (node->code) {
      // opNone is the empty condition and accepts every record.
      case opTrue: case opNone: return make<BoolConst>(true);
      case opFalse: return make<BoolConst>(false);
      case opParamLogical: return make<BoolConst>(loadStored<bool>(parameter(node)));
      case opOwnLogical: return make<BoolField>(offsetOf(node));
      case opNot: {
        const BoolNode* a = boolean(node->operand[0]);
        return a != nullptr ? make<Not>(a) : nullptr;
      }
      case opAnd: return chain<And>(node, opAnd);
      case opOr: return chain<Or>(node, opOr);
      case opLogicalEq: case opLogicalNe: {
        const BoolNode* a = boolean(node->operand[0]);
        // b is built only when a succeeded; any nodes made for a stay in owned either way.
        const BoolNode* b = a != nullptr ? boolean(node->operand[1]) : nullptr;
        return b != nullptr ? make<LogicalEqual>(a, b, node->code == opLogicalEq) : nullptr;
      }
      case opIntEq: case opIntNe: case opIntGt: case opIntGe: case opIntLt: case opIntLe:
        // This relies on the six comparison codes being consecutive in the order that holds
        // expects.
        return intComparison(node, node->code - opIntEq);
      case opRealEq: case opRealNe: case opRealGt: case opRealGe: case opRealLt: case opRealLe:
        return realComparison(node, node->code - opRealEq);
      case opIntBetween: {
        const IntNode* v = integer(node->operand[0]);
        const IntNode* l = v != nullptr ? integer(node->operand[1]) : nullptr;
        const IntNode* h = l != nullptr ? integer(node->operand[2]) : nullptr;
        return h != nullptr ? make<IntBetween>(v, l, h) : nullptr;
      }
      case opRealBetween: {
        const RealNode* v = real(node->operand[0]);
        const RealNode* l = v != nullptr ? real(node->operand[1]) : nullptr;
        const RealNode* h = l != nullptr ? real(node->operand[2]) : nullptr;
        return h != nullptr ? make<RealBetween>(v, l, h) : nullptr;
      }
      default: return nullptr;
    }
  }

  template <class T>
  const T* binary(const dbExprNode* node) {
    using Operand = std::remove_cv_t<std::remove_pointer_t<decltype(T::a)>>;
    // The operand type is taken from T's member a, so IntBinary gets integer operands and
    // RealBinary gets real ones.
    const Operand* a = operand<Operand>(node->operand[0]);
    const Operand* b = a != nullptr ? operand<Operand>(node->operand[1]) : nullptr;
    return b != nullptr ? make<T>(a, b) : nullptr;
  }
  template <class T, class Operand>
  const T* unary(const dbExprNode* node) {
    const Operand* a = operand<Operand>(node->operand[0]);
    return a != nullptr ? make<T>(a) : nullptr;
  }
  template <class Operand>
  const Operand* operand(const dbExprNode* node) {
    if constexpr (std::is_same_v<Operand, IntNode>) {
      return integer(node);
    } else {
      return real(node);
    }
  }

  // OR and AND chains lean right: gathered in a loop.
  template <class T>
  const BoolNode* chain(const dbExprNode* node, unsigned code) {
    // The chain is followed down its right side. For example, a AND (b AND (c OR d)) gives the
    // terms a, b and an Or node for c OR d. The container is made before any term is checked, so
    // on failure it stays in owned.
    T* all = make<T>();
    for (; node->code == code; node = node->operand[1]) {
      const BoolNode* term = boolean(node->operand[0]);
      if (term == nullptr) return nullptr;
      all->terms.push_back(term);
    }
    const BoolNode* last = boolean(node);
    if (last == nullptr) return nullptr;
    all->terms.push_back(last);
    return all;
  }

  template <class T>
  const BoolNode* fieldVersusConst(uint32_t offset, unsigned rel, int64_t value) {
    // The runtime relation is turned into a template argument; 5 (<=) is the default case.
    switch (rel) {
      case 0: return make<FieldVersusConst<T, 0>>(offset, value);
      case 1: return make<FieldVersusConst<T, 1>>(offset, value);
      case 2: return make<FieldVersusConst<T, 2>>(offset, value);
      case 3: return make<FieldVersusConst<T, 3>>(offset, value);
      case 4: return make<FieldVersusConst<T, 4>>(offset, value);
      default: return make<FieldVersusConst<T, 5>>(offset, value);
    }
  }

  const BoolNode* intComparison(const dbExprNode* node, unsigned rel) {
    const dbExprNode* left = node->operand[0];
    int64_t value;
    // The single-node leaf is used only when the field is on the left and the constant is on the
    // right; other shapes get the general IntCompare.
    if (constantInt(node->operand[1], value)) {
      switch (left->code) {
        case opOwnInteger1: return fieldVersusConst<int8_t>(offsetOf(left), rel, value);
        case opOwnInteger2: return fieldVersusConst<int16_t>(offsetOf(left), rel, value);
        case opOwnInteger4: return fieldVersusConst<int32_t>(offsetOf(left), rel, value);
        case opOwnInteger8: return fieldVersusConst<int64_t>(offsetOf(left), rel, value);
        default: break;
      }
    }
    const IntNode* a = integer(left);
    const IntNode* b = a != nullptr ? integer(node->operand[1]) : nullptr;
    if (b == nullptr) return nullptr;
    switch (rel) {
      case 0: return make<IntCompare<0>>(a, b);
      case 1: return make<IntCompare<1>>(a, b);
      case 2: return make<IntCompare<2>>(a, b);
      case 3: return make<IntCompare<3>>(a, b);
      case 4: return make<IntCompare<4>>(a, b);
      default: return make<IntCompare<5>>(a, b);
    }
  }

  const BoolNode* realComparison(const dbExprNode* node, unsigned rel) {
    // Real comparisons have no field-versus-constant leaf and always compare two subtrees.
    const RealNode* a = real(node->operand[0]);
    const RealNode* b = a != nullptr ? real(node->operand[1]) : nullptr;
    if (b == nullptr) return nullptr;
    switch (rel) {
      case 0: return make<RealCompare<0>>(a, b);
      case 1: return make<RealCompare<1>>(a, b);
      case 2: return make<RealCompare<2>>(a, b);
      case 3: return make<RealCompare<3>>(a, b);
      case 4: return make<RealCompare<4>>(a, b);
      default: return make<RealCompare<5>>(a, b);
    }
  }
};

dbFastCondition::dbFastCondition() = default;
dbFastCondition::~dbFastCondition() = default;

// Any earlier tree is dropped first, so prepare may be called again with new parameter values.
bool dbFastCondition::prepare(const dbExprNode* condition, const char* parameterBase) {
  owned.clear();
  root = nullptr;
  if (condition == nullptr) return false;
  FastBuilder builder{*this, parameterBase};
  root = builder.boolean(condition);
  // After a failure no nodes are kept, and ready() is false.
  if (root == nullptr) owned.clear();
  return root != nullptr;
}

// Call this only when ready() is true, as dbRowTester does; otherwise root is null.
bool dbFastCondition::test(const char* record) const { return root->eval(record); }

// A null or opNone condition sets all, so every row is accepted without preparing anything.
dbRowTester::dbRowTester(dbEngine& database, const dbExprNode* cond, const dbTableDefinition* def,
                         const dbAnyCursor* cur)
    : engine(database),
      condition(cond),
      table(def),
      cursor(cur),
      all(cond == nullptr || cond->code == opNone) {
  // The tree is prepared once, here, with the cursor's parameter base when there is a cursor. The
  // parameter values are therefore those current when the tester is constructed.
  if (!all) quick.prepare(condition, cursor != nullptr ? dbCursorAccess::parameterBase(*cursor) : nullptr);
}

}  // namespace varnel
