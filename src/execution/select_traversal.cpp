// START FROM ... FOLLOW BY: the traversal that selects along the follow
// fields instead of over the table's rows.
#include <cstdint>
#include <vector>

#include "execution/cursor_access.h"
#include "execution/evaluator.h"
#include "execution/select.h"
#include "schema/record_image.h"
#include "schema/stored_scalars.h"
#include "storage/engine.h"
#include "varnel/array.h"
#include "varnel/class.h"
#include "platform/assert.h"

namespace varnel {

// Selects the records reachable from a start point along the follow fields, depth-first, using an
// explicit stack of ids. The start mode seeds the stack with the first row, the last row, one
// referenced id, or the ids of a reference array given directly or through a pointer. Each popped
// record that is live and not yet visited is tested against the condition and then either added to
// the cursor's selection or marked visited. Its follow fields then push their nonzero, in-range,
// unvisited targets. If sort keys are given, the selection is sorted at the end.
void walkReferences(dbEngine& engine, dbAnyCursor& cursor, const dbCompiledQuery& query) {
  const dbTableDefinition* def = tableDefinitionOf(engine, cursor.getTable());
  std::vector<oid_t> stack;
  stack.reserve(1024);
  auto pushArray = [&](const oid_t* ids, uint32_t n) {
    // Pushed in reverse so that element 0 is popped first, keeping the array's order in the walk.
    for (uint32_t i = n; i-- > 0;) {
      if (ids[i] != 0) stack.push_back(ids[i]);
    }
  };
  switch (query.startMode) {
    case dbCompiledQuery::startAtFirst:
      if (def->firstRow != 0) stack.push_back(def->firstRow);
      break;
    case dbCompiledQuery::startAtLast:
      if (def->lastRow != 0) stack.push_back(def->lastRow);
      break;
    case dbCompiledQuery::startAtReference: {
      const oid_t id = loadStored<oid_t>(query.startVariable);
      if (id != 0) stack.push_back(id);
      break;
    }
    case dbCompiledQuery::startAtReferenceArray:
    case dbCompiledQuery::startAtReferenceArrayPointer: {
      const dbAnyArray* array = query.startMode == dbCompiledQuery::startAtReferenceArray
                                    ? static_cast<const dbAnyArray*>(query.startVariable)
                                    : *static_cast<dbAnyArray* const*>(query.startVariable);
      if (array != nullptr && array->length() != 0) {
        stack.reserve(array->length());
        pushArray(static_cast<const oid_t*>(array->base()), array->length());
      }
      break;
    }
    // An unknown start mode selects nothing and skips the sort.
    default:
      return;
  }

  // The cursor's visited set also drops duplicates; with a limit below 2 it
  // has none, and a set of our own keeps the walk finite.
  cursor.prepareVisitedSet();
  std::vector<uint32_t> ownBits;
  bool own = !dbCursorAccess::skipDuplicates(cursor);
  // One bit per used handle, rounded up to whole 32-bit words: 100 handles give 4 words.
  if (own) ownBits.assign((uint64_t{engine.getUsedHandles()} + 31) / 32, 0);
  auto visited = [&](oid_t id) {
    return own ? (ownBits[id / 32] & (1u << (id % 32))) != 0 : cursor.isVisited(id);
  };
  const dbExprNode* condition = query.condition;

  while (!stack.empty()) {
    oid_t id = stack.back();
    stack.pop_back();
    // An id can be pushed more than once before it is popped, so the visited test is repeated
    // here.
    if (!isLiveRecord(engine, id) || visited(id)) continue;
    if (own) ownBits[id / 32] |= 1u << (id % 32);
    if (condition == nullptr || condition->code == opNone || evaluateCondition(engine, condition, id, def, &cursor)) {
      // When the cursor accepts no more ids, the whole walk ends.
      if (!cursor.addToSelection(id)) break;
    } else {
      // Rejected records are marked too, so they are not evaluated again when reached by another
      // path.
      cursor.markVisited(id);
    }
    const char* record = engine.recordAddress(id);
    for (const followField* f = query.followFields; f != nullptr; f = f->link) {
      const dbFieldDescriptor* fd = f->field;
      const char* at = record + fd->recordOffset;
      if (fd->type == dbField::tpArray) {
        const dbVarying array = referenceArray(engine, record, fd);
        const char* elements = record + array.offs;
        // Walked backward for the same reason as pushArray, so the first element is visited first.
        for (uint32_t i = array.size; i-- > 0;) {
          const oid_t ref = loadStored<oid_t>(elements + size_t{i} * sizeof(oid_t));
          if (ref != 0 && ref < engine.getUsedHandles() && !visited(ref)) stack.push_back(ref);
        }
      } else {
        dbCheck(fd->type == dbField::tpReference, "fd->type == dbField::tpReference");
        const oid_t ref = loadStored<oid_t>(at);
        if (ref != 0 && ref < engine.getUsedHandles() && !visited(ref)) stack.push_back(ref);
      }
    }
  }
  if (query.sortKeys != nullptr) sortSelection(engine, dbCursorAccess::selection(cursor), query.sortKeys);
}

}  // namespace varnel
