// Helpers of the schema tests: a database that no test opens (for classes
// that are only looked at), a regex matching a literal text, and row access
// below the level of cursors.
#pragma once
#include <string>
#include <vector>

#include "common/test_util.h"
#include "schema/schema_loader.h"
#include "varnel/class.h"
#include "varnel/database.h"

namespace varnel::test {

// Classes registered for this database are skipped by every open.
dbDatabase* layoutOnly();

// A regular expression matching `text` literally.
std::string literally(const std::string& text);

// The descriptors of a table's flat chain, in order.
std::vector<dbFieldDescriptor*> chainOf(const dbTableDescriptor& table);
dbFieldDescriptor* fieldByPath(const dbTableDescriptor& table, const std::string& path);

// Appends a row made from `object` (inside the caller's exclusive
// transaction); returns its id.
oid_t insertRow(dbDatabase& db, dbTableDescriptor& table, const void* object);
// The ids of a table's rows in list order (inside a transaction).
std::vector<oid_t> rowsOf(dbDatabase& db, oid_t tableId);

// The stored definition of a table, by name (inside a transaction).
oid_t definitionId(dbDatabase& db, const char* name);

}  // namespace varnel::test
