/*
 * Recycles query elements through one mutex-guarded free list and implements the parts of dbQuery,
 * dbCompiledQuery and queryFragment that drop compiled state or splice element chains. release
 * returns a whole chain in one step, and allocate hands elements out again one at a time. The pool
 * deletes whatever is left on its list when it is destroyed.
 */
#include <mutex>

#include "query/expr.h"
#include "varnel/query.h"

namespace varnel {

namespace {

// Constant-initialised so that it outlives every query with static storage.
struct ElementPool {
  std::mutex mutex;
  dbQueryElement* freeList = nullptr;

  ~ElementPool() {
    while (freeList != nullptr) {
      dbQueryElement* e = freeList;
      freeList = e->link;
      delete e;
    }
  }
};

constinit ElementPool elementPool;

}  // namespace

dbQueryElement* dbQueryElementAllocator::allocate() {
  std::lock_guard<std::mutex> guard(elementPool.mutex);
  dbQueryElement* e = elementPool.freeList;
  // With nothing to reuse, a new element is allocated.
  if (e == nullptr) return new dbQueryElement;
  elementPool.freeList = e->link;
  return e;
}

// lastLink is the address of the last element's link field. The chain from first to that element
// is put in front of the free list in constant time, however long it is.
void dbQueryElementAllocator::release(dbQueryElement* first, dbQueryElement** lastLink) {
  if (first == nullptr) return;
  std::lock_guard<std::mutex> guard(elementPool.mutex);
  *lastLink = elementPool.freeList;
  elementPool.freeList = first;
}

size_t dbQueryElementAllocator::freeCount() {
  std::lock_guard<std::mutex> guard(elementPool.mutex);
  size_t n = 0;
  // This walks the whole free list, so its cost grows with the list.
  for (dbQueryElement* e = elementPool.freeList; e != nullptr; e = e->link) n++;
  return n;
}

void dbCompiledQuery::discardCompiled() {
  if (condition != nullptr) {
    dbExprNodeAllocator::freeTree(condition);
    condition = nullptr;
  }
  // The lists are freed even without a condition: they may exist on their
  // own only transiently, but never leak.
  sortKeys.clear();
  followFields.clear();
  startMode = startAnywhere;
  startVariable = nullptr;
  queryTable = nullptr;
}

void dbQuery::reset() {
  // Elements are released before discardCompiled clears the compiled state.
  releaseElements();
  compiling = false;
  discardCompiled();
}

dbQuery& dbQuery::add(queryFragment& fragment) {
  // The fragment is put in parentheses so that its operators bind only inside it.
  append(dbQueryElement::elementText, "(");
  if (fragment.firstElement != nullptr) {
    *appendLink = fragment.firstElement;
    // The query's append point moves to the fragment's last link, so later appends follow the
    // spliced elements.
    appendLink = fragment.appendLink;
    // The elements now belong to the query.
    fragment.firstElement = nullptr;
    // The fragment is left empty and reusable, with its append point back at its own head.
    fragment.appendLink = &fragment.firstElement;
    fragment.expectsOperand = false;
  }
  append(dbQueryElement::elementText, ")");
  expectsOperand = false;
  return *this;
}

queryFragment::queryFragment(const fieldPath& path) {
  // This produces "structure" or "structure.component" as three text elements.
  append(dbQueryElement::elementText, path.structure);
  if (path.component != nullptr) {
    append(dbQueryElement::elementText, ".");
    append(dbQueryElement::elementText, path.component);
  }
  expectsOperand = false;
}

}  // namespace varnel
