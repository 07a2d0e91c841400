// The expression evaluator: a recursive interpreter over compiled condition
// trees, reading records in place.
#include "execution/evaluator.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "schema/stored_scalars.h"
#include "varnel/array.h"
#include "varnel/class.h"
#include "execution/cursor_access.h"
#include "storage/engine.h"
#include "storage/table_definition.h"

namespace varnel {

namespace {

// Unwinds to the EXISTS owning `slot`, which then ends false.
struct ExistsUnwind {
  // The EXISTS slot whose index variable went out of range. Only the EXISTS with this slot catches
  // the unwind; any other rethrows it.
  unsigned slot;
};

// The header of each temporary that did not fit the arena. The blocks form a list headed by
// ctx.temporaries, and the caller's bytes start at block + 1.
struct TemporaryBlock {
  TemporaryBlock* next;
  // the bytes follow
};

// Errors leave the evaluator as exceptions. evaluateCondition catches them and reports them once.
[[noreturn]] void fail(int kind, const char* message, int argument = 0) {
  throw dbEvaluationError{kind, message, argument};
}

// Wrapping integer arithmetic, free of signed overflow.
int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// Doing the arithmetic in uint64_t wraps modulo 2^64: INT64_MAX + 1 gives INT64_MIN.
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
int64_t wrapNeg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// Division truncates toward zero. Dividing by -1 is done by negation, because INT64_MIN / -1 is
// undefined in C++.
int64_t intDivide(int64_t a, int64_t b) {
  if (b == 0) fail(ErrArithmetic, "Division by zero");
  if (b == -1) return wrapNeg(a);  // the quotient of INT64_MIN / -1 wraps to INT64_MIN
  return a / b;
}

// Uses square-and-multiply; 3^5 with e = 101b gives result 3, then base 9, then 81, then result
// 243. A base of 2 is a shift, with 0 outside exponents 0..63. For negative exponents only ±1 keep
// a nonzero integer result; every other base becomes 0.
int64_t intPower(int64_t base, int64_t exponent) {
  if (base == 2) return exponent >= 0 && exponent < 64 ? static_cast<int64_t>(uint64_t{1} << exponent) : 0;
  if (base == 0 && exponent < 0) fail(ErrArithmetic, "Raise zero to negative power");
  uint64_t e = static_cast<uint64_t>(exponent);
  if (exponent < 0) {
    base = base == 1 ? 1 : base == -1 ? -1 : 0;
    e = 0 - e;
  }
  int64_t result = 1;
  while (e != 0) {
    if (e & 1) result = wrapMul(result, base);
    base = wrapMul(base, base);
    e >>= 1;
  }
  return result;
}

// Computes in long double to lose less precision over the repeated squarings. A negative exponent
// inverts the base, and 0 - e gives the magnitude even for INT64_MIN.
double realPowerInt(double base, int64_t exponent) {
  if (base == 0 && exponent < 0) fail(ErrArithmetic, "Raise zero to negative power");
  long double b = base;
  uint64_t e = static_cast<uint64_t>(exponent);
  if (exponent < 0) {
    b = 1 / b;
    e = 0 - e;
  }
  long double result = 1;
  while (e != 0) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return static_cast<double>(result);
}

// Saturates instead of converting out of range. 2^63 itself is not an int64_t, hence >= on the
// upper bound, while -2^63 is exact, hence < on the lower. NaN gives 0.
int64_t realToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Doubles beyond float range become infinities, because converting them to float directly would be
// undefined.
float toFloat(double v) {
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

int compareText(const char* a, const char* b) { return std::strcmp(a, b); }

// A varying field {size, offset} at `at`; the offset counts from `origin`.
// Its data must lie in the file (a text must end with its NUL there).
void loadVarying(const dbEngine& engine, bool text, const char* origin, const char* at, dbResultValue& r) {
  // size counts the text's terminating NUL; string lengths elsewhere subtract one. The offset is
  // signed and counts from origin.
  uint32_t size = loadStored<uint32_t>(at);
  int32_t offs = loadStored<int32_t>(at + 4);
  r.str.base = origin + offs;
  r.str.size = size;
  engine.checkStoredBytes(r.str.base, size, text);
}

// Without a field descriptor, the compiler keeps the offset in extra.
uint32_t fieldOffset(const dbExprNode* node) {
  return node->ref.field != nullptr ? node->ref.field->recordOffset : node->extra;
}

// Reads a field of type `type` (0..9 in load order) at `base`.
void loadField(const dbEngine& engine, unsigned type, const char* base, uint32_t offset, dbResultValue& r) {
  // type is the node code minus the family's first code, so the op codes of each read group must
  // follow the dbField order 0..9. Logicals are normalised to 0 or 1.
  const char* p = base + offset;
  switch (type) {
    case dbField::tpLogical: r.bvalue = static_cast<uint8_t>(*p) != 0 ? 1 : 0; break;
    case dbField::tpInteger1:
    case dbField::tpInteger2:
    case dbField::tpInteger4:
    case dbField::tpInteger8: r.ivalue = loadStoredInteger(type, p); break;
    case dbField::tpFloat4:
    case dbField::tpReal8: r.fvalue = loadStoredReal(type, p); break;
    case dbField::tpString:
    case dbField::tpArray: loadVarying(engine, type == dbField::tpString, base, p, r); break;
    case dbField::tpReference: r.oid = loadStored<oid_t>(p); break;
    default: assertionFailed("false", __FILE__, __LINE__);
  }
}

void callMethod(const dbExprNode* node, const char* base, dbResultValue& r, dbInheritedAttribute& ctx) {
  dbFieldDescriptor* fd = node->ref.field;
  union {
    bool b;
    int8_t i1;
    int16_t i2;
    int32_t i4;
    int64_t i8;
    float f4;
    double f8;
    const char* s;
    oid_t oid;
    char bytes[16];
  } out;
  // Zeroing first means a method that writes a narrower type leaves no stale bytes in the other
  // members.
  std::memset(&out, 0, sizeof out);
  fd->method->callOn(base, &out);
  switch (fd->hostType) {
    case dbField::tpLogical: r.bvalue = out.b ? 1 : 0; break;
    case dbField::tpInteger1: r.ivalue = out.i1; break;
    case dbField::tpInteger2: r.ivalue = out.i2; break;
    case dbField::tpInteger4: r.ivalue = out.i4; break;
    case dbField::tpInteger8: r.ivalue = out.i8; break;
    case dbField::tpFloat4: r.fvalue = out.f4; break;
    case dbField::tpReal8: r.fvalue = out.f8; break;
    case dbField::tpString: {
      // The text belongs to the method's object: keep a copy of our own.
      const char* s = out.s != nullptr ? out.s : "";
      // Copied into the evaluation's temporaries, so the value stays valid for the rest of this
      // evaluation. A null result reads as an empty text.
      r.str.base = copyTemporary(s, ctx);
      r.str.size = static_cast<uint32_t>(std::strlen(s) + 1);
      break;
    }
    case dbField::tpReference: r.oid = out.oid; break;
    default: assertionFailed("false", __FILE__, __LINE__);
  }
}

void stringValue(const char* s, dbResultValue& r) {
  // A null text reads as the empty text, whose size 1 is just its NUL.
  if (s == nullptr) s = "";
  r.str.base = s;
  r.str.size = static_cast<uint32_t>(std::strlen(s) + 1);
}

// The index operand's EXISTS slot, or -1 when it is not an index variable.
int indexSlot(const dbExprNode* indexNode) {
  // An EXISTS index variable that runs past an array's end must end that EXISTS, not raise an
  // error.
  return indexNode->code == opIndexVar ? indexNode->extra : -1;
}

// The handler's argument is 32 bits wide: the message carries the index in
// full, and the argument saturates instead of wrapping to a small index.
[[noreturn]] void indexOutOfRange(int slot, int64_t index) {
  // Inside EXISTS, going out of range ends the search with false. The message buffer is
  // thread_local because the thrown error keeps pointing at it. Example: index 5000000000 is
  // saturated to INT32_MAX in argument.
  if (slot >= 0) throw ExistsUnwind{static_cast<unsigned>(slot)};
  thread_local char text[48];
  std::snprintf(text, sizeof text, "Index %lld is out of range\n", static_cast<long long>(index));
  const int argument = index > INT32_MAX ? INT32_MAX : index < INT32_MIN ? INT32_MIN : static_cast<int>(index);
  fail(ErrIndexRange, text, argument);
}

// Uses the Horspool bad-character shift: each window is compared right to left, and a mismatch
// slides the window by the shift of its last text byte. For the pattern "abc" the shifts are 2 for
// 'a', 1 for 'b' and 3 for any other byte.
bool horspool(const char* text, size_t n, const char* pat, size_t m) {
  size_t shift[256];
  for (size_t& s : shift) s = m;
  for (size_t i = 0; i + 1 < m; i++) shift[static_cast<uint8_t>(pat[i])] = m - 1 - i;
  size_t pos = 0;
  while (pos + m <= n) {
    size_t j = m - 1;
    while (text[pos + j] == pat[j]) {
      if (j == 0) return true;
      j -= 1;
    }
    pos += shift[static_cast<uint8_t>(text[pos + m - 1])];
  }
  return false;
}

// Each helper evaluates a node and reads just the union member its type fills.
bool evalBool(const dbExprNode* node, dbInheritedAttribute& ctx) {
  dbResultValue r;
  evalNode(node, ctx, r);
  return r.bvalue != 0;
}

int64_t evalInt(const dbExprNode* node, dbInheritedAttribute& ctx) {
  dbResultValue r;
  evalNode(node, ctx, r);
  return r.ivalue;
}

double evalReal(const dbExprNode* node, dbInheritedAttribute& ctx) {
  dbResultValue r;
  evalNode(node, ctx, r);
  return r.fvalue;
}

// Compares each element by exact equality, scanning linearly. The array's size counts elements,
// and loadStored reads each one from the stored bytes.
template <class T>
bool inArray(const dbResultValue& array, T value) {
  const char* p = array.array.base;
  for (uint32_t i = 0; i < array.array.size; i++, p += sizeof(T)) {
    if (loadStored<T>(p) == value) return true;
  }
  return false;
}

// Compares two values of a comparison family: <0, 0, >0.
int compareOperands(unsigned family, const dbExprNode* node, const dbResultValue& a, const dbResultValue& b) {
  switch (family) {
    case opIntEq: return a.ivalue < b.ivalue ? -1 : a.ivalue > b.ivalue ? 1 : 0;
    case opRealEq: return a.fvalue < b.fvalue ? -1 : a.fvalue > b.fvalue ? 1 : 0;
    case opStrEq: return compareText(a.str.base, b.str.base);
    case opBytesEq: return std::memcmp(a.base, b.base, node->extra);
    default: assertionFailed("false", __FILE__, __LINE__);
  }
}

// rel is the offset of the code from its family's Eq code, so the order Eq, Ne, Gt, Ge, Lt, Le
// must hold in each comparison family.
bool relation(unsigned rel, int c) {
  switch (rel) {
    case 0: return c == 0;
    case 1: return c != 0;
    case 2: return c > 0;
    case 3: return c >= 0;
    case 4: return c < 0;
    default: return c <= 0;
  }
}

// Real comparisons keep IEEE semantics (NaN is unordered).
bool realRelation(unsigned rel, double a, double b) {
  // Comparing directly keeps NaN unordered, so only Ne is true for it. Mapping through a -1/0/1
  // result would lose that.
  switch (rel) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a > b;
    case 3: return a >= b;
    case 4: return a < b;
    default: return a <= b;
  }
}

void evalExists(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  // Tries index 0, 1, 2, and so on, until the body is true. The loop also stops when the body
  // never read the variable, or at INT32_MAX so the int index cannot overflow.
  unsigned slot = node->extra;
  if (slot >= dbMaxExistsSlots) assertionFailed("false", __FILE__, __LINE__);
  auto& s = ctx.existsSlots[slot];
  s.index = 0;
  r.bvalue = 0;
  try {
    while (true) {
      // Cleared each round, so opIndexVar shows whether this round's body read the variable.
      s.used = false;
      if (evalBool(node->operand[0], ctx)) {
        r.bvalue = 1;
        return;
      }
      // A body that did not read the variable has the same value for every
      // index: false now, false forever.
      if (!s.used || s.index == std::numeric_limits<int32_t>::max()) return;
      s.index += 1;
    }
  } catch (const ExistsUnwind& u) {
    // An unwind from an inner or outer EXISTS is not ours to end.
    if (u.slot != slot) throw;
  }
}

}  // namespace

// ---- temporaries -----------------------------------------------------------

void dbInheritedAttribute::freeTemporaries() {
  // Frees only the heap blocks. The arena bytes live in ctx.buffer.
  auto* block = static_cast<TemporaryBlock*>(temporaries);
  while (block != nullptr) {
    TemporaryBlock* next = block->next;
    ::operator delete(block);
    block = next;
  }
  temporaries = nullptr;
}

// Counts the blocks that spilled past the arena.
size_t dbInheritedAttribute::heapTemporaries() const {
  size_t n = 0;
  for (auto* b = static_cast<TemporaryBlock*>(temporaries); b != nullptr; b = b->next) n++;
  return n;
}

char* allocateTemporary(size_t size, dbInheritedAttribute& ctx) {
  // Comparing with the space left, not with bufferUsed + size, avoids overflow for huge sizes.
  // Arena bytes are handed out unaligned, one after another.
  if (size <= dbEvaluatorArenaSize - ctx.bufferUsed) {
    char* p = ctx.buffer + ctx.bufferUsed;
    ctx.bufferUsed += static_cast<uint32_t>(size);
    return p;
  }
  // A request too big for the rest of the arena gets its own block, pushed at the head of the list
  // that freeTemporaries walks.
  auto* block = static_cast<TemporaryBlock*>(::operator new(sizeof(TemporaryBlock) + size));
  block->next = static_cast<TemporaryBlock*>(ctx.temporaries);
  ctx.temporaries = block;
  return reinterpret_cast<char*>(block + 1);
}

char* copyTemporary(const char* text, dbInheritedAttribute& ctx) {
  // Copies the text together with its NUL.
  size_t n = std::strlen(text) + 1;
  char* p = allocateTemporary(n, ctx);
  std::memcpy(p, text, n);
  return p;
}

// ---- matching --------------------------------------------------------------

bool matchLike(const char* v, const char* p, char escape) {
  // % matches any run and _ any one character. The escape character makes the next character
  // literal. Only the most recent % is remembered: on a mismatch, that % takes one more value
  // character and matching resumes after it.
  const char* backPattern = nullptr;
  const char* backValue = nullptr;
  while (true) {
    // Example: "abc" LIKE "a%c". After 'a', the % records pattern "c" and value "bc"; 'b' fails
    // against 'c', so the value resumes at "c" and matches.
    if (*p == '%') {
      backPattern = ++p;
      backValue = v;
      continue;
    }
    // The value ran out: it matches only if the pattern did too. A trailing % has already been
    // skipped, so "%" matches the empty value.
    if (*v == '\0') return *p == '\0';
    if (escape != '\0' && *p == escape && p[1] == *v) {
      v += 1;
      p += 2;
      continue;
    }
    if ((escape == '\0' || *p != escape) && *p != '\0' && (*p == *v || *p == '_')) {
      v += 1;
      p += 1;
      continue;
    }
    if (backPattern == nullptr) return false;
    v = ++backValue;
    p = backPattern;
  }
}

// Sizes count the NUL, so a size of 1 or less is an empty needle, which every text contains. Texts
// up to 512 bytes use strstr; longer ones use Horspool on the lengths without the NUL.
bool containsText(const char* text, uint32_t textSize, const char* needle, uint32_t needleSize) {
  if (needleSize <= 1) return true;
  if (needleSize > textSize) return false;
  if (textSize <= 512) return std::strstr(text, needle) != nullptr;
  return horspool(text, textSize - 1, needle, needleSize - 1);
}

// ---- the interpreter -------------------------------------------------------

namespace {

// The families of node codes, each evaluated by its own routine below.
enum class Family : uint8_t {
  // Every code outside the ranges set below keeps none, and evalNode treats it as an assertion
  // failure.
  none,
  read,
  membership,
  element,
  parameter,
  constant,
  logic,
  integer,
  real,
  comparison,
  text,
  navigation
};

constexpr std::array<Family, dbExprCodeCount> makeFamilies() {
  std::array<Family, dbExprCodeCount> t{};
  // The ranges are inclusive, so each family's codes must be contiguous in the op-code numbering.
  auto set = [&t](unsigned from, unsigned to, Family f) {
    for (unsigned c = from; c <= to; c++) t[c] = f;
  };
  set(opFieldLogical, opOwnCallReference, Family::read);
  set(opInArrayLogical, opInString, Family::membership);
  set(opArrayLength, opStringChar, Family::element);
  set(opParamLogical, opParamBytes, Family::parameter);
  set(opTrue, opStringLiteral, Family::constant);
  set(opNone, opNone, Family::constant);
  set(opOr, opIsNull, Family::logic);
  set(opIntNegate, opIntBetween, Family::integer);
  set(opRealNegate, opRealPowerInt, Family::real);
  set(opRealEq, opRealBetween, Family::real);
  set(opBytesEq, opBytesBetween, Family::comparison);
  set(opLogicalEq, opStrBetween, Family::comparison);
  set(opLike, opConcat, Family::text);
  set(opDeref, opIndexVar, Family::navigation);
  return t;
}

// Built at compile time, so dispatch costs one table lookup.
constexpr std::array<Family, dbExprCodeCount> families = makeFamilies();

// Fields and methods, read through a record address or of the current record.
void evalRead(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  dbResultValue a;
  switch (code) {
    case opFieldLogical: case opFieldInteger1: case opFieldInteger2: case opFieldInteger4:
    case opFieldInteger8: case opFieldFloat4: case opFieldReal8: case opFieldString:
    case opFieldReference: case opFieldArray:
      evalNode(node->ref.base, ctx, a);
      // The field is read through the record address that the base node gives.
      loadField(*ctx.engine, code - opFieldLogical, a.base, fieldOffset(node), r);
      return;
    case opFieldBytes:
      evalNode(node->ref.base, ctx, a);
      // Gives only the address; comparisons read node->extra bytes there.
      r.base = a.base + fieldOffset(node);
      return;
    case opCallLogical: case opCallInteger1: case opCallInteger2: case opCallInteger4:
    case opCallInteger8: case opCallFloat4: case opCallReal8: case opCallString: case opCallReference:
      evalNode(node->ref.base, ctx, a);
      callMethod(node, a.base, r, ctx);
      return;
    case opOwnLogical: case opOwnInteger1: case opOwnInteger2: case opOwnInteger4:
    case opOwnInteger8: case opOwnFloat4: case opOwnReal8: case opOwnString:
    case opOwnReference: case opOwnArray:
      // Own fields and methods read the record under test from ctx.record, with no base node.
      loadField(*ctx.engine, code - opOwnLogical, ctx.record, fieldOffset(node), r);
      return;
    case opOwnBytes:
      r.base = ctx.record + fieldOffset(node);
      return;
    case opOwnCallLogical: case opOwnCallInteger1: case opOwnCallInteger2: case opOwnCallInteger4:
    case opOwnCallInteger8: case opOwnCallFloat4: case opOwnCallReal8: case opOwnCallString:
    case opOwnCallReference:
      callMethod(node, ctx.record, r, ctx);
      return;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// A value IN an array, or a text IN a text.
void evalMembership(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  dbResultValue a, b;
  switch (code) {
    case opInArrayLogical: {
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // The logical is normalised, because stored logicals are 0 or 1 bytes.
      uint8_t want = a.bvalue != 0 ? 1 : 0;
      r.bvalue = inArray<uint8_t>(b, want);
      return;
    }
    case opInArrayInteger1:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // The probe is narrowed to the width of the array's elements before the scan.
      r.bvalue = inArray<int8_t>(b, static_cast<int8_t>(a.ivalue));
      return;
    case opInArrayInteger2:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = inArray<int16_t>(b, static_cast<int16_t>(a.ivalue));
      return;
    case opInArrayInteger4:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = inArray<int32_t>(b, static_cast<int32_t>(a.ivalue));
      return;
    case opInArrayInteger8:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = inArray<int64_t>(b, a.ivalue);
      return;
    case opInArrayFloat4:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // toFloat turns a double beyond float range into infinity instead of a conversion with no
      // defined result.
      r.bvalue = inArray<float>(b, toFloat(a.fvalue));
      return;
    case opInArrayReal8:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = inArray<double>(b, a.fvalue);
      return;
    case opInArrayReference:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = inArray<oid_t>(b, a.oid);
      return;
    case opInArrayString: {
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = 0;
      const char* element = b.array.base;
      // Each element is a dbVarying whose offset counts from the element itself, so the element
      // serves as its own origin.
      for (uint32_t i = 0; i < b.array.size; i++, element += sizeof(dbVarying)) {
        dbResultValue s;
        loadVarying(*ctx.engine, true, element, element, s);
        if (compareText(a.str.base, s.str.base) == 0) {
          r.bvalue = 1;
          break;
        }
      }
      return;
    }
    case opInString:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // a IN b is a substring test with b as the text and a as the needle.
      r.bvalue = containsText(b.str.base, b.str.size, a.str.base, a.str.size);
      return;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Lengths of arrays and texts, and their elements by index.
void evalElement(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  dbResultValue a;
  switch (code) {
    case opArrayLength:
      evalNode(node->operand[0], ctx, a);
      r.ivalue = a.array.size;
      return;
    case opStringLength:
      evalNode(node->operand[0], ctx, a);
      // The length leaves out the NUL; a size of 0 gives 0.
      r.ivalue = a.str.size > 0 ? a.str.size - 1 : 0;
      return;
    case opArrayElement: {
      evalNode(node->operand[0], ctx, a);
      int slot = indexSlot(node->operand[1]);
      int64_t index = evalInt(node->operand[1], ctx);
      // The cast makes a negative index huge, so one test rejects both ends: -1 becomes
      // UINT64_MAX. extra is the element size.
      if (static_cast<uint64_t>(index) >= a.array.size) indexOutOfRange(slot, index);
      r.base = a.array.base + static_cast<uint64_t>(index) * node->extra;
      return;
    }
    case opStringChar: {
      evalNode(node->operand[0], ctx, a);
      int slot = indexSlot(node->operand[1]);
      int64_t index = evalInt(node->operand[1], ctx);
      uint32_t length = a.str.size > 0 ? a.str.size - 1 : 0;
      // Only characters before the NUL can be indexed.
      if (static_cast<uint64_t>(index) >= length) indexOutOfRange(slot, index);
      r.ivalue = static_cast<uint8_t>(a.str.base[index]);
      return;
    }
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Bound parameters, read where the caller keeps them.
void evalParameter(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  switch (code) {
    case opParamLogical: r.bvalue = loadStored<bool>(parameterAddress(node, ctx.parameterBase)) ? 1 : 0; return;
    case opParamInteger1: r.ivalue = loadStored<int8_t>(parameterAddress(node, ctx.parameterBase)); return;
    case opParamInteger2: r.ivalue = loadStored<int16_t>(parameterAddress(node, ctx.parameterBase)); return;
    case opParamInteger4: r.ivalue = loadStored<int32_t>(parameterAddress(node, ctx.parameterBase)); return;
    case opParamInteger8: r.ivalue = loadStored<int64_t>(parameterAddress(node, ctx.parameterBase)); return;
    case opParamFloat4: r.fvalue = loadStored<float>(parameterAddress(node, ctx.parameterBase)); return;
    case opParamReal8: r.fvalue = loadStored<double>(parameterAddress(node, ctx.parameterBase)); return;
    case opParamString: stringValue(parameterAddress(node, ctx.parameterBase), r); return;
    // The parameter is a pointer to a text; a null pointer reads as "".
    case opParamStringPointer: stringValue(loadStored<const char*>(parameterAddress(node, ctx.parameterBase)), r); return;
    case opParamReference: r.oid = loadStored<oid_t>(parameterAddress(node, ctx.parameterBase)); return;
    case opParamReferenceArray:
    case opParamReferenceArrayPointer: {
      const char* at = parameterAddress(node, ctx.parameterBase);
      // The array is either stored in the parameter area or reached through a pointer kept there.
      // A null pointer gives an empty array.
      auto* array = code == opParamReferenceArray ? reinterpret_cast<const dbAnyArray*>(at)
                                                   : loadStored<const dbAnyArray*>(at);
      r.array.base = array != nullptr ? static_cast<const char*>(array->base()) : nullptr;
      r.array.size = array != nullptr ? array->length() : 0;
      return;
    }
    case opParamBytes: r.base = parameterAddress(node, ctx.parameterBase); return;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Literals and the constants of the current evaluation.
void evalConstant(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  switch (code) {
    case opTrue: r.bvalue = 1; return;
    case opFalse: r.bvalue = 0; return;
    // opNone stands for an empty condition and is true.
    case opNone: r.bvalue = 1; return;
    case opNull: r.oid = 0; return;
    case opCurrent: r.oid = ctx.oid; return;
    // Without a table definition record, FIRST and LAST are null references.
    case opFirst: r.oid = ctx.tableRecord != nullptr ? ctx.tableRecord->firstRow : 0; return;
    case opLast: r.oid = ctx.tableRecord != nullptr ? ctx.tableRecord->lastRow : 0; return;
    case opIntegerLiteral: r.ivalue = node->ivalue; return;
    case opRealLiteral: r.fvalue = node->fvalue; return;
    case opStringLiteral:
      r.str.base = node->str.chars;
      r.str.size = node->str.length;
      return;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// OR, AND, NOT and IS NULL.
void evalLogic(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  dbResultValue a;
  switch (code) {
    case opOr:
      // OR and AND chains lean right: walk them in a loop, not by recursion.
      while (true) {
        if (evalBool(node->operand[0], ctx)) {
          r.bvalue = 1;
          return;
        }
        node = node->operand[1];
        if (node->code != opOr) break;
      }
      // The last operand of the chain decides the result.
      r.bvalue = evalBool(node, ctx) ? 1 : 0;
      return;
    case opAnd:
      while (true) {
        if (!evalBool(node->operand[0], ctx)) {
          r.bvalue = 0;
          return;
        }
        node = node->operand[1];
        if (node->code != opAnd) break;
      }
      r.bvalue = evalBool(node, ctx) ? 1 : 0;
      return;
    case opNot: r.bvalue = evalBool(node->operand[0], ctx) ? 0 : 1; return;
    case opIsNull:
      evalNode(node->operand[0], ctx, a);
      r.bvalue = a.oid == 0 ? 1 : 0;
      return;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Integer arithmetic (wrapping) and comparisons.
void evalIntegerArithmetic(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  switch (code) {
    case opIntNegate: r.ivalue = wrapNeg(evalInt(node->operand[0], ctx)); return;
    // The bitwise complement of the operand's 64-bit value.
    case opIntBitNot: r.ivalue = ~evalInt(node->operand[0], ctx); return;
    case opIntAbs: {
      int64_t v = evalInt(node->operand[0], ctx);
      // The absolute value of INT64_MIN wraps back to INT64_MIN.
      r.ivalue = v < 0 ? wrapNeg(v) : v;
      return;
    }
    case opIntAdd: case opIntSub: case opIntMul: case opIntDiv:
    case opIntBitAnd: case opIntBitOr: case opIntPower: {
      int64_t x = evalInt(node->operand[0], ctx);
      int64_t y = evalInt(node->operand[1], ctx);
      switch (code) {
        case opIntAdd: r.ivalue = wrapAdd(x, y); break;
        case opIntSub: r.ivalue = wrapSub(x, y); break;
        case opIntMul: r.ivalue = wrapMul(x, y); break;
        case opIntDiv: r.ivalue = intDivide(x, y); break;
        case opIntBitAnd: r.ivalue = x & y; break;
        case opIntBitOr: r.ivalue = x | y; break;
        default: r.ivalue = intPower(x, y); break;
      }
      return;
    }
    case opIntEq: case opIntNe: case opIntGt: case opIntGe: case opIntLt: case opIntLe: {
      int64_t x = evalInt(node->operand[0], ctx);
      int64_t y = evalInt(node->operand[1], ctx);
      // The comparison is mapped to -1/0/1 so relation can serve all six codes.
      r.bvalue = relation(code - opIntEq, x < y ? -1 : x > y ? 1 : 0);
      return;
    }
    case opIntBetween: {
      int64_t v = evalInt(node->operand[0], ctx);
      // The upper bound is evaluated only when the lower bound passes.
      if (v < evalInt(node->operand[1], ctx)) {
        r.bvalue = 0;
        return;
      }
      r.bvalue = v <= evalInt(node->operand[2], ctx) ? 1 : 0;
      return;
    }
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Real arithmetic and comparisons.
void evalRealArithmetic(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  switch (code) {
    case opRealNegate: r.fvalue = -evalReal(node->operand[0], ctx); return;
    case opRealAbs: r.fvalue = std::fabs(evalReal(node->operand[0], ctx)); return;
    case opRealAdd: case opRealSub: case opRealMul: case opRealDiv: case opRealPower: {
      double x = evalReal(node->operand[0], ctx);
      double y = evalReal(node->operand[1], ctx);
      switch (code) {
        case opRealAdd: r.fvalue = x + y; break;
        case opRealSub: r.fvalue = x - y; break;
        case opRealMul: r.fvalue = x * y; break;
        case opRealDiv:
          // Division by zero is an error, not an infinity or NaN.
          if (y == 0) fail(ErrArithmetic, "Division by zero");
          r.fvalue = x / y;
          break;
        default:
          // A negative base is refused even with a whole exponent; opRealPowerInt covers integer
          // exponents.
          if (x < 0) fail(ErrArithmetic, "Power operator returns complex result");
          if (x == 0 && y < 0) fail(ErrArithmetic, "Raise zero to negative power");
          r.fvalue = std::pow(x, y);
          break;
      }
      return;
    }
    case opRealPowerInt: {
      double x = evalReal(node->operand[0], ctx);
      int64_t y = evalInt(node->operand[1], ctx);
      r.fvalue = realPowerInt(x, y);
      return;
    }
    case opRealEq: case opRealNe: case opRealGt: case opRealGe: case opRealLt: case opRealLe: {
      double x = evalReal(node->operand[0], ctx);
      double y = evalReal(node->operand[1], ctx);
      r.bvalue = realRelation(code - opRealEq, x, y);
      return;
    }
    case opRealBetween: {
      double v = evalReal(node->operand[0], ctx);
      if (v < evalReal(node->operand[1], ctx)) {
        r.bvalue = 0;
        return;
      }
      r.bvalue = v <= evalReal(node->operand[2], ctx) ? 1 : 0;
      return;
    }
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Comparisons of raw bytes, texts, logicals and references.
void evalComparison(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  dbResultValue a, b, c;
  switch (code) {
    case opBytesEq: case opBytesNe: case opBytesGt: case opBytesGe: case opBytesLt: case opBytesLe:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // Every byte comparison works through the Eq family's compare, then applies the code's own
      // relation.
      r.bvalue = relation(code - opBytesEq, compareOperands(opBytesEq, node, a, b));
      return;
    case opBytesBetween:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // The upper operand is evaluated only when the value is not below the lower one.
      if (std::memcmp(a.base, b.base, node->extra) < 0) {
        r.bvalue = 0;
        return;
      }
      evalNode(node->operand[2], ctx, c);
      r.bvalue = std::memcmp(a.base, c.base, node->extra) <= 0 ? 1 : 0;
      return;

    case opStrEq: case opStrNe: case opStrGt: case opStrGe: case opStrLt: case opStrLe:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = relation(code - opStrEq, compareText(a.str.base, b.str.base));
      return;
    case opStrBetween:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      if (compareText(a.str.base, b.str.base) < 0) {
        r.bvalue = 0;
        return;
      }
      evalNode(node->operand[2], ctx, c);
      r.bvalue = compareText(a.str.base, c.str.base) <= 0 ? 1 : 0;
      return;

    case opLogicalEq: case opLogicalNe:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // Logicals are stored normalised to 0 or 1, so direct equality is enough.
      r.bvalue = (a.bvalue == b.bvalue) == (code == opLogicalEq) ? 1 : 0;
      return;
    case opRefEq: case opRefNe:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = (a.oid == b.oid) == (code == opRefEq) ? 1 : 0;
      return;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Pattern matching, case and number conversions and concatenation of texts.
void evalText(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  dbResultValue a, b, c;
  switch (code) {
    case opLike:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      r.bvalue = matchLike(a.str.base, b.str.base, '\0');
      return;
    case opLikeEscape:
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      evalNode(node->operand[2], ctx, c);
      // The escape is the first character of the third operand; an empty text gives '\0', which
      // means no escape.
      r.bvalue = matchLike(a.str.base, b.str.base, c.str.base[0]);
      return;
    case opUpper:
    case opLower: {
      evalNode(node->operand[0], ctx, a);
      // The size includes the NUL; an empty value gets size 1. The loop converts every byte before
      // the NUL, one byte at a time.
      uint32_t size = a.str.size > 0 ? a.str.size : 1;
      char* t = allocateTemporary(size, ctx);
      for (uint32_t i = 0; i + 1 < size; i++) {
        auto ch = static_cast<unsigned char>(a.str.base[i]);
        t[i] = static_cast<char>(code == opUpper ? std::toupper(ch) : std::tolower(ch));
      }
      t[size - 1] = '\0';
      r.str.base = t;
      r.str.size = size;
      return;
    }
    case opIntToReal: r.fvalue = static_cast<double>(evalInt(node->operand[0], ctx)); return;
    case opRealToInt: r.ivalue = realToInt(evalReal(node->operand[0], ctx)); return;
    case opIntToStr:
    case opRealToStr: {
      char text[32];
      int n;
      if (code == opIntToStr) {
        // A 64-bit integer prints in at most 20 characters, so 32 always fits.
        n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(evalInt(node->operand[0], ctx)));
        r.str.base = copyTemporary(text, ctx);
      } else {
        double v = evalReal(node->operand[0], ctx);
        // %f prints every integer digit: 1e300 needs over 300 characters. snprintf returns the
        // full length, which sizes a temporary for a second print.
        n = std::snprintf(text, sizeof text, "%f", v);
        if (n >= static_cast<int>(sizeof text)) {
          char* t = allocateTemporary(static_cast<size_t>(n) + 1, ctx);
          std::snprintf(t, static_cast<size_t>(n) + 1, "%f", v);
          r.str.base = t;
        } else {
          r.str.base = copyTemporary(text, ctx);
        }
      }
      // n leaves out the NUL.
      r.str.size = static_cast<uint32_t>(n) + 1;
      return;
    }
    case opConcat: {
      evalNode(node->operand[0], ctx, a);
      evalNode(node->operand[1], ctx, b);
      // The left text without its NUL, then the right text. Example: "ab" (size 3) and "c" (size
      // 2) give size 4, "abc".
      size_t leftLength = a.str.size > 0 ? a.str.size - 1 : 0;
      size_t size = leftLength + (b.str.size > 0 ? b.str.size : 1);
      char* t = allocateTemporary(size, ctx);
      std::memcpy(t, a.str.base, leftLength);
      std::memcpy(t + leftLength, b.str.base, size - leftLength - 1);
      t[size - 1] = '\0';
      r.str.base = t;
      r.str.size = static_cast<uint32_t>(size);
      return;
    }
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

// Following a reference, EXISTS and its index variable.
void evalNavigation(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  unsigned code = node->code;
  dbResultValue a;
  switch (code) {
    case opDeref: {
      evalNode(node->operand[0], ctx, a);
      oid_t id = a.oid;
      // A dangling id (record removed, or a bound id that never named one)
      // is reported like a null reference rather than read.
      if (id == 0 || id >= ctx.engine->getUsedHandles() || !isLiveRecordEntry(ctx.engine->indexEntry(id))) {
        fail(ErrNullReference, "Null object reference is accessed\n");
      }
      r.base = ctx.engine->recordAddress(id);
      return;
    }
    case opExists: evalExists(node, ctx, r); return;
    case opIndexVar:
      // Marks the slot as read, so evalExists keeps trying further indexes.
      if (node->extra >= dbMaxExistsSlots) assertionFailed("false", __FILE__, __LINE__);
      ctx.existsSlots[node->extra].used = true;
      r.ivalue = ctx.existsSlots[node->extra].index;
      return;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

}  // namespace

// A node's value, by the routine of its family.
void evalNode(const dbExprNode* node, dbInheritedAttribute& ctx, dbResultValue& r) {
  switch (families[node->code]) {
    case Family::read: return evalRead(node, ctx, r);
    case Family::membership: return evalMembership(node, ctx, r);
    case Family::element: return evalElement(node, ctx, r);
    case Family::parameter: return evalParameter(node, ctx, r);
    case Family::constant: return evalConstant(node, ctx, r);
    case Family::logic: return evalLogic(node, ctx, r);
    case Family::integer: return evalIntegerArithmetic(node, ctx, r);
    case Family::real: return evalRealArithmetic(node, ctx, r);
    case Family::comparison: return evalComparison(node, ctx, r);
    case Family::text: return evalText(node, ctx, r);
    case Family::navigation: return evalNavigation(node, ctx, r);
    case Family::none: break;
  }
  assertionFailed("false", __FILE__, __LINE__);
}

// ---- conditions ------------------------------------------------------------

bool testRecord(dbEngine& engine, const dbExprNode* condition, oid_t oid, const dbTableDefinition* tableRecord,
                const char* parameterBase) {
  // A missing or empty condition accepts every record without building a context.
  if (condition == nullptr || condition->code == opNone) return true;
  dbInheritedAttribute ctx;
  ctx.record = engine.recordAddress(oid);
  ctx.oid = oid;
  ctx.tableRecord = tableRecord;
  ctx.engine = &engine;
  ctx.parameterBase = parameterBase;
  dbResultValue r;
  evalNode(condition, ctx, r);
  return r.bvalue != 0;
}

void reportEvaluationError(dbEngine& engine, const dbEvaluationError& error) {
  // The engine's owner reports the error, and dbEvaluationAbort then unwinds whoever started the
  // evaluation.
  engine.owner.reportError(error.kind, error.message, error.argument);
  throw dbEvaluationAbort{};
}

bool evaluateCondition(dbEngine& engine, const dbExprNode* condition, oid_t oid, const dbTableDefinition* tableRecord,
                       const dbAnyCursor* cursor) {
  try {
    // Query parameters are reached through the cursor while its select runs; with no cursor there
    // is no base.
    const char* parameterBase = cursor != nullptr ? dbCursorAccess::parameterBase(*cursor) : nullptr;
    return testRecord(engine, condition, oid, tableRecord, parameterBase);
  } catch (const dbEvaluationError& e) {
    reportEvaluationError(engine, e);
  }
}

}  // namespace varnel
