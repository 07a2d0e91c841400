// Answering one condition term through an index: comparisons and LIKE
// patterns on indexed fields against constants or parameters, on the
// queried table or on a table reached through references (found records
// are then mapped back through inverse references or through an indexed
// reference field).
#pragma once
#include <string>

#include "execution/found_ids.h"
#include "query/expr.h"

namespace varnel {

enum class dbIndexKind : uint8_t { none, hash, tree };

// How a term was answered, for the no-re-sort rule and the plan text.
struct dbIndexAnswer {
  // The indexed field the cursor's records were found by: the searched
  // field itself for fields of the queried table and inverse expansion, the
  // reference field for the reference-field route.
  const dbFieldDescriptor* field = nullptr;
  const dbFieldDescriptor* searched = nullptr;  // the field of the term
  dbIndexKind kind = dbIndexKind::none;         // index used on `searched`
  enum Route : uint8_t { own, inverse, referenceField } route = own;
  dbIndexKind referenceKind = dbIndexKind::none;  // index used on `field` (referenceField)

  // Ids come in ascending order of `field` of the queried table.
  bool inFieldOrder() const { return route == own; }
  // "hash index on F", "T-tree on F via inverse references", ...
  void describe(std::string& out) const;
};

// Tries to answer `term` with an index; true when `out` now holds the
// answer for it. `andTerm` is the enclosing AND when `term` is its left
// conjunct (its right conjunct then filters every found record), else null.
bool tryIndex(dbEngine& engine, dbFoundIds& out, const dbExprNode* term, const dbExprNode* andTerm,
              dbIndexAnswer& answer);

// Answers a conjunction (an AND of any shape) through the index of the
// conjunct that finds the fewest records, the first of equals; the other
// conjuncts, in their order, then filter those records. False when no
// conjunct can be answered by an index (nothing was added then).
bool tryConjunction(dbEngine& engine, dbFoundIds& out, const dbExprNode* conjunction, dbIndexAnswer& answer);

// Index search for a comparison or LIKE whose left operand loads an indexed
// field of the table of `out`; the filter as for tryIndex. Returns the
// index kind used, none when the term cannot be answered this way (nothing
// was added then).
dbIndexKind searchIndex(dbEngine& engine, dbFoundIds& out, const dbExprNode* comparison, const dbExprNode* andTerm);

// Maps record `id`, found in a referenced table, back along `path` (the
// address operand of the load) to records of the table of `out`, adding
// those that pass `filter`. False when the row limit of `out` stopped it.
bool followInverse(dbEngine& engine, const dbExprNode* path, const dbExprNode* filter, dbFoundIds& out, oid_t id);

// Inverse references followed by this thread so far (the work of the
// inverse route, for tests that bound a query's work).
uint64_t inverseExpansionSteps();

// Whether every reference on `path` can be followed backwards: each has an
// inverse reference, and each array on it is indexed by the variable of
// one of the `existsCount` enclosing EXISTS, innermost first.
bool pathHasInverse(const dbExprNode* path, int existsCount);

}  // namespace varnel
