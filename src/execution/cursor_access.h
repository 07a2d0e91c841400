// How the library and its tests reach a cursor's state. The public header
// only befriends dbCursorAccess; select, its planner, the evaluator and
// record maintenance include this header to read and fill the cursor.
#pragma once
#include <string>

#include "varnel/cursor.h"

namespace varnel {

struct dbCursorAccess {
  static dbSelection& selection(dbAnyCursor& c) { return c.selection; }
  static const dbSelection& selection(const dbAnyCursor& c) { return c.selection; }
  static oid_t& currId(dbAnyCursor& c) { return c.currId; }
  static bool& wholeTable(dbAnyCursor& c) { return c.wholeTable; }
  static oid_t& tableFirstId(dbAnyCursor& c) { return c.tableFirstId; }
  static oid_t& tableLastId(dbAnyCursor& c) { return c.tableLastId; }
  static bool skipDuplicates(const dbAnyCursor& c) { return c.skipDuplicates; }
  static void* recordBuffer(const dbAnyCursor& c) { return c.recordBuffer; }
  static bool writeInProgress(const dbAnyCursor& c) { return c.writeInProgress; }
  // While a select runs: what query parameters given as offsets are
  // relative to; null otherwise.
  static const char* parameterBase(const dbAnyCursor& c) { return c.parameterBase; }
  static std::string& plan(dbAnyCursor& c) { return c.plan; }
};

}  // namespace varnel
