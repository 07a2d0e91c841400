// Record maintenance: the changes behind inserting, updating and removing
// records. insertRecord and updateRecord enter the exclusive transaction
// themselves; removeRecord expects it held (update cursors hold it);
// clearTable enters it. All of them keep the row list, the indices and the
// inverse references of the table in step with its records.
#pragma once
#include "varnel/class.h"
#include "storage/table_definition.h"
#include "varnel/types.h"

namespace varnel {

class dbEngine;

// When the file cannot grow for a change (a full disk), the failure is
// reported through reportError and, once the handler returns, the whole
// transaction is rolled back and ended: the operation returns 0 or false.
//
// Returns the new record's id (0 when the transaction could not be entered).
oid_t insertRecord(dbEngine& engine, dbTableDescriptor* table, const void* object);
bool updateRecord(dbEngine& engine, oid_t id, dbTableDescriptor* table, const void* object);
bool removeRecord(dbEngine& engine, dbTableDescriptor* table, oid_t id);
bool clearTable(dbEngine& engine, dbTableDescriptor* table);

// Takes the row out of its table's row list and frees it.
void unlinkRow(dbEngine& engine, oid_t tableId, oid_t id);
// `field` is the referencing field (with an inverse); `referencing` the
// record holding it, `target` the record whose inverse field follows.
void addInverse(dbEngine& engine, dbFieldDescriptor* field, oid_t referencing, oid_t target);
void dropInverse(dbEngine& engine, dbFieldDescriptor* field, oid_t referencing, oid_t target);
void dropAllInverses(dbEngine& engine, dbTableDescriptor* table, oid_t id);
// Every cursor of the calling thread standing on `id` fetches again
// (except one whose own update or remove is running).
void refreshCursorsOn(dbEngine& engine, oid_t id);

}  // namespace varnel
