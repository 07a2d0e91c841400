// Stored table definitions: writing them from descriptors, matching them
// against descriptors, converting rows to a new layout, and the row list of
// a table. All of it runs inside a transaction holding the exclusive lock
// (matching also under the shared one).
#pragma once
#include <cstdint>
#include <string>

#include "varnel/class.h"
#include "storage/table_definition.h"

namespace varnel {

class dbEngine;

// The transaction's private copy of a record, with its content
// (writableRecord alone copies only the header links of a shared record).
char* writableRecordCopy(dbEngine& engine, oid_t oid);

// Appends a new record of `size` bytes to the row list of the table whose
// definition is `tableId` (the Metatable for table definitions); returns
// its id. The table's last row is linked to it in place, even when that row
// is shared with the committed state: rollback and recovery cut such links.
oid_t linkNewRow(dbEngine& engine, oid_t tableId, uint32_t size);

// Links a descriptor to a database and its definition record.
void bindTable(dbEngine& engine, dbTableDescriptor* table, oid_t tableId);
oid_t createTableDefinition(dbEngine& engine, dbTableDescriptor* table);
void rewriteTableDefinition(dbEngine& engine, dbTableDescriptor* table, oid_t tableId);
// Rewrites the definition and converts every row to the new layout.
void reshapeTable(dbEngine& engine, oid_t tableId, dbTableDescriptor* table);
// Creates and drops indices to follow the fields' index flags; false when
// that would change indices other applications are using.
bool syncIndices(dbEngine& engine, bool alter, dbTableDescriptor* table);
dbTableDescriptor* findCloneOf(dbEngine& engine, dbTableDescriptor* source);

// The definition record of a descriptor.
uint32_t tableDefinitionSize(const dbTableDescriptor* table);
// Writes everything after the record header; the row list is left empty.
void writeTableDefinition(char* record, const dbTableDescriptor* table);

// True when the stored definition describes exactly the descriptor's
// layout; the fields then take over the stored index ids.
bool isIdenticalDefinition(const dbTableDefinition* def, dbTableDescriptor* table);
// Matches the fields against the stored entries for conversion (fills the
// stored... members, takes over indices of fields that keep their type);
// true when the record format changed.
// A change the stored rows cannot follow sets `refusal` and returns false.
bool matchForConversion(dbTableDefinition* def, dbTableDescriptor* table, const char** refusal);
// Size of a row after conversion, and the conversion itself (everything
// after the header of `destination`, which must be that size).
uint32_t convertedRecordSize(dbTableDescriptor* table, const char* oldImage);
// Whether the row's strings and arrays, in the stored layout matched by
// matchForConversion, lie inside it.
bool rowFitsStoredLayout(dbTableDescriptor* table, const char* image);
void convertRecord(dbTableDescriptor* table, char* destination, const char* oldImage);

// Checks every stored table definition (the Metatable's rows) for what
// matching and record access trust: strings and field entries inside their
// record, row lists and index ids that name objects of the right kind.
// False with `why` set on the first problem; damage of the records
// themselves is thrown as dbDatabaseDamaged.
bool validStoredDefinitions(dbEngine& engine, std::string& why);

}  // namespace varnel
