// Select by query: compile on demand, then answer the condition through the
// reference shortcut, a traversal, the indices, an ordered T-tree walk or a
// scan, and sort.
#include <cstring>
#include <string>

#include "execution/cursor_access.h"
#include "execution/fast_condition.h"
#include "execution/index_use.h"
#include "execution/select.h"
#include "schema/stored_scalars.h"
#include "varnel/class.h"
#include "execution/evaluator.h"
#include "index/index.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel {

namespace {

// What the index attempts leave for the rest of the select.
struct IndexOutcome {
  bool answered = false;        // the selection holds the answer
  bool needsSort = true;        // with sort keys: the selection still has to be sorted
  bool reverse = false;         // delivered in ascending key order, the single key is DESC
  const dbExprNode* remaining;  // the term still to be tested by the scan
};

// Appends one step of how the rows were found to the plan.
void addPlanStep(dbAnyCursor& cursor, const char* step, const char* field = nullptr) {
  varnel::addPlanStep(dbCursorAccess::plan(cursor), field != nullptr ? std::string(step) + field : std::string(step));
}

void addPlanStep(dbFoundIds& out, const dbIndexAnswer& answer) {
  std::string step;
  answer.describe(step);
  out.addPlanStep(step);
}

// The condition or one term of its OR chain: a conjunction through its most
// selective conjunct, anything else by itself.
bool answerTerm(dbEngine& engine, dbFoundIds& out, const dbExprNode* term, dbIndexAnswer& answer) {
  if (term->code == opAnd) return tryConjunction(engine, out, term, answer);
  return tryIndex(engine, out, term, nullptr, answer);
}

// Answers condition terms through indices: the most selective conjunct of
// an AND (the others filter), or the terms of an OR chain one by one (each
// answered the same way) until one cannot be answered, which is then left to
// the scan (the visited set drops records found twice).
IndexOutcome answerThroughIndices(dbEngine& engine, dbAnyCursor& cursor, const dbCompiledQuery& query) {
  IndexOutcome outcome;
  const dbExprNode* condition = query.condition;
  outcome.remaining = condition;
  if (condition->code == opNone) return outcome;

  dbFoundIds out(cursor);
  dbIndexAnswer answer;
  bool orConsumed = false;
  const dbExprNode* term = condition;
  if (term->code == opOr) out.keepVisitedMarks();
  while (term->code == opOr && !out.limitReached() && answerTerm(engine, out, term->operand[0], answer)) {
    addPlanStep(out, answer);
    orConsumed = true;
    term = term->operand[1];
  }
  outcome.remaining = term;
  outcome.answered = !out.limitReached() && answerTerm(engine, out, term, answer);
  if (!outcome.answered) return outcome;
  addPlanStep(out, answer);

  // An index on a field of our own table delivers ascending key order.
  const sortKey* key = query.sortKeys;
  if (key != nullptr && key->link == nullptr && !orConsumed && answer.inFieldOrder() && key->field == answer.field) {
    outcome.needsSort = false;
    outcome.reverse = !key->ascending;
  }
  return outcome;
}

// `current = <reference parameter>` in either order: the id, or false.
bool referenceShortcut(const dbExprNode* condition, const dbAnyCursor& cursor, oid_t& id) {
  if (condition->code != opRefEq) return false;
  const dbExprNode* left = condition->operand[0];
  const dbExprNode* right = condition->operand[1];
  const dbExprNode* param;
  if (left->code == opCurrent && right->code == opParamReference) {
    param = right;
  } else if (right->code == opCurrent && left->code == opParamReference) {
    param = left;
  } else {
    return false;
  }
  id = loadStored<oid_t>(parameterAddress(param, dbCursorAccess::parameterBase(cursor)));
  return true;
}

bool orderedWalk(dbEngine& engine, dbAnyCursor& cursor, const dbCompiledQuery& query, const dbExprNode* remaining) {
  const sortKey* key = query.sortKeys;
  if (key == nullptr || key->link != nullptr || key->field->tTree == 0 || cursor.rowCount() != 0) {
    return false;
  }
  addPlanStep(cursor, "T-tree walk on ", key->field->pathName);
  const oid_t tree = key->field->tTree;
  dbFoundIds out(cursor);
  dbFoundIdsSink sink(engine, out, remaining);
  if (key->ascending) {
    treeWalkForward(engine, tree, sink);
  } else {
    treeWalkBackward(engine, tree, sink);
  }
  return true;
}

// Returns true when the result is in sort-key order already.
bool scan(dbEngine& engine, dbAnyCursor& cursor, const dbCompiledQuery& query, const dbExprNode* remaining) {
  const dbTableDefinition* def = tableDefinitionOf(engine, cursor.getTable());
  if (cursor.rowCount() == 0 && engine.scanThreads > 1 && def->nRows >= 1000 &&
      cursor.getMaxRows() >= dbAnyCursor::defaultMaxRows) {
    parallelScan(engine, cursor, remaining, query.sortKeys, engine.scanThreads);
    addPlanStep(cursor, "parallel scan over ");
    dbCursorAccess::plan(cursor).append(std::to_string(engine.scanThreads)).append(" threads");
    return true;
  }
  // Indexed OR terms may have filled the selection to its limit already.
  if (cursor.limitReached()) return false;
  addPlanStep(cursor, "scan");
  dbRowTester matches(engine, remaining, def, &cursor);
  for (dbRowWalk row(engine, def->firstRow); row.current() != 0; row.next()) {
    if (matches(row.current()) && !cursor.addToSelection(row.current())) break;
  }
  return false;
}

void run(dbEngine& engine, dbAnyCursor& cursor, const dbCompiledQuery& query) {
  if (query.startMode != dbCompiledQuery::startAnywhere) {
    cursor.linkToThread();
    dbCursorAccess::plan(cursor) = "traversal";
    walkReferences(engine, cursor, query);
    return;
  }
  const dbExprNode* condition = query.condition;
  if (condition->code == opNone && query.sortKeys == nullptr) {
    selectAll(engine.owner, cursor);
    dbCursorAccess::plan(cursor) = "all rows";
    return;
  }
  oid_t id;
  if (referenceShortcut(condition, cursor, id)) {
    dbCursorAccess::plan(cursor) = "reference";
    // An id that names no record selects nothing.
    if (isLiveRecord(engine, id)) {
      cursor.positionAt(id);
    } else {
      cursor.linkToThread();
    }
    return;
  }
  cursor.linkToThread();

  IndexOutcome outcome = answerThroughIndices(engine, cursor, query);
  if (outcome.answered) {
    if (query.sortKeys != nullptr) {
      if (outcome.needsSort) {
        sortSelection(engine, dbCursorAccess::selection(cursor), query.sortKeys);
        dbCursorAccess::plan(cursor).append(", sorted");
      } else if (outcome.reverse) {
        dbCursorAccess::selection(cursor).reverse();
      }
    }
    return;
  }
  if (orderedWalk(engine, cursor, query, outcome.remaining)) return;
  bool ordered = scan(engine, cursor, query, outcome.remaining);
  if (query.sortKeys != nullptr && !ordered) {
    sortSelection(engine, dbCursorAccess::selection(cursor), query.sortKeys);
    dbCursorAccess::plan(cursor) += ", sorted";
  }
}

}  // namespace

void select(dbDatabase& db, dbAnyCursor& cursor, dbQuery& query) {
  dbEngine& engine = engineOf(db);
  if (!engine.isOpen()) return reportFailedCheck(&db, "opened", __FILE__, __LINE__);
  if (engine.threadContext() == nullptr) return reportFailedCheck(&db, "ctx != NULL", __FILE__, __LINE__);
  dbCursorAccess::plan(cursor).clear();
  bool compiled = false;
  if (!engine.survivesDamage([&] { compiled = dbCompiler::forThread(db).ensureCompiled(cursor.getTable(), query); }) ||
      !compiled) {
    return;
  }
  if (!engine.enterTransaction(cursor.getType() == dbCursorForUpdate)) return;
  // An evaluation error ends the select with nothing selected.
  try {
    run(engine, cursor, query);
  } catch (const dbEvaluationAbort&) {
    dbCursorAccess::selection(cursor).clear();
    dbCursorAccess::currId(cursor) = 0;
  } catch (const dbEvaluationError& e) {
    dbCursorAccess::selection(cursor).clear();
    dbCursorAccess::currId(cursor) = 0;
    try {
      reportEvaluationError(engine, e);
    } catch (const dbEvaluationAbort&) {
    }
  } catch (...) {
    // Damage (reported where it was met), a failed check or any other
    // failure: nothing of the transaction is kept.
    dbCursorAccess::selection(cursor).clear();
    dbCursorAccess::currId(cursor) = 0;
    engine.reportFailure(std::current_exception());
    engine.abandonTransactionQuietly();
  }
}

}  // namespace varnel
