// Binding the application's described classes to the stored table
// definitions: identical definitions are linked, changed ones rewritten
// (converting the rows of non-empty tables), missing ones created; then the
// indices are brought in line with the fields' index flags.
#include <cstring>
#include <string>
#include <vector>

#include "schema/index_hooks.h"
#include "schema/schema_loader.h"
#include "storage/storage_failure.h"
#include "storage/engine.h"
#include "platform/assert.h"

namespace varnel {

namespace {

// Set by useIndexHooks. indexHooks checks it before any index is made, filled or dropped, so hooks
// must be registered before a schema is attached.
const dbIndexHooks* registeredIndexHooks = nullptr;

dbTableDefinition* definitionAt(dbEngine& engine, oid_t id) {
  return reinterpret_cast<dbTableDefinition*>(engine.recordAddress(id));
}

// An index made or changed by this transaction: its rows are not in it yet.
bool isNewIndex(dbEngine& engine, oid_t id) {
  // An id at or past the committed handle count was allocated in this transaction. A lower id
  // whose current entry differs from the committed one was rewritten in it. Either way,
  // syncIndices must add every row to it.
  return id >= engine.getCommittedHandles() || engine.indexEntry(id) != engine.committedEntry(id);
}

// Clears the index ids a descriptor holds, so ids from a stored definition that is about to be
// rewritten are not carried into it.
void forgetIndices(dbTableDescriptor* table) {
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
    fd->hashTable = 0;
    fd->tTree = 0;
  }
}

// hashList selects which list is followed: the hash list through nextHashed, or the tree list
// through nextTreeIndexed.
bool onList(dbFieldDescriptor* list, dbFieldDescriptor* fd, bool hashList) {
  for (; list != nullptr; list = hashList ? list->nextHashed : list->nextTreeIndexed) {
    if (list == fd) return true;
  }
  return false;
}

// An index kept from the stored definition puts its flag back on the field,
// and the field on the index list, so that record changes maintain it.
void takeBackIndexFlags(dbTableDescriptor* table) {
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
    int flag = fd->tTree != 0 ? IndexTree : fd->hashTable != 0 ? IndexHash : 0;
    if (flag == 0) continue;
    fd->indexFlags |= flag;
    // Composite fields and components of arrays get the flag but are never linked into an index
    // list.
    if (fd->type == dbField::tpComposite || (fd->attr & dbFieldDescriptor::ComponentOfArray)) continue;
    // onList keeps a field that is already listed from being linked a second time, which would
    // make the list loop.
    if (flag == IndexTree && !onList(table->treeIndexedFields, fd, false)) {
      fd->nextTreeIndexed = table->treeIndexedFields;
      table->treeIndexedFields = fd;
    } else if (flag == IndexHash && !onList(table->hashIndexed, fd, true)) {
      fd->nextHashed = table->hashIndexed;
      table->hashIndexed = fd;
    }
  }
}

}  // namespace

char* writableRecordCopy(dbEngine& engine, oid_t oid) {
  // The size is read from the current image before writableRecord can give the record a new place.
  uint32_t size = reinterpret_cast<dbRecordHeader*>(engine.recordAddress(oid))->size;  // checks the id first
  offs_t oldPos = engine.indexEntry(oid);
  bool shared = engine.isShared(oid);
  char* rec = engine.writableRecord(oid, size);
  // A shared record still has its old bytes at oldPos, so everything after the header is copied
  // from there into the writable copy.
  if (shared) {
    std::memcpy(rec + sizeof(dbRecordHeader), engine.getImageBase() + oldPos + sizeof(dbRecordHeader),
                size - sizeof(dbRecordHeader));
  }
  return rec;
}

// Allocates a row of size bytes and appends it to the tail of the table's doubly linked row list,
// updating first, last and count in a writable copy of the definition. In an empty table the new
// id becomes both firstRow and lastRow; otherwise the old last row's next is pointed at it.
oid_t linkNewRow(dbEngine& engine, oid_t tableId, uint32_t size) {
  oid_t id = engine.allocateRecord(size);
  auto* table = reinterpret_cast<dbTableDefinition*>(writableRecordCopy(engine, tableId));
  auto* row = reinterpret_cast<dbRecordHeader*>(engine.recordAddress(id));
  row->size = size;
  row->next = 0;
  row->prev = table->lastRow;
  if (table->lastRow != 0) {
    reinterpret_cast<dbRecordHeader*>(engine.recordAddress(table->lastRow))->next = id;
  } else {
    table->firstRow = id;
  }
  table->lastRow = id;
  table->nRows += 1;
  return id;
}

void bindTable(dbEngine& engine, dbTableDescriptor* table, oid_t tableId) {
  // A descriptor is bound to one database at a time. detachTables sets tableId back to 0 so the
  // descriptor can be bound again.
  dbCheck(table->tableId == 0, "((void)\"Table can be used only in one database\", table->tableId == 0)");
  table->ownerDatabase = &engine.owner;
  table->nextInDatabase = engine.tables;
  engine.tables = table;
  table->tableId = tableId;
}

// The definition row is linked into the metatable first. The descriptor is then bound to an id
// whose record already has the definition's size before the definition is written into it.
oid_t createTableDefinition(dbEngine& engine, dbTableDescriptor* table) {
  oid_t id = linkNewRow(engine, dbMetatableId, tableDefinitionSize(table));
  bindTable(engine, table, id);
  writeTableDefinition(engine.recordAddress(id), table);
  return id;
}

// Keeps the stored row list and count, drops every index the stored definition names, and writes
// the descriptor's definition over the record; the indices the descriptor asks for are made later
// by syncIndices.
void rewriteTableDefinition(dbEngine& engine, dbTableDescriptor* table, oid_t tableId) {
  bindTable(engine, table, tableId);
  const dbTableDefinition* stored = definitionAt(engine, tableId);
  uint32_t nRows = stored->nRows;
  oid_t firstRow = stored->firstRow;
  oid_t lastRow = stored->lastRow;
  std::vector<oid_t> hashes, trees;
  for (uint32_t i = 0; i < stored->fields.size; i++) {
    if (stored->field(i)->hashTable != 0) hashes.push_back(stored->field(i)->hashTable);
    if (stored->field(i)->tTree != 0) trees.push_back(stored->field(i)->tTree);
  }
  // Dropping frees objects and may move the image: `stored` is not used
  // past this point.
  for (oid_t id : hashes) indexHooks().dropHashIndex(engine, id);
  for (oid_t id : trees) indexHooks().dropTree(engine, id);
  char* record = engine.writableRecord(tableId, tableDefinitionSize(table));
  writeTableDefinition(record, table);
  auto* def = reinterpret_cast<dbTableDefinition*>(record);
  // These three are restored after the write, since the record is written from the descriptor.
  def->nRows = nRows;
  def->firstRow = firstRow;
  def->lastRow = lastRow;
}

// Rewrites a definition whose rows must change shape, then converts each row, in list order, to
// the new layout.
void reshapeTable(dbEngine& engine, oid_t tableId, dbTableDescriptor* table) {
  auto* def = reinterpret_cast<dbTableDefinition*>(writableRecordCopy(engine, tableId));
  // A damaged definition, or a class changed in a way its rows cannot
  // follow, refuses the open instead of ending the process.
  const char* refusal = nullptr;
  const bool changed = matchForConversion(def, table, &refusal);
  if (refusal != nullptr) engine.reportDamage(std::string("table ") + table->name + ": " + refusal);
  if (!changed) {
    rewriteTableDefinition(engine, table, tableId);
    return;
  }
  // The first row is taken while def still points at the current image; rewriteTableDefinition
  // drops indices, which may move it.
  oid_t row = def->firstRow;
  rewriteTableDefinition(engine, table, tableId);
  std::vector<char> scratch;
  // steps bounds the walk: a list that yields more rows than there are used handles must be
  // revisiting a row.
  for (uint32_t steps = 0; row != 0; steps++) {
    if (steps > engine.getUsedHandles()) engine.reportDamage("a row list goes round a cycle");
    const char* old = engine.recordAddress(row);
    // A row whose strings or arrays lie outside its own bytes is reported before convertRecord
    // reads through them.
    if (!rowFitsStoredLayout(table, old)) {
      engine.reportDamage("row " + std::to_string(row) + " of table " + table->name +
                       " has strings or arrays outside its bytes");
    }
    uint32_t size = convertedRecordSize(table, old);
    offs_t oldPos = engine.indexEntry(row);
    // A shared row keeps its old image readable where it is; a private one
    // may be resized in place or released, so it is read from a copy.
    bool shared = engine.isShared(row);
    // The copy is taken before writableRecord, which may resize or release a private record.
    if (!shared) scratch.assign(old, old + reinterpret_cast<const dbRecordHeader*>(old)->size);
    char* image = engine.writableRecord(row, size);
    convertRecord(table, image, shared ? engine.getImageBase() + oldPos : scratch.data());
    // The next link is read from the converted image, because the old bytes may no longer be
    // readable.
    row = reinterpret_cast<dbRecordHeader*>(image)->next;
  }
}

// Brings the stored indices of a bound table in line with its fields' index flags. Without alter,
// it returns false when an index would have to be removed, or created in a definition that other
// transactions still use. With nothing to change, it returns true and leaves the record alone. New
// indices are filled by one pass over the rows, and then each changed id is written into the
// stored definition.
bool syncIndices(dbEngine& engine, bool alter, dbTableDescriptor* table) {
  const dbTableDefinition* def = definitionAt(engine, table->tableId);
  uint32_t nRows = def->nRows;
  oid_t firstRow = def->firstRow;
  // A definition this transaction rewrote is not in use by anyone else.
  bool written = !engine.isShared(table->tableId);
  int created = 0;
  int removed = 0;
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
    bool composite = fd->type == dbField::tpComposite;
    bool hashFlag = !composite && (fd->indexFlags & IndexHash);
    bool treeFlag = !composite && (fd->indexFlags & IndexTree);
    if (hashFlag && fd->hashTable == 0) {
      // Without alter, creating is still allowed when this transaction wrote the definition,
      // because no one else reads it.
      if (!alter && !written) return false;
      fd->hashTable = indexHooks().newHashIndex(engine, nRows);
      created += 1;
    } else if (!hashFlag && fd->hashTable != 0) {
      if (!alter) return false;
      // Only the descriptor is cleared here; the second pass below drops the stored index.
      fd->hashTable = 0;
      removed += 1;
    }
    if (treeFlag && fd->tTree == 0) {
      if (!alter && !written) return false;
      fd->tTree = indexHooks().newTree(engine);
      created += 1;
    } else if (!treeFlag && fd->tTree != 0) {
      if (!alter) return false;
      fd->tTree = 0;
      removed += 1;
    }
  }
  if (created != 0) {
    engine.markModified();
    // One walk over the rows adds each row to every index that isNewIndex marks as made in this
    // transaction. Indices kept from the stored definition already hold every row.
    for (oid_t row = firstRow; row != 0;) {
      for (dbFieldDescriptor* fd = table->hashIndexed; fd != nullptr; fd = fd->nextHashed) {
        if (fd->hashTable != 0 && isNewIndex(engine, fd->hashTable)) {
          indexHooks().addToHashIndex(engine, fd->hashTable, row, fd->type, fd->recordSize, fd->recordOffset, 2 * nRows);
        }
      }
      for (dbFieldDescriptor* fd = table->treeIndexedFields; fd != nullptr; fd = fd->nextTreeIndexed) {
        if (fd->tTree != 0 && isNewIndex(engine, fd->tTree)) {
          indexHooks().addToTree(engine, fd->tTree, row, fd->type, fd->recordSize, fd->rawCompare, fd->recordOffset);
        }
      }
      row = reinterpret_cast<dbRecordHeader*>(engine.recordAddress(row))->next;
    }
  }
  if (created == 0 && removed == 0) return true;

  // The definition is made writable before its field entries are changed through definitionAt.
  writableRecordCopy(engine, table->tableId);
  bool dropped = false;
  uint32_t i = 0;
  // i indexes the stored fields in step with the chain, so the descriptor's field chain must
  // follow the stored field order.
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable, i++) {
    // Dropping may move the image: the entry is looked up afresh each time.
    oid_t storedHash = definitionAt(engine, table->tableId)->field(i)->hashTable;
    if (storedHash != fd->hashTable) {
      // A stored index is dropped only when the descriptor has none; dbCheck stops one index id
      // from being swapped for another.
      if (storedHash != 0) {
        dbCheck(fd->hashTable == 0, "fd->hashTable == 0");
        indexHooks().dropHashIndex(engine, storedHash);
        dropped = true;
      }
      definitionAt(engine, table->tableId)->field(i)->hashTable = fd->hashTable;
    }
    oid_t storedTree = definitionAt(engine, table->tableId)->field(i)->tTree;
    if (storedTree != fd->tTree) {
      if (storedTree != 0) {
        dbCheck(fd->tTree == 0, "fd->tTree == 0");
        indexHooks().dropTree(engine, storedTree);
        dropped = true;
      }
      definitionAt(engine, table->tableId)->field(i)->tTree = fd->tTree;
    }
  }
  if (dropped) engine.markModified();
  return true;
}

dbTableDescriptor* findCloneOf(dbEngine& engine, dbTableDescriptor* source) {
  for (dbTableDescriptor* table = engine.tables; table != nullptr; table = table->nextInDatabase) {
    if (table->cloneSource == source) return table;
  }
  return nullptr;
}

namespace {

// Binds every described class that may belong to this database, inside the transaction
// attachSchema opened. A failure reports an error and rolls back; success ends in commit.
bool attachDescribedClasses(dbEngine& engine, bool alter) {
  const bool writable = engine.accessType != dbReadOnly;
  // A read-only database cannot be changed, whoever opens it first.
  const bool mayAlter = alter && writable;
  const dbTableDefinition* meta = definitionAt(engine, dbMetatableId);
  const oid_t firstRow = meta->firstRow;
  const oid_t lastRow = meta->lastRow;
  const uint32_t nRows = meta->nRows;
  // cursor keeps its place between classes: each search starts where the previous one stopped,
  // wraps from lastRow to firstRow, and tries at most nRows definitions. With stored tables A, B,
  // C and classes described in that order, each is found on its first probe.
  oid_t cursor = firstRow;

  auto fail = [&](const char* message) {
    engine.owner.reportError(ErrOpenFailed, message);
    engine.rollback();
    return false;
  };

  // Creating or changing definitions and indices may need a larger file:
  // when it cannot grow the failure is reported, the open fails and the
  // file keeps its last committed schema.
  try {
  for (dbTableDescriptor* desc = dbTableDescriptor::chain(); desc != nullptr; desc = desc->chainNext) {
    // Descriptors bound to another database are skipped; those usable by any database get a copy
    // of their own below.
    if (desc->ownerDatabase != nullptr && desc->ownerDatabase != &engine.owner &&
        desc->ownerDatabase != dbTableDescriptor::anyDatabase) {
      continue;
    }
    if (!desc->describeFailure.empty()) {
      engine.owner.reportError(ErrInternal, desc->describeFailure.c_str());
      engine.rollback();
      return false;
    }
    dbTableDescriptor* table = desc;
    dbTableDescriptor* clone = nullptr;
    if (desc->ownerDatabase == dbTableDescriptor::anyDatabase) table = clone = desc->copyForDatabase();
    for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
      fd->hashTable = 0;
      fd->tTree = 0;
      fd->attr &= ~dbFieldDescriptor::Changed;
    }

    oid_t found = 0;
    for (uint32_t probe = 0; probe < nRows; probe++) {
      const dbTableDefinition* def = definitionAt(engine, cursor);
      oid_t here = cursor;
      cursor = cursor == lastRow ? firstRow : def->header.next;
      if (std::strcmp(def->nameText(), table->name) == 0) {
        found = here;
        break;
      }
    }

    if (found != 0) {
      const dbTableDefinition* def = definitionAt(engine, found);
      if (isIdenticalDefinition(def, table)) {
        bindTable(engine, table, found);
      } else {
        forgetIndices(table);
        if (!mayAlter) {
          // The clone is in no engine list yet, so it is deleted before failing.
          delete clone;
          return fail("Incompatible class definition in application");
        }
        engine.markModified();
        if (def->nRows != 0) {
          // Tables with rows are converted row by row; an empty table only has its definition
          // rewritten.
          reshapeTable(engine, found, table);
        } else {
          rewriteTableDefinition(engine, table, found);
        }
      }
      // Restores the flags and list links of indices kept from the stored definition.
      takeBackIndexFlags(table);
    } else {
      if (!writable) {
        delete clone;
        return fail("New table definition can not be added to read only database");
      }
      createTableDefinition(engine, table);
      engine.markModified();
    }
    // A read-only database is attached without touching its indices.
    if (writable && !syncIndices(engine, alter, table)) {
      return fail("Failed to alter indices with active applications");
    }
  }
  } catch (const dbStorageFailure&) {
    // A storage failure thrown while the file grows ends here: the transaction is rolled back and
    // the open fails.
    engine.rollback();
    return false;
  }

  // With every table bound, references held by clones are pointed at this database's clones of
  // their targets. Inverse references are then resolved by name, and each must name this field
  // back, or dbCheck stops.
  for (dbTableDescriptor* table = engine.tables; table != nullptr; table = table->nextInDatabase) {
    if (table->cloneSource != nullptr) {
      for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
        if (fd->refTable == nullptr) continue;
        if (dbTableDescriptor* clone = findCloneOf(engine, fd->refTable)) fd->refTable = clone;
      }
    }
    for (dbFieldDescriptor* fd = table->withInverse; fd != nullptr; fd = fd->nextWithInverse) {
      dbTableDescriptor* target = fd->type == dbField::tpArray ? fd->components->refTable : fd->refTable;
      fd->inverseRef = target != nullptr ? target->findField(fd->inverseRefName) : nullptr;
      dbCheck(fd->inverseRef != NULL && fd->inverseRef->inverseRefName == fd->name,
              "fd->inverseRef != NULL && fd->inverseRef->inverseRefName == fd->name");
    }
  }
  return engine.commit();
}

dbSchemaAttach attachSchema(dbEngine& engine, bool alter) {
  if (!engine.enterTransaction(engine.accessType != dbReadOnly)) return dbSchemaAttach::failed;
  // Damage found in the definitions refuses the open; damage met later
  // (rows of a table being converted, indices) fails it the same way.
  std::string why;
  bool valid = false;
  // Validation runs under survivesDamage. Damage it meets and a false result both refuse the open,
  // and a reason is reported only when validation gave one.
  if (!engine.survivesDamage([&] { valid = validStoredDefinitions(engine, why); }) || !valid) {
    if (!valid && !why.empty()) engine.owner.reportError(ErrOpenFailed, ("Database file was corrupted: " + why).c_str());
    engine.rollback();
    return dbSchemaAttach::refused;
  }
  bool attached = false;
  // Damage met while attaching, and a failed attach, both give failed, unlike the refused result
  // for bad definitions.
  if (!engine.survivesDamage([&] { attached = attachDescribedClasses(engine, alter); })) return dbSchemaAttach::failed;
  return attached ? dbSchemaAttach::bound : dbSchemaAttach::failed;
}

// Unbinds every table of the engine. Clones are deleted, descriptors not bound at description lose
// their owner so another database may take them, and tableId returns to 0 as bindTable requires.
void detachTables(dbEngine& engine) {
  dbTableDescriptor* next;
  for (dbTableDescriptor* table = engine.tables; table != nullptr; table = next) {
    next = table->nextInDatabase;
    table->nextInDatabase = nullptr;
    table->tableId = 0;
    if (table->cloneSource != nullptr) {
      delete table;
    } else if (!table->boundAtDescription) {
      table->ownerDatabase = nullptr;
    }
  }
  engine.tables = nullptr;
}

// The attach and detach pair that registerSchemaBinding hands to the engine.
constexpr dbSchemaBinding schemaBinding = {attachSchema, detachTables};

}  // namespace

void useIndexHooks(const dbIndexHooks* hooks) { registeredIndexHooks = hooks; }

// dbCheck fails if no hooks were registered.
const dbIndexHooks& indexHooks() {
  dbCheck(registeredIndexHooks != nullptr, "registeredIndexHooks != NULL");
  return *registeredIndexHooks;
}

bool registerSchemaBinding() {
  dbEngine::useSchemaBinding(&schemaBinding);
  return true;
}

}  // namespace varnel
