// The expression evaluator: computes a compiled condition (a dbExprNode
// tree) against one stored record, read in place in the mapped image.
//
//   if (evaluateCondition(db, query.condition, id, tableRecord, &cursor)) ...
//
// Errors (division by zero, index out of range, null reference...) go to
// db.reportError. When the handler returns (the standard one always does),
// the evaluation is abandoned by throwing dbEvaluationAbort, which select
// execution catches (the select then ends with an empty cursor).
//
// Defined results for values a query can produce:
// - integer arithmetic wraps (two's complement); the most negative integer
//   divided by -1 is the most negative integer, its negation and ABS too;
// - REAL to INTEGER truncates; NaN gives 0, values beyond the 64-bit range
//   give the nearest end of the range;
// - an EXISTS ends false as soon as its body is false without having read
//   the variable (the body then has that value for every index), so a body
//   that short-circuits around its only index cannot loop for ever; every
//   other iteration indexes an array or string by the variable and so ends
//   at its end.
#pragma once
#include <cstddef>
#include <cstdint>

#include "query/expr.h"
#include "storage/unreported_error.h"
#include "storage/file_layout.h"

namespace varnel {

class dbEngine;
class dbAnyCursor;
struct dbTableDefinition;

// Where a parameter node's value lies: a select that runs with a parameter
// base (a query shared by objects of one class) gives its parameters as
// offsets from it; otherwise `var` is the address itself.
inline const char* parameterAddress(const dbExprNode* node, const char* base) {
  const char* var = static_cast<const char*>(node->var);
  return base != nullptr ? base + reinterpret_cast<uintptr_t>(var) : var;
}

constexpr uint32_t dbEvaluatorArenaSize = 8192;
constexpr unsigned dbMaxExistsSlots = 4;

// One evaluation step's value.
struct dbResultValue {
  union {
    uint32_t bvalue;  // boolean: 0 or 1
    int64_t ivalue;
    double fvalue;
    oid_t oid;
    struct {
      const char* base;
      uint32_t size;  // strings: NUL included; arrays: element count
    } str, array;
    const char* base;  // record, array element or raw field address
  };
};

// Thrown after an evaluation error was reported and the handler returned.
struct dbEvaluationAbort {};

// The context of one evaluation: the record under test and the scratch
// space of its temporaries.
class dbInheritedAttribute {
 public:
  struct ExistsSlot {
    int32_t index;
    bool used;  // the variable was read in the current iteration
  };

  const char* record = nullptr;
  oid_t oid = 0;
  const dbTableDefinition* tableRecord = nullptr;
  dbEngine* engine = nullptr;
  void* temporaries = nullptr;  // chain of heap blocks
  const char* parameterBase = nullptr;
  uint32_t bufferUsed = 0;
  ExistsSlot existsSlots[dbMaxExistsSlots] = {};
  alignas(8) char buffer[dbEvaluatorArenaSize];

  dbInheritedAttribute() = default;
  ~dbInheritedAttribute() { freeTemporaries(); }
  dbInheritedAttribute(const dbInheritedAttribute&) = delete;
  dbInheritedAttribute& operator=(const dbInheritedAttribute&) = delete;

  void freeTemporaries();
  // Number of heap blocks currently held (for tests).
  size_t heapTemporaries() const;
};

char* allocateTemporary(size_t size, dbInheritedAttribute& context);
char* copyTemporary(const char* text, dbInheritedAttribute& context);

// Evaluates `node` into `result`; throws dbEvaluationError on an error
// (nothing reported yet).
void evalNode(const dbExprNode* node, dbInheritedAttribute& context, dbResultValue& result);

// Tests one record without reporting: throws dbEvaluationError.
bool testRecord(dbEngine& engine, const dbExprNode* condition, oid_t oid, const dbTableDefinition* tableRecord,
                const char* parameterBase);

// Tests one record; errors are reported through the application's handler
// (engine.owner.reportError) and, when
// the handler returns, dbEvaluationAbort is thrown.
bool evaluateCondition(dbEngine& engine, const dbExprNode* condition, oid_t oid, const dbTableDefinition* tableRecord,
                       const dbAnyCursor* cursor);

// Reports an evaluation error and throws dbEvaluationAbort.
[[noreturn]] void reportEvaluationError(dbEngine& engine, const dbEvaluationError& error);

// Pattern matching of LIKE ('%' any sequence, '_' one character); `escape`
// 0 means no escape character.
bool matchLike(const char* value, const char* pattern, char escape);
// Whether `needle` (size with NUL) occurs in `text` (size with NUL).
bool containsText(const char* text, uint32_t textSize, const char* needle, uint32_t needleSize);

}  // namespace varnel
