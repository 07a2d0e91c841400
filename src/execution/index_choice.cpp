// Choosing which conjunct of an AND an index answers. The first conjunct
// is not always the selective one: a condition reached through inverse
// references may find most of the table while a sibling term finds one
// record, and every record found is then tested against the other terms.
#include <memory>
#include <vector>

#include "execution/index_use.h"
#include "execution/select.h"
#include "execution/evaluator.h"
#include "execution/fast_condition.h"
#include "storage/engine.h"

namespace varnel {

namespace {

// The conjuncts in evaluation order, however the ANDs are nested.
void collectConjuncts(const dbExprNode* node, std::vector<const dbExprNode*>& out) {
  if (node->code == opAnd) {
    collectConjuncts(node->operand[0], out);
    collectConjuncts(node->operand[1], out);
  } else {
    out.push_back(node);
  }
}

// The AND of `terms` in their order, built from `nodes` (which borrow the
// terms); null for no terms.
const dbExprNode* conjunctionOf(const std::vector<const dbExprNode*>& terms, std::vector<dbExprNode>& nodes) {
  if (terms.empty()) return nullptr;
  nodes.assign(terms.size() - 1, dbExprNode{});
  const dbExprNode* right = terms.back();
  for (size_t i = nodes.size(); i-- > 0;) {
    dbExprNode& n = nodes[i];
    n.code = opAnd;
    n.type = exprBoolean;
    n.operand[0] = const_cast<dbExprNode*>(terms[i]);
    n.operand[1] = const_cast<dbExprNode*>(right);
    n.operand[2] = nullptr;
    right = &n;
  }
  return right;
}

}  // namespace

bool tryConjunction(dbEngine& engine, dbFoundIds& out, const dbExprNode* conjunction, dbIndexAnswer& answer) {
  std::vector<const dbExprNode*> terms;
  collectConjuncts(conjunction, terms);

  // Each conjunct's records, found with no filter into a set of their own
  // that holds fewer than the best so far: a worse candidate stops as soon
  // as it is known to be worse, and the winner's records are complete.
  std::unique_ptr<dbFoundIds> best;
  size_t chosen = 0;
  for (size_t k = 0; k < terms.size(); k++) {
    auto found = std::make_unique<dbFoundIds>(out.asker, out.table,
                                              best != nullptr ? best->rowCount() : dbAnyCursor::defaultMaxRows);
    dbIndexAnswer candidate;
    if (!tryIndex(engine, *found, terms[k], nullptr, candidate) || found->limitReached()) continue;
    best = std::move(found);
    chosen = k;
    answer = candidate;
    // Filtering one record costs what a scan pays per row: looking further
    // for none at all would cost more than it could save.
    if (best->rowCount() <= 1) break;
  }
  if (best == nullptr) return false;

  std::vector<const dbExprNode*> others = terms;
  others.erase(others.begin() + static_cast<std::ptrdiff_t>(chosen));
  std::vector<dbExprNode> nodes;
  const dbExprNode* filter = conjunctionOf(others, nodes);
  if (filter == nullptr) {
    best->forEach([&](oid_t id) { return out.add(id); });
    return true;
  }
  // The found records come in key order, each one a cache miss of its own:
  // their index entries and then the records are asked for a little ahead.
  const dbRowTester matches(engine, filter, tableDefinitionOf(engine, out.table), &out.asker);
  constexpr uint32_t entriesAhead = 16, recordsAhead = 8;
  for (const dbSelection::segment* seg = best->ids().head; seg != nullptr; seg = seg->next) {
    for (uint32_t i = 0; i < seg->used; i++) {
      if (i + entriesAhead < seg->used) {
        const oid_t ahead = seg->ids[i + entriesAhead];
        if (ahead < engine.getUsedHandles()) __builtin_prefetch(engine.indexEntryAddress(ahead));
      }
      if (i + recordsAhead < seg->used) {
        // Only the entry is read: recordAddress would wait for the record.
        const oid_t ahead = seg->ids[i + recordsAhead];
        if (ahead < engine.getUsedHandles()) __builtin_prefetch(engine.objectAddress(ahead));
      }
      const oid_t id = seg->ids[i];
      if (!matches(id, engine.recordAddress(id))) continue;
      if (!out.add(id)) return true;
    }
  }
  return true;
}

}  // namespace varnel
