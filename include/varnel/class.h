// Descriptions of application classes: one dbTableDescriptor per class, one
// dbFieldDescriptor per field, structure component, array element or
// query-callable method.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "varnel/file_layout.h"

namespace varnel {

class dbDatabase;
class dbTableDescriptor;
class dbFieldDescriptor;

// Field type codes; stored in table definitions, so part of the file format.
namespace dbField {
enum FieldType : int {
  tpLogical = 0,
  tpInteger1 = 1,
  tpInteger2 = 2,
  tpInteger4 = 3,
  tpInteger8 = 4,
  tpFloat4 = 5,
  tpReal8 = 6,
  tpString = 7,
  tpReference = 8,
  tpArray = 9,
  tpMethodLogical = 10,
  tpMethodInteger1 = 11,
  tpMethodInteger2 = 12,
  tpMethodInteger4 = 13,
  tpMethodInteger8 = 14,
  tpMethodFloat4 = 15,
  tpMethodReal8 = 16,
  tpMethodString = 17,
  tpMethodReference = 18,
  tpComposite = 19,
  tpBytes = 20,
  tpAbsent = 22,
};
}  // namespace dbField

enum dbIndexFlags : int {
  IndexHash = 1,
  IndexTree = 2,
  CascadeRemove = 8,
};

// The application-side array object of an array field.
class dbAnyArray {
 public:
  uint32_t length() const { return nElems; }
  const void* base() const { return data; }

 protected:
  uint32_t nElems = 0;
  void* data = nullptr;
  uint32_t allocated = 0;  // elements owned; 0 when pointing into an image
};

using dbArrayBuilder = void (*)(dbAnyArray* array, void* address, uint32_t n);

// Calls a query-callable method for one record.
class dbAnyMethodTrampoline {
 public:
  dbFieldDescriptor* cls;
  explicit dbAnyMethodTrampoline(dbFieldDescriptor* fd) : cls(fd) {}
  // `image` is the stored image of the enclosing level; the result is
  // written to `result` in the method's host type.
  virtual void callOn(const char* image, void* result) = 0;
  // The variant that runs directly on the stored image (deletes this one).
  virtual dbAnyMethodTrampoline* directVariant() = 0;
  virtual ~dbAnyMethodTrampoline() = default;
};

class dbFieldDescriptor {
 public:
  enum Attributes { ComponentOfArray = 1, HasArrayParts = 2, LayoutMatches = 4, Changed = 8 };

  dbFieldDescriptor* siblingNext = nullptr;
  dbFieldDescriptor* siblingPrev = nullptr;
  dbFieldDescriptor* nextInTable = nullptr;
  dbFieldDescriptor* nextHashed = nullptr;
  dbFieldDescriptor* nextTreeIndexed = nullptr;
  dbFieldDescriptor* nextWithInverse = nullptr;
  uint32_t ordinal = 0;
  const char* name = nullptr;       // interned
  char* pathName = nullptr;         // owned
  dbTableDescriptor* refTable = nullptr;
  dbTableDescriptor* ownerTable = nullptr;
  dbFieldDescriptor* inverseRef = nullptr;
  const char* inverseRefName = nullptr;  // interned
  int type = dbField::tpComposite;
  int hostType = dbField::tpComposite;
  int indexFlags = 0;
  uint32_t recordOffset = 0;
  uint32_t objectOffset = 0;
  dbFieldDescriptor* components = nullptr;
  oid_t hashTable = 0;
  oid_t tTree = 0;
  uint32_t recordSize = 0;
  uint32_t objectSize = 0;
  uint32_t alignTo = 1;
  int (*rawCompare)(const void*, const void*, size_t) = &std::memcmp;
  int attr = 0;
  int storedType = dbField::tpAbsent;
  uint32_t storedOffset = 0;
  uint32_t storedSize = 0;
  dbAnyMethodTrampoline* method = nullptr;
  dbArrayBuilder arrayBuilder = nullptr;

  // Looks a component up by interned name in the `components` ring.
  dbFieldDescriptor* findComponent(const char* internedName) const;
};

class dbTableDescriptor {
 public:
  // Marks a class usable by several databases at once: each opening
  // database works on a clone of the descriptor.
  static dbDatabase* const anyDatabase;

  dbTableDescriptor* chainNext = nullptr;
  dbTableDescriptor* nextInDatabase = nullptr;
  const char* name = nullptr;  // interned
  oid_t tableId = 0;
  dbFieldDescriptor* firstColumn = nullptr;
  dbFieldDescriptor* hashIndexed = nullptr;
  dbFieldDescriptor* treeIndexedFields = nullptr;
  dbFieldDescriptor* withInverse = nullptr;
  dbFieldDescriptor* fieldChain = nullptr;
  dbFieldDescriptor** lastFieldLink = nullptr;
  dbDatabase* ownerDatabase = nullptr;
  bool boundAtDescription = false;
  uint32_t objectSize = 0;
  uint32_t fixedSize = 0;
  uint32_t nFields = 0;
  uint32_t nColumns = 0;
  dbTableDescriptor* cloneSource = nullptr;
  dbFieldDescriptor* (*describeFields)() = nullptr;

  // Looks a top-level field up by interned name.
  dbFieldDescriptor* findField(const char* internedName) const;
  // Head of the program-wide chain of described classes (not clones).
  static dbTableDescriptor* chain();
};

}  // namespace varnel
