// Conditions specialised for one select. Scans test every row, and the
// general evaluator pays for its generality on each node (one dispatch for
// every kind, result unions, the context of EXISTS and temporaries). Most
// scan conditions are comparisons and arithmetic on fields of the current
// record against constants and parameters; those are turned into a tree of
// typed nodes whose calls each go to one known target, with the parameters
// read once. Anything else stays with the general evaluator.
#pragma once
#include <memory>
#include <vector>

#include "varnel/cursor.h"
#include "execution/evaluator.h"
#include "query/expr.h"
#include "storage/table_definition.h"
#include "storage/engine.h"

namespace varnel {

namespace fast {
struct Node;
struct BoolNode;
}  // namespace fast

class dbFastCondition {
 public:
  dbFastCondition();
  ~dbFastCondition();
  dbFastCondition(const dbFastCondition&) = delete;
  dbFastCondition& operator=(const dbFastCondition&) = delete;

  // Builds the specialised form with the parameter values as they are now;
  // false when some node is outside what the form covers (or cannot fail
  // the way the general evaluator would report).
  bool prepare(const dbExprNode* condition, const char* parameterBase);
  bool ready() const { return root != nullptr; }
  bool test(const char* record) const;

 private:
  const fast::BoolNode* root = nullptr;
  std::vector<std::unique_ptr<fast::Node>> owned;
  friend struct FastBuilder;
};

// Tests rows of one table for one select: the specialised form when the
// condition allows it, the general evaluator (with its error reporting)
// otherwise. An empty condition accepts every row.
class dbRowTester {
 public:
  dbRowTester(dbEngine& engine, const dbExprNode* condition, const dbTableDefinition* table,
              const dbAnyCursor* cursor);
  bool operator()(oid_t id) const {
    if (all) return true;
    if (quick.ready()) return quick.test(engine.recordAddress(id));
    return evaluateCondition(engine, condition, id, table, cursor);
  }
  // The same for a record already read through recordAddress.
  bool operator()(oid_t id, const char* record) const {
    if (all) return true;
    if (quick.ready()) return quick.test(record);
    return evaluateCondition(engine, condition, id, table, cursor);
  }

 private:
  dbEngine& engine;
  const dbExprNode* condition;
  const dbTableDefinition* table;
  const dbAnyCursor* cursor;
  bool all;
  dbFastCondition quick;
};

}  // namespace varnel
