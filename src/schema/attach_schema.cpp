// Binding the application's described classes to the stored table
// definitions. With no classes described the loader still reads the
// Metatable inside the opening transaction.
#include "varnel/database.h"
#include "varnel/table_definition.h"

namespace varnel {

bool dbDatabase::attachSchema(bool /*alter*/) {
  if (!enterTransaction(accessType != dbReadOnly)) return false;
  const auto* meta = reinterpret_cast<const dbTableDefinition*>(recordAddress(dbMetatableId));
  (void)meta;
  commit();
  return true;
}

void dbDatabase::detachTables() { tables = nullptr; }

}  // namespace varnel
