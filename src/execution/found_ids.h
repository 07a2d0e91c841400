// Where the planner puts the records an index answer finds, and the sink
// that takes them from a search or walk of an index.
#pragma once
#include <cstdint>
#include <string>

#include "execution/cursor_access.h"
#include "execution/fast_condition.h"
#include "execution/select.h"
#include "index/index.h"

namespace varnel {

// Appends one step of how the rows were found to a plan text.
inline void addPlanStep(std::string& plan, const std::string& step) {
  if (!plan.empty()) plan.append(", ");
  plan.append(step);
}

// The select's own result (its cursor's selection, with the cursor's row
// limit, visited marks and plan text), or a set of the planner's own: the
// records a candidate conjunct finds, held against the best so far, or the
// records of a referenced table before they are mapped back to ours. Either
// way conditions on the found records are tested for `table` with the
// select's parameters.
class dbFoundIds {
 public:
  // The select's result, kept in its cursor.
  explicit dbFoundIds(dbAnyCursor& cursor) : table(cursor.getTable()), asker(cursor), target(&cursor) {}
  // A set of the planner's own of records of `table`, holding at most
  // `maxRows` of them, for the select of `asker`.
  dbFoundIds(const dbAnyCursor& asker, dbTableDescriptor* table, uint32_t maxRows = dbAnyCursor::defaultMaxRows)
      : table(table), asker(asker), maxRows(maxRows) {}
  dbFoundIds(const dbFoundIds&) = delete;
  dbFoundIds& operator=(const dbFoundIds&) = delete;

  // Appends within the row limit, dropping records visited already when the
  // visited marks are kept; false when the limit stops the producer.
  bool add(oid_t id) {
    if (target != nullptr) return target->addToSelection(id);
    if (own.rowCount >= maxRows) return false;
    own.add(id);
    return own.rowCount < maxRows;
  }
  uint32_t rowCount() const { return ids().rowCount; }
  bool limitReached() const { return target != nullptr ? target->limitReached() : own.rowCount >= maxRows; }
  const dbSelection& ids() const { return target != nullptr ? dbCursorAccess::selection(*target) : own; }
  // Calls visit(id) for the ids in their order until it returns false.
  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const dbSelection::segment* seg = ids().head; seg != nullptr; seg = seg->next) {
      for (uint32_t i = 0; i < seg->used; i++) {
        if (!visit(seg->ids[i])) return;
      }
    }
  }

  // From now on a record found again is dropped (an OR chain's terms).
  // Only the select's result keeps marks.
  void keepVisitedMarks() {
    if (target != nullptr) target->prepareVisitedSet();
  }

  // How the rows were found, step by step: ", " between the steps.
  void addPlanStep(const std::string& step) {
    varnel::addPlanStep(target != nullptr ? dbCursorAccess::plan(*target) : ownPlan, step);
  }

  // The table of the found records and the select they are for (whose
  // parameters conditions read).
  dbTableDescriptor* const table;
  const dbAnyCursor& asker;

 private:
  dbAnyCursor* const target = nullptr;
  const uint32_t maxRows = 0;
  dbSelection own;
  std::string ownPlan;
};

// Takes found ids into a result, testing each against `condition` (null:
// none) for the result's table first.
class dbFoundIdsSink final : public dbIdSink {
 public:
  dbFoundIdsSink(dbEngine& engine, dbFoundIds& out, const dbExprNode* condition)
      : dbIdSink(condition != nullptr && condition->code != opNone), out(out),
        test(engine, tests ? condition : nullptr, tests ? tableDefinitionOf(engine, out.table) : nullptr, &out.asker) {}
  bool accepts(oid_t id, const char* record) override { return record != nullptr ? test(id, record) : test(id); }
  bool add(oid_t id) override { return out.add(id); }

 private:
  dbFoundIds& out;
  const dbRowTester test;
};

}  // namespace varnel
