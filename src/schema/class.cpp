// Field and table descriptors: construction, the record layout computed
// from a class description, lookup and destruction.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "varnel/class.h"
#include "schema/fetch_plan.h"
#include "schema/symbol_table.h"
#include "platform/assert.h"
#include "storage/file_layout.h"

namespace varnel {

namespace {

// A distinguished address: never dereferenced.
char anyDatabaseMarker;

// A function-local static, so the chain head is ready for any descriptor constructed during static
// initialisation, whatever order the translation units run in.
dbTableDescriptor*& chainHead() {
  static dbTableDescriptor* head = nullptr;
  return head;
}

// Alignments need not be powers of two (raw binary fields align to their
// size).
uint32_t roundUp(uint32_t value, uint32_t alignment) {
  // An alignment of 0 or 1 leaves the value unchanged and avoids dividing by zero; e.g.
  // roundUp(13, 6) = (13 + 5) / 6 * 6 = 18.
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// Object-side alignment of a field, where the application layout differs
// from the stored one (pointers and array objects on this platform).
uint32_t objectAlignment(const dbFieldDescriptor* fd) {
  // In the record a string or array takes 8 bytes aligned to 4, but in the application object it
  // is a char* or a dbAnyArray, so the host alignment is used for those.
  switch (fd->type) {
    case dbField::tpString:
      return alignof(char*);
    case dbField::tpArray:
      return alignof(dbAnyArray);
    default:
      return fd->alignTo;
  }
}

// The field of the sibling ring starting at `first` that `matches`; every
// lookup of a column or component by name walks the ring here.
template <class Match>
dbFieldDescriptor* findInRing(dbFieldDescriptor* first, Match matches) {
  // An empty ring gives nullptr; the walk also stops on a null link, so a chain that is not closed
  // still ends.
  dbFieldDescriptor* fd = first;
  if (fd == nullptr) return nullptr;
  do {
    if (matches(fd)) return fd;
    fd = fd->siblingNext;
  } while (fd != nullptr && fd != first);
  return nullptr;
}

char* copyText(const std::string& text) {
  // Freed with std::free by the field destructor, or when buildFieldList replaces a path name.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Deletes a ring with everything it owns. Methods do not own their
// `components` (that is the level they belong to).
void deleteRing(dbFieldDescriptor* first) {
  if (first == nullptr) return;
  dbFieldDescriptor* fd = first;
  do {
    // Read before the delete, which frees the node holding the link.
    dbFieldDescriptor* next = fd->siblingNext;
    // buildFieldList points a method's components at the first field of its own level, so deleting
    // them here would free that level twice.
    if (fd->method == nullptr) deleteRing(fd->components);
    delete fd;
    fd = next;
  } while (fd != first);
}

}  // namespace

// A non-null pointer compared by address only, giving copies a database value distinct from
// nullptr and from any real database.
dbDatabase* const dbTableDescriptor::anyDatabase = reinterpret_cast<dbDatabase*>(&anyDatabaseMarker);

// --- field descriptors ------------------------------------------------------

dbFieldDescriptor::dbFieldDescriptor(const char* fieldName, uint32_t offset, uint32_t size, int flags,
                                     const char* inverse, dbFieldDescriptor* fieldComponents)
    : name(fieldName),
      inverseRefName(inverse),
      indexFlags(flags),
      objectOffset(offset),
      components(fieldComponents),
      recordSize(size),
      objectSize(size),
      alignTo(size) {
  // A new descriptor is a one-element ring, so appendToRing can link onto it straight away.
  siblingNext = siblingPrev = this;
  // Names are interned so lookups can compare pointers (see findComponent and findField).
  dbSymbolTable::intern(name);
  if (inverseRefName != nullptr) dbSymbolTable::intern(inverseRefName);
}

dbFieldDescriptor::dbFieldDescriptor(const char* fieldName) : name(fieldName) {
  siblingNext = siblingPrev = this;
  // An alignment of 0 makes roundUp leave offsets unchanged.
  alignTo = 0;
  dbSymbolTable::intern(name);
}

dbFieldDescriptor::~dbFieldDescriptor() {
  std::free(pathName);
  delete method;
}

dbFieldDescriptor* dbFieldDescriptor::findComponent(const char* internedName) const {
  // Compares pointers, not text, so the argument must be the interned name.
  return findInRing(components, [internedName](const dbFieldDescriptor* fd) { return fd->name == internedName; });
}

// Inserts next just before this, that is at the tail of the ring whose head is this: after
// appending B and then C to A, the ring reads A, B, C, A. Next's own links are overwritten, so it
// should not already be in another ring.
void dbFieldDescriptor::appendToRing(dbFieldDescriptor* next) {
  next->siblingNext = this;
  next->siblingPrev = siblingPrev;
  siblingPrev->siblingNext = next;
  siblingPrev = next;
}

// The list order is kept and the first element becomes the ring head; an empty list gives nullptr.
dbFieldDescriptor* dbLinkFields(std::initializer_list<dbFieldDescriptor*> fields) {
  dbFieldDescriptor* first = nullptr;
  for (dbFieldDescriptor* fd : fields) {
    if (first == nullptr) {
      first = fd;
    } else {
      first->appendToRing(fd);
    }
  }
  return first;
}

namespace dbDescription {

// The size given to the constructor stays as the record size, object size and alignment.
void asScalar(dbFieldDescriptor* fd, int code) { fd->type = fd->hostType = code; }

void asString(dbFieldDescriptor* fd) {
  fd->type = fd->hostType = dbField::tpString;
  // A string keeps 8 bytes in the record, aligned to 4; its one "[]" component describes the
  // 1-byte characters.
  fd->recordSize = 8;
  fd->alignTo = 4;
  auto* element = new dbFieldDescriptor("[]", 0, 1, 0);
  element->type = element->hostType = dbField::tpInteger1;
  fd->components = element;
}

void asReference(dbFieldDescriptor* fd, dbTableDescriptor* target) {
  fd->type = fd->hostType = dbField::tpReference;
  fd->refTable = target;
  // A reference takes 4 bytes in the record, aligned to 4.
  fd->recordSize = fd->alignTo = 4;
}

void asArray(dbFieldDescriptor* fd, dbArrayBuilder builder, dbFieldDescriptor* element) {
  fd->type = fd->hostType = dbField::tpArray;
  fd->recordSize = 8;
  fd->alignTo = 4;
  // The object holds a dbAnyArray, so record and object sizes differ from here on.
  fd->objectSize = sizeof(dbAnyArray);
  fd->arrayBuilder = builder;
  fd->components = element;
}

void asComposite(dbFieldDescriptor* fd, dbFieldDescriptor* fieldComponents) {
  fd->type = fd->hostType = dbField::tpComposite;
  // The composite's sizes and alignment are left for buildFieldList to compute from the
  // components.
  fd->components = fieldComponents;
}

void asBytes(dbFieldDescriptor* fd) { fd->type = fd->hostType = dbField::tpBytes; }

// A failed check met while a class's fields are being described; unwinding
// from there would lose the fields described so far, so the table
// descriptor raises it once the description is whole.
std::string& pendingFailure() {
  // Each thread keeps its own text; only the first failure is kept until the table descriptor
  // raises it.
  thread_local std::string text;
  return text;
}

void asMethod(dbFieldDescriptor* fd, int resultType, dbTableDescriptor* target, dbAnyMethodTrampoline* method) {
  fd->hostType = fd->type = resultType;
  // Only result types up to tpReference can be encoded as a method type.
  if (!(fd->type <= dbField::tpReference)) {
    // The trampoline is freed here, since the field will not own it.
    delete method;
    try {
      assertionFailed("fd->type <= dbField::tpReference", __FILE__, __LINE__);
    } catch (const dbAssertionFailure& e) {
      if (pendingFailure().empty()) pendingFailure() = e.text;
    }
    // The rejected field keeps the bare method type and no trampoline.
    fd->type = dbField::tpMethodLogical;
    return;
  }
  // Encodes the result type as an offset from tpMethodLogical; hostType keeps the plain result
  // type.
  fd->type = dbField::tpMethodLogical + resultType;
  fd->refTable = target;
  fd->method = method;
}

}  // namespace dbDescription

// --- table descriptors ------------------------------------------------------

dbTableDescriptor::dbTableDescriptor(const char* tableName, dbDatabase* database, uint32_t size,
                                     dbFieldDescriptor* (*describe)(), dbTableDescriptor* source)
    : name(tableName), ownerDatabase(database), describeFields(describe), declaredSize(size) {
  cloneSource = source;
  // Only descriptors without a source join the global chain, pushed at its head, so the chain
  // lists the newest first.
  if (source == nullptr) {
    chainNext = chainHead();
    chainHead() = this;
  }
  dbSymbolTable::intern(name);
  boundAtDescription = database != nullptr;
  // Descriptors are built during static initialisation, where nothing could
  // catch a failed check: it is kept and reported by the open.
  try {
    buildDescription(tableName);
  } catch (const dbAssertionFailure& e) {
    describeFailure = e.text;
    std::fprintf(stderr, "%s\n", e.text.c_str());
  }
  // Built even when the description failed, from whatever columns were described.
  fetchPlan = new dbFetchPlan(firstColumn);
}

void dbTableDescriptor::buildDescription(const char* tableName) {
  firstColumn = describeFields();
  if (!dbDescription::pendingFailure().empty()) {
    // The text is moved out, and the clear on the next line guarantees the moved-from string is
    // empty for the next table.
    dbAssertionFailure failure{std::move(dbDescription::pendingFailure())};
    dbDescription::pendingFailure().clear();
    throw failure;
  }
  hashIndexed = treeIndexedFields = withInverse = nullptr;
  fieldChain = nullptr;
  // Each laid-out field is stored through this link, which keeps fieldChain in field order.
  lastFieldLink = &fieldChain;
  tableId = 0;
  nFields = nColumns = 0;
  // Record offsets start after the header, so the first column follows it.
  fixedSize = sizeof(dbRecordHeader);
  objectSize = 0;

  // Cleared as soon as any field's object and record layouts differ.
  int attr = dbFieldDescriptor::LayoutMatches;
  uint32_t objectAlign = 1;
  // At the top level both index kinds are allowed, and object offsets are measured from the header
  // size.
  uint32_t align = buildFieldList(firstColumn, "", sizeof(dbRecordHeader), IndexHash | IndexTree, attr, objectAlign);
  // Pads the object to the larger of both alignments; e.g. 13 bytes with alignments 4 and 8 gives
  // 16.
  objectSize = roundUp(objectSize, align > objectAlign ? align : objectAlign);
  if (objectSize < declaredSize) {
    std::fprintf(stderr, "Warning: may be not all fields of the class '%s' were described\n", tableName);
  }
  *lastFieldLink = nullptr;
}

dbTableDescriptor::~dbTableDescriptor() {
  if (cloneSource == nullptr) {
    // Walks the links rather than the nodes, so removing the head needs no special case.
    for (dbTableDescriptor** link = &chainHead(); *link != nullptr; link = &(*link)->chainNext) {
      if (*link == this) {
        *link = chainNext;
        break;
      }
    }
  }
  delete fetchPlan;
  // Frees every field ring, with method trampolines, path names and nested components.
  deleteRing(firstColumn);
}

dbTableDescriptor* dbTableDescriptor::copyForDatabase() {
  // The new descriptor runs describeFields again, so it owns fresh field descriptors; its source
  // keeps it out of the chain.
  return new dbTableDescriptor(name, anyDatabase, declaredSize, describeFields, this);
}

dbTableDescriptor* dbTableDescriptor::chain() { return chainHead(); }

dbFieldDescriptor* dbTableDescriptor::findField(const char* internedName) const {
  return findInRing(firstColumn, [internedName](const dbFieldDescriptor* fd) { return fd->name == internedName; });
}

dbFieldDescriptor* dbTableDescriptor::findFieldByText(const char* text) const {
  // Matches by text, for names that were not interned.
  return findInRing(firstColumn, [text](const dbFieldDescriptor* fd) { return std::strcmp(fd->name, text) == 0; });
}

uint32_t dbTableDescriptor::buildFieldList(dbFieldDescriptor* first, const char* prefix, uint32_t base, int mask,
                                           int& attr, uint32_t& objectAlign) {
  // The largest record alignment at this level, returned so a composite can align itself to it.
  uint32_t largest = 1;
  if (first == nullptr) return largest;
  dbFieldDescriptor* field = first;
  do {
    // Once a method appears, the inner loop handles every remaining field of the ring and the
    // outer loop ends.
    if (field->method != nullptr) {
      dbCheck(field != first, "((void)\"Not empty record\", field != first)");
      do {
        dbCheck(field->method != NULL, "((void)\"Methods should be specified after variables\", field->method != NULL)");
        std::free(field->pathName);
        field->pathName = copyText(std::string(prefix) + field->name);
        field->ownerTable = this;
        // A method takes the record offset and, as components, the first field of the level it
        // belongs to.
        field->recordOffset = first->recordOffset;
        field->components = first;
        if (attr & dbFieldDescriptor::LayoutMatches) field->method = field->method->directVariant();
        field = field->siblingNext;
      } while (field != first);
      break;
    }

    std::free(field->pathName);
    field->pathName = copyText(std::string(prefix) + field->name);
    // Only top-level fields count as columns.
    if (*prefix == '\0') nColumns += 1;
    field->ownerTable = this;
    // Clears the index bits the mask does not allow and keeps every other flag; array elements get
    // mask 0 and components get their composite's flags.
    field->indexFlags &= mask | ~(IndexHash | IndexTree);
    field->attr = (attr & dbFieldDescriptor::ComponentOfArray) | dbFieldDescriptor::LayoutMatches;
    if (field->inverseRefName != nullptr) {
      dbCheck(!(attr & dbFieldDescriptor::ComponentOfArray) &&
                  (field->type == dbField::tpReference ||
                   (field->type == dbField::tpArray && field->components->type == dbField::tpReference)),
              "!(attr & dbFieldDescriptor::ComponentOfArray) && (field->type == dbField::tpReference || "
              "(field->type == dbField::tpArray && field->components->type==dbField::tpReference))");
      // Pushed at the head, so withInverse lists fields in reverse order.
      field->nextWithInverse = withInverse;
      withInverse = field;
    }
    *lastFieldLink = field;
    lastFieldLink = &field->nextInTable;
    field->ordinal = nFields++;

    switch (field->type) {
      case dbField::tpArray: {
        // Array elements are laid out from offset 0, apart from the record, so the running sizes
        // are saved and restored around them.
        uint32_t savedFixed = fixedSize;
        uint32_t savedObject = objectSize;
        fixedSize = 0;
        attr |= dbFieldDescriptor::HasArrayParts;
        attr &= ~dbFieldDescriptor::LayoutMatches;
        field->attr |= dbFieldDescriptor::ComponentOfArray;
        uint32_t elementAlign = 1;
        buildFieldList(field->components, field->pathName, 0, 0, field->attr, elementAlign);
        if (field->components->recordSize != field->components->objectSize) {
          field->attr &= ~dbFieldDescriptor::LayoutMatches;
        }
        fixedSize = savedFixed;
        // The elements' object bytes are discarded; the array adds only its dbAnyArray, aligned
        // for that type.
        objectSize = roundUp(savedObject, alignof(dbAnyArray)) + sizeof(dbAnyArray);
        break;
      }
      case dbField::tpComposite: {
        std::string componentPrefix = std::string(field->pathName) + ".";
        uint32_t savedFixed = fixedSize;
        uint32_t savedObject = objectSize;
        objectSize = 0;
        uint32_t componentObjectAlign = 1;
        // Components are placed in the same record from the current fixedSize, with object offsets
        // shifted by the composite's own offset.
        uint32_t a = buildFieldList(field->components, componentPrefix.c_str(), base + field->objectOffset,
                                    field->indexFlags, field->attr, componentObjectAlign);
        field->alignTo = a;
        field->recordOffset = field->components->recordOffset;
        attr |= field->attr & dbFieldDescriptor::HasArrayParts;
        if (!(field->attr & dbFieldDescriptor::LayoutMatches)) attr &= ~dbFieldDescriptor::LayoutMatches;
        // The bytes the components consumed, rounded up: e.g. from 20 to 30 with alignment 4 gives
        // 12.
        field->recordSize = roundUp(fixedSize - savedFixed, a);
        if ((field->attr & dbFieldDescriptor::HasArrayParts) && a < 4) a = 4;
        if (componentObjectAlign > a) a = componentObjectAlign;
        if (a > objectAlign) objectAlign = a;
        // E.g. 6 bytes before, a 10-byte composite and alignment 4 give 8 + 12 = 20.
        objectSize = roundUp(objectSize, a) + roundUp(savedObject, a);
        break;
      }
      case dbField::tpString:
        attr |= dbFieldDescriptor::HasArrayParts;
        attr &= ~dbFieldDescriptor::LayoutMatches;
        [[fallthrough]];
      default:
        // The object size also serves as the alignment: e.g. 5 bytes so far plus a 4-byte field
        // gives 8 + 4 = 12.
        objectSize = roundUp(objectSize, field->objectSize) + field->objectSize;
        break;
    }

    if (field->alignTo > largest) largest = field->alignTo;
    // A composite's offset and size were set from its components, so it takes no slot of its own.
    if (field->type != dbField::tpComposite) {
      if (objectAlignment(field) > objectAlign) objectAlign = objectAlignment(field);
      // E.g. fixedSize 13 and alignTo 4 put the field at 16.
      fixedSize = roundUp(fixedSize, field->alignTo);
      field->recordOffset = fixedSize;
      fixedSize += field->recordSize;
      if (base + field->objectOffset != field->recordOffset) attr &= ~dbFieldDescriptor::LayoutMatches;
      if (field->indexFlags & (IndexHash | IndexTree)) {
        // Fields inside arrays cannot be indexed.
        dbCheck(!(field->attr & dbFieldDescriptor::ComponentOfArray),
                "!(field->attr & dbFieldDescriptor::ComponentOfArray)");
        if (field->indexFlags & IndexHash) {
          // Both index lists are built by pushing at the head, so they run in reverse field order.
          field->nextHashed = hashIndexed;
          hashIndexed = field;
        }
        if (field->indexFlags & IndexTree) {
          field->nextTreeIndexed = treeIndexedFields;
          treeIndexedFields = field;
        }
      }
    }
    field = field->siblingNext;
  } while (field != first);
  return largest;
}

}  // namespace varnel
