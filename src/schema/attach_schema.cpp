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

namespace varnel {

namespace {

const dbIndexHooks* registeredIndexHooks = nullptr;

#define dbCheck(cond, text) ((cond) ? (void)0 : ::varnel::assertionFailed(text, __FILE__, __LINE__))

dbTableDefinition* definitionAt(dbDatabase* db, oid_t id) {
  return reinterpret_cast<dbTableDefinition*>(db->engine().recordAddress(id));
}

// An index made or changed by this transaction: its rows are not in it yet.
bool isNewIndex(dbDatabase* db, oid_t id) {
  return id >= db->engine().getCommittedHandles() || db->engine().indexEntry(id) != db->engine().committedEntry(id);
}

void forgetIndices(dbTableDescriptor* table) {
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
    fd->hashTable = 0;
    fd->tTree = 0;
  }
}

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
    if (fd->type == dbField::tpComposite || (fd->attr & dbFieldDescriptor::ComponentOfArray)) continue;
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

char* writableRecordCopy(dbDatabase* db, oid_t oid) {
  uint32_t size = reinterpret_cast<dbRecordHeader*>(db->engine().recordAddress(oid))->size;  // checks the id first
  offs_t oldPos = db->engine().indexEntry(oid);
  bool shared = db->engine().isShared(oid);
  char* rec = db->engine().writableRecord(oid, size);
  if (shared) {
    std::memcpy(rec + sizeof(dbRecordHeader), db->engine().getImageBase() + oldPos + sizeof(dbRecordHeader),
                size - sizeof(dbRecordHeader));
  }
  return rec;
}

oid_t linkNewRow(dbDatabase* db, oid_t tableId, uint32_t size) {
  oid_t id = db->engine().allocateRecord(size);
  auto* table = reinterpret_cast<dbTableDefinition*>(writableRecordCopy(db, tableId));
  auto* row = reinterpret_cast<dbRecordHeader*>(db->engine().recordAddress(id));
  row->size = size;
  row->next = 0;
  row->prev = table->lastRow;
  if (table->lastRow != 0) {
    reinterpret_cast<dbRecordHeader*>(db->engine().recordAddress(table->lastRow))->next = id;
  } else {
    table->firstRow = id;
  }
  table->lastRow = id;
  table->nRows += 1;
  return id;
}

void bindTable(dbDatabase* db, dbTableDescriptor* table, oid_t tableId) {
  dbCheck(table->tableId == 0, "((void)\"Table can be used only in one database\", table->tableId == 0)");
  table->ownerDatabase = db;
  table->nextInDatabase = db->engine().tables;
  db->engine().tables = table;
  table->tableId = tableId;
}

oid_t createTableDefinition(dbDatabase* db, dbTableDescriptor* table) {
  oid_t id = linkNewRow(db, dbMetatableId, tableDefinitionSize(table));
  bindTable(db, table, id);
  writeTableDefinition(db->engine().recordAddress(id), table);
  return id;
}

void rewriteTableDefinition(dbDatabase* db, dbTableDescriptor* table, oid_t tableId) {
  bindTable(db, table, tableId);
  const dbTableDefinition* stored = definitionAt(db, tableId);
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
  for (oid_t id : hashes) indexHooks().dropHashIndex(db->engine(), id);
  for (oid_t id : trees) indexHooks().dropTree(db->engine(), id);
  char* record = db->engine().writableRecord(tableId, tableDefinitionSize(table));
  writeTableDefinition(record, table);
  auto* def = reinterpret_cast<dbTableDefinition*>(record);
  def->nRows = nRows;
  def->firstRow = firstRow;
  def->lastRow = lastRow;
}

void reshapeTable(dbDatabase* db, oid_t tableId, dbTableDescriptor* table) {
  auto* def = reinterpret_cast<dbTableDefinition*>(writableRecordCopy(db, tableId));
  // A damaged definition, or a class changed in a way its rows cannot
  // follow, refuses the open instead of ending the process.
  const char* refusal = nullptr;
  const bool changed = matchForConversion(def, table, &refusal);
  if (refusal != nullptr) db->engine().reportDamage(std::string("table ") + table->name + ": " + refusal);
  if (!changed) {
    rewriteTableDefinition(db, table, tableId);
    return;
  }
  oid_t row = def->firstRow;
  rewriteTableDefinition(db, table, tableId);
  std::vector<char> scratch;
  for (uint32_t steps = 0; row != 0; steps++) {
    if (steps > db->engine().getUsedHandles()) db->engine().reportDamage("a row list goes round a cycle");
    const char* old = db->engine().recordAddress(row);
    if (!rowFitsStoredLayout(table, old)) {
      db->engine().reportDamage("row " + std::to_string(row) + " of table " + table->name +
                       " has strings or arrays outside its bytes");
    }
    uint32_t size = convertedRecordSize(table, old);
    offs_t oldPos = db->engine().indexEntry(row);
    // A shared row keeps its old image readable where it is; a private one
    // may be resized in place or released, so it is read from a copy.
    bool shared = db->engine().isShared(row);
    if (!shared) scratch.assign(old, old + reinterpret_cast<const dbRecordHeader*>(old)->size);
    char* image = db->engine().writableRecord(row, size);
    convertRecord(table, image, shared ? db->engine().getImageBase() + oldPos : scratch.data());
    row = reinterpret_cast<dbRecordHeader*>(image)->next;
  }
}

bool syncIndices(dbDatabase* db, bool alter, dbTableDescriptor* table) {
  const dbTableDefinition* def = definitionAt(db, table->tableId);
  uint32_t nRows = def->nRows;
  oid_t firstRow = def->firstRow;
  // A definition this transaction rewrote is not in use by anyone else.
  bool written = !db->engine().isShared(table->tableId);
  int created = 0;
  int removed = 0;
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
    bool composite = fd->type == dbField::tpComposite;
    bool hashFlag = !composite && (fd->indexFlags & IndexHash);
    bool treeFlag = !composite && (fd->indexFlags & IndexTree);
    if (hashFlag && fd->hashTable == 0) {
      if (!alter && !written) return false;
      fd->hashTable = indexHooks().newHashIndex(db->engine(), nRows);
      created += 1;
    } else if (!hashFlag && fd->hashTable != 0) {
      if (!alter) return false;
      fd->hashTable = 0;
      removed += 1;
    }
    if (treeFlag && fd->tTree == 0) {
      if (!alter && !written) return false;
      fd->tTree = indexHooks().newTree(db->engine());
      created += 1;
    } else if (!treeFlag && fd->tTree != 0) {
      if (!alter) return false;
      fd->tTree = 0;
      removed += 1;
    }
  }
  if (created != 0) {
    db->engine().markModified();
    for (oid_t row = firstRow; row != 0;) {
      for (dbFieldDescriptor* fd = table->hashIndexed; fd != nullptr; fd = fd->nextHashed) {
        if (fd->hashTable != 0 && isNewIndex(db, fd->hashTable)) {
          indexHooks().addToHashIndex(db->engine(), fd->hashTable, row, fd->type, fd->recordSize, fd->recordOffset, 2 * nRows);
        }
      }
      for (dbFieldDescriptor* fd = table->treeIndexedFields; fd != nullptr; fd = fd->nextTreeIndexed) {
        if (fd->tTree != 0 && isNewIndex(db, fd->tTree)) {
          indexHooks().addToTree(db->engine(), fd->tTree, row, fd->type, fd->recordSize, fd->rawCompare, fd->recordOffset);
        }
      }
      row = reinterpret_cast<dbRecordHeader*>(db->engine().recordAddress(row))->next;
    }
  }
  if (created == 0 && removed == 0) return true;

  writableRecordCopy(db, table->tableId);
  bool dropped = false;
  uint32_t i = 0;
  for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable, i++) {
    // Dropping may move the image: the entry is looked up afresh each time.
    oid_t storedHash = definitionAt(db, table->tableId)->field(i)->hashTable;
    if (storedHash != fd->hashTable) {
      if (storedHash != 0) {
        dbCheck(fd->hashTable == 0, "fd->hashTable == 0");
        indexHooks().dropHashIndex(db->engine(), storedHash);
        dropped = true;
      }
      definitionAt(db, table->tableId)->field(i)->hashTable = fd->hashTable;
    }
    oid_t storedTree = definitionAt(db, table->tableId)->field(i)->tTree;
    if (storedTree != fd->tTree) {
      if (storedTree != 0) {
        dbCheck(fd->tTree == 0, "fd->tTree == 0");
        indexHooks().dropTree(db->engine(), storedTree);
        dropped = true;
      }
      definitionAt(db, table->tableId)->field(i)->tTree = fd->tTree;
    }
  }
  if (dropped) db->engine().markModified();
  return true;
}

dbTableDescriptor* findCloneOf(dbDatabase* db, dbTableDescriptor* source) {
  for (dbTableDescriptor* table = db->engine().tables; table != nullptr; table = table->nextInDatabase) {
    if (table->cloneSource == source) return table;
  }
  return nullptr;
}

namespace {

bool attachDescribedClasses(dbDatabase& db, bool alter) {
  dbDatabase* const self = &db;
  const bool writable = db.engine().accessType != dbReadOnly;
  // A read-only database cannot be changed, whoever opens it first.
  const bool mayAlter = alter && writable;
  const dbTableDefinition* meta = definitionAt(self, dbMetatableId);
  const oid_t firstRow = meta->firstRow;
  const oid_t lastRow = meta->lastRow;
  const uint32_t nRows = meta->nRows;
  oid_t cursor = firstRow;

  auto fail = [&](const char* message) {
    db.reportError(ErrOpenFailed, message);
    db.rollback();
    return false;
  };

  // Creating or changing definitions and indices may need a larger file:
  // when it cannot grow the failure is reported, the open fails and the
  // file keeps its last committed schema.
  try {
  for (dbTableDescriptor* desc = dbTableDescriptor::chain(); desc != nullptr; desc = desc->chainNext) {
    if (desc->ownerDatabase != nullptr && desc->ownerDatabase != self &&
        desc->ownerDatabase != dbTableDescriptor::anyDatabase) {
      continue;
    }
    if (!desc->describeFailure.empty()) {
      db.reportError(ErrInternal, desc->describeFailure.c_str());
      db.rollback();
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
      const dbTableDefinition* def = definitionAt(self, cursor);
      oid_t here = cursor;
      cursor = cursor == lastRow ? firstRow : def->header.next;
      if (std::strcmp(def->nameText(), table->name) == 0) {
        found = here;
        break;
      }
    }

    if (found != 0) {
      const dbTableDefinition* def = definitionAt(self, found);
      if (isIdenticalDefinition(def, table)) {
        bindTable(self, table, found);
      } else {
        forgetIndices(table);
        if (!mayAlter) {
          delete clone;
          return fail("Incompatible class definition in application");
        }
        db.engine().markModified();
        if (def->nRows != 0) {
          reshapeTable(self, found, table);
        } else {
          rewriteTableDefinition(self, table, found);
        }
      }
      takeBackIndexFlags(table);
    } else {
      if (!writable) {
        delete clone;
        return fail("New table definition can not be added to read only database");
      }
      createTableDefinition(self, table);
      db.engine().markModified();
    }
    if (writable && !syncIndices(self, alter, table)) {
      return fail("Failed to alter indices with active applications");
    }
  }
  } catch (const dbStorageFailure&) {
    db.rollback();
    return false;
  }

  for (dbTableDescriptor* table = db.engine().tables; table != nullptr; table = table->nextInDatabase) {
    if (table->cloneSource != nullptr) {
      for (dbFieldDescriptor* fd = table->fieldChain; fd != nullptr; fd = fd->nextInTable) {
        if (fd->refTable == nullptr) continue;
        if (dbTableDescriptor* clone = findCloneOf(self, fd->refTable)) fd->refTable = clone;
      }
    }
    for (dbFieldDescriptor* fd = table->withInverse; fd != nullptr; fd = fd->nextWithInverse) {
      dbTableDescriptor* target = fd->type == dbField::tpArray ? fd->components->refTable : fd->refTable;
      fd->inverseRef = target != nullptr ? target->findField(fd->inverseRefName) : nullptr;
      dbCheck(fd->inverseRef != NULL && fd->inverseRef->inverseRefName == fd->name,
              "fd->inverseRef != NULL && fd->inverseRef->inverseRefName == fd->name");
    }
  }
  return db.commit();
}

dbSchemaAttach attachSchema(dbDatabase& db, bool alter) {
  if (!db.engine().enterTransaction(db.engine().accessType != dbReadOnly)) return dbSchemaAttach::failed;
  // Damage found in the definitions refuses the open; damage met later
  // (rows of a table being converted, indices) fails it the same way.
  std::string why;
  bool valid = false;
  if (!db.engine().survivesDamage([&] { valid = validStoredDefinitions(&db, why); }) || !valid) {
    if (!valid && !why.empty()) db.reportError(ErrOpenFailed, ("Database file was corrupted: " + why).c_str());
    db.rollback();
    return dbSchemaAttach::refused;
  }
  bool attached = false;
  if (!db.engine().survivesDamage([&] { attached = attachDescribedClasses(db, alter); })) return dbSchemaAttach::failed;
  return attached ? dbSchemaAttach::bound : dbSchemaAttach::failed;
}

void detachTables(dbDatabase& db) {
  dbTableDescriptor* next;
  for (dbTableDescriptor* table = db.engine().tables; table != nullptr; table = next) {
    next = table->nextInDatabase;
    table->nextInDatabase = nullptr;
    table->tableId = 0;
    if (table->cloneSource != nullptr) {
      delete table;
    } else if (!table->boundAtDescription) {
      table->ownerDatabase = nullptr;
    }
  }
  db.engine().tables = nullptr;
}

constexpr dbSchemaBinding schemaBinding = {attachSchema, detachTables};

}  // namespace

void useIndexHooks(const dbIndexHooks* hooks) { registeredIndexHooks = hooks; }

const dbIndexHooks& indexHooks() {
  dbCheck(registeredIndexHooks != nullptr, "registeredIndexHooks != NULL");
  return *registeredIndexHooks;
}

bool registerSchemaBinding() {
  dbEngine::useSchemaBinding(&schemaBinding);
  return true;
}

}  // namespace varnel
