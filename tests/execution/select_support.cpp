/*
 * Captures evaluation errors, opens each test database on a fresh temporary file and rolls it back
 * on destruction, and maps a described table to the database's clone of it.
 */
#include "execution/select_support.h"

#include <unistd.h>

#include <atomic>

#include "schema/schema_loader.h"
#include "varnel/short_names.h"
#include "storage/engine_access.h"

namespace varnel::test {

void EvalDatabase::reportError(int kind, const char* message, int argument) {
  // A null message is stored as an empty string.
  errors.push_back({kind, message != nullptr ? message : "", argument});
}

OpenDatabase::OpenDatabase(uint32_t scanThreads) {
  static std::atomic<int> counter{0};
  db = std::make_unique<EvalDatabase>(dbAllAccess, 0, 0, 0, scanThreads);
  // The process id plus the counter keeps names distinct within one process and across test
  // processes running at once.
  std::string name = "select" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (!db->open(name.c_str(), dir.path("select.mem").c_str())) {
    ADD_FAILURE() << "open failed";
  }
}

OpenDatabase::~OpenDatabase() {
  if (db->isOpen()) {
    db->rollback();
    db->close();
  }
}

dbTableDescriptor* tableIn(dbDatabase& db, dbTableDescriptor* described) {
  dbTableDescriptor* clone = findCloneOf(engineOf(db), described);
  // Falls back to the given descriptor when the engine has no clone of it.
  return clone != nullptr ? clone : described;
}

}  // namespace varnel::test

using varnel::test::eItem;
using varnel::test::eNode;
using varnel::test::eRow;
REGISTER_IN(eItem, varnel::dbTableDescriptor::anyDatabase);
REGISTER_IN(eRow, varnel::dbTableDescriptor::anyDatabase);
REGISTER_IN(eNode, varnel::dbTableDescriptor::anyDatabase);
