// Descriptions of application classes: one dbTableDescriptor per class, one
// dbFieldDescriptor per field, structure component, array element or
// query-callable method.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <concepts>
#include <initializer_list>
#include <type_traits>

#include "varnel/array.h"
#include "varnel/types.h"

namespace varnel {

class dbDatabase;
class dbTableDescriptor;
class dbFieldDescriptor;
class dbFetchPlan;

// Open binds the described classes to the stored definitions: every
// program that describes a class brings that binding in.
bool registerSchemaBinding();
inline const bool schemaBindingRegistered = registerSchemaBinding();

// The record image routines that inline members below use.
void fetchRecord(dbFieldDescriptor* ring, void* object, const char* image);
void relocateApplicationPointers(dbFieldDescriptor* ring, void* object, const char* oldBase,
                                 uint32_t imageSize, ptrdiff_t shift);

enum dbIndexFlags : int {
  IndexHash = 1,
  IndexTree = 2,
  CascadeRemove = 8,
};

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

  dbFieldDescriptor() = default;
  // A data field; `name` and `inverse` must outlive the program (they are
  // interned without copying). Sizes and alignment start as `size`.
  dbFieldDescriptor(const char* name, uint32_t objectOffset, uint32_t size, int indexFlags,
                    const char* inverse = nullptr, dbFieldDescriptor* components = nullptr);
  // A method field: only the name; the description attaches the adaptor.
  explicit dbFieldDescriptor(const char* name);
  ~dbFieldDescriptor();
  dbFieldDescriptor(const dbFieldDescriptor&) = delete;
  dbFieldDescriptor& operator=(const dbFieldDescriptor&) = delete;

  // Looks a component up by interned name in the `components` ring.
  dbFieldDescriptor* findComponent(const char* internedName) const;

  // Appends `next` (a single descriptor) at the end of this ring.
  void appendToRing(dbFieldDescriptor* next);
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
  uint32_t declaredSize = 0;  // size of the application class as declared
  // The diagnostic of a description that broke a rule (written to standard
  // error when met); a database refuses to open with such a class.
  std::string describeFailure;

  // `database`: nullptr (the next database opened), a database, or
  // anyDatabase. A descriptor that is not a clone joins the program-wide
  // chain. `name` must outlive the descriptor (interned without copying).
  dbTableDescriptor(const char* name, dbDatabase* database, uint32_t declaredSize,
                    dbFieldDescriptor* (*describeFields)(), dbTableDescriptor* cloneSource = nullptr);
  ~dbTableDescriptor();
  dbTableDescriptor(const dbTableDescriptor&) = delete;
  dbTableDescriptor& operator=(const dbTableDescriptor&) = delete;

  // A heap copy for one database of a class bound to anyDatabase.
  dbTableDescriptor* copyForDatabase();

  // Looks a top-level field up by interned name.
  dbFieldDescriptor* findField(const char* internedName) const;
  // The same by text (interns nothing; compares bytes).
  dbFieldDescriptor* findFieldByText(const char* text) const;
  // Head of the program-wide chain of described classes (not clones).
  static dbTableDescriptor* chain();

  // Relocates the string and array pointers of an application object of
  // this class after the image moved by `shift`.
  void relocateObject(void* object, const char* oldBase, uint32_t imageSize, ptrdiff_t shift) {
    relocateApplicationPointers(firstColumn, object, oldBase, imageSize, shift);
  }

 private:
  // How a record of the class is copied into an object (owned; planned
  // once, as the description is built). The library reaches it through
  // fetchPlanOf.
  dbFetchPlan* fetchPlan = nullptr;
  friend const dbFetchPlan& fetchPlanOf(const dbTableDescriptor& table);

  void buildDescription(const char* tableName);
  uint32_t buildFieldList(dbFieldDescriptor* first, const char* prefix, uint32_t base, int mask, int& attr,
                          uint32_t& objectAlign);
};

}  // namespace varnel

// ---------------------------------------------------------------------------
// Describing application classes.
//
//   struct rBuyer {
//     const char* b_name;
//     int32_t b_money;
//     dbArray<dbReference<rContract>> contracts;
//     int32_t money() const { return b_money; }
//     TYPE_DESCRIPTOR(KEY(b_name, IndexHash | IndexTree), FIELD(b_money),
//                     RELATION(contracts, "buyer"), METHOD(money));
//   };
//   REGISTER(rBuyer);                  // bound to the next database opened
//   REGISTER_IN(rLog, &logDatabase);   // bound to one database (or anyDatabase)
//
// Fields are listed in the order of the stored record; methods come last.
// A structure with its own TYPE_DESCRIPTOR (never registered) is embedded
// with FIELD. Described classes must be default-constructible.
// ---------------------------------------------------------------------------

namespace varnel {

// Links descriptors into one ring in the order given; returns the entry.
dbFieldDescriptor* dbLinkFields(std::initializer_list<dbFieldDescriptor*> fields);

namespace dbDescription {

template <class T>
struct isReference : std::false_type {};
template <class T>
struct isReference<dbReference<T>> : std::true_type {};
template <class T>
struct isArray : std::false_type {};
template <class T>
struct isArray<dbArray<T>> : std::true_type {};

template <class T>
concept described = requires(T& t) {
  { t.dbDescribeComponents() } -> std::same_as<dbFieldDescriptor*>;
};

template <class T>
constexpr bool isByte = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                        std::is_same_v<T, unsigned char> || std::is_same_v<T, std::byte>;

template <class T>
constexpr bool isString = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// Type code of a scalar, -1 for anything else.
template <class T>
constexpr int scalarCode() {
  if constexpr (std::is_same_v<T, bool>) {
    return dbField::tpLogical;
  } else if constexpr (std::is_same_v<T, char> || (std::is_integral_v<T> && std::is_signed_v<T>)) {
    return sizeof(T) == 1 ? dbField::tpInteger1
           : sizeof(T) == 2 ? dbField::tpInteger2
           : sizeof(T) == 4 ? dbField::tpInteger4
                            : dbField::tpInteger8;
  } else if constexpr (std::is_same_v<T, float>) {
    return dbField::tpFloat4;
  } else if constexpr (std::is_same_v<T, double>) {
    return dbField::tpReal8;
  } else {
    return -1;
  }
}

// Type code of a method result; tpComposite for a type queries cannot use.
template <class R>
constexpr int resultCode() {
  if constexpr (scalarCode<R>() >= 0) {
    return scalarCode<R>();
  } else if constexpr (isString<R>) {
    return dbField::tpString;
  } else if constexpr (isReference<R>::value) {
    return dbField::tpReference;
  } else {
    return dbField::tpComposite;
  }
}

void asScalar(dbFieldDescriptor* fd, int code);
void asString(dbFieldDescriptor* fd);
void asReference(dbFieldDescriptor* fd, dbTableDescriptor* target);
void asArray(dbFieldDescriptor* fd, dbArrayBuilder builder, dbFieldDescriptor* element);
void asComposite(dbFieldDescriptor* fd, dbFieldDescriptor* components);
void asBytes(dbFieldDescriptor* fd);
void asMethod(dbFieldDescriptor* fd, int resultType, dbTableDescriptor* target, dbAnyMethodTrampoline* method);

template <class T>
void specialise(dbFieldDescriptor* fd, T& member) {
  if constexpr (scalarCode<T>() >= 0) {
    asScalar(fd, scalarCode<T>());
  } else if constexpr (isString<T>) {
    asString(fd);
  } else if constexpr (isReference<T>::value) {
    asReference(fd, &T::targetType::dbDescriptor);
  } else if constexpr (isArray<T>::value) {
    using E = typename T::elementType;
    E element{};
    auto* elementFd = new dbFieldDescriptor("[]", 0, sizeof(E), 0);
    specialise(elementFd, element);
    asArray(fd, &T::arrayBuilder, elementFd);
  } else if constexpr (described<T>) {
    asComposite(fd, member.dbDescribeComponents());
  } else if constexpr (std::is_array_v<T> && isByte<std::remove_cv_t<std::remove_all_extents_t<T>>>) {
    asBytes(fd);
  } else {
    static_assert(sizeof(T) == 0, "no field kind for this member type: use RAWFIELD for raw bytes");
  }
  (void)member;
}

template <class R>
void storeResult(void* result, const R& value) {
  if constexpr (isReference<R>::value) {
    *static_cast<oid_t*>(result) = value.getOid();
  } else if constexpr (isString<R>) {
    *static_cast<const char**>(result) = value;
  } else if constexpr (resultCode<R>() <= dbField::tpReference) {
    *static_cast<R*>(result) = value;
  }
}

template <class R>
dbTableDescriptor* resultTable() {
  if constexpr (isReference<R>::value) {
    return &R::targetType::dbDescriptor;
  } else {
    return nullptr;
  }
}

}  // namespace dbDescription

// Runs a method on a temporary object filled from the stored image. The
// routine calls the member function (METHOD makes it).
template <class T, class R>
class dbMethodTrampoline : public dbAnyMethodTrampoline {
 public:
  using Routine = R (*)(T*);

  dbMethodTrampoline(dbFieldDescriptor* fd, Routine r) : dbAnyMethodTrampoline(fd), routine(r) {}

  void callOn(const char* image, void* result) override {
    T object;
    fetchRecord(cls->components, &object, image);
    dbDescription::storeResult(result, routine(&object));
  }
  dbAnyMethodTrampoline* directVariant() override;

  Routine routine;
};

// Runs a method directly on the stored image: only for levels whose stored
// layout is the application layout.
template <class T, class R>
class dbMethodFastTrampoline : public dbMethodTrampoline<T, R> {
 public:
  using dbMethodTrampoline<T, R>::dbMethodTrampoline;

  void callOn(const char* image, void* result) override {
    const dbFieldDescriptor* level = this->cls->components;
    T* object = reinterpret_cast<T*>(const_cast<char*>(image) + this->cls->recordOffset - level->objectOffset);
    dbDescription::storeResult(result, this->routine(object));
  }
  dbAnyMethodTrampoline* directVariant() override { return this; }
};

template <class T, class R>
dbAnyMethodTrampoline* dbMethodTrampoline<T, R>::directVariant() {
  auto* fast = new dbMethodFastTrampoline<T, R>(cls, routine);
  delete this;
  return fast;
}

template <class C, class T>
dbFieldDescriptor* dbDescribeField(const char* name, C* self, T* member, int indexFlags, const char* inverse) {
  auto offset = static_cast<uint32_t>(reinterpret_cast<char*>(member) - reinterpret_cast<char*>(self));
  auto* fd = new dbFieldDescriptor(name, offset, sizeof(T), indexFlags, inverse);
  dbDescription::specialise(fd, *member);
  return fd;
}

template <class C, class T>
dbFieldDescriptor* dbDescribeRawField(const char* name, C* self, T* member, int indexFlags) {
  auto offset = static_cast<uint32_t>(reinterpret_cast<char*>(member) - reinterpret_cast<char*>(self));
  auto* fd = new dbFieldDescriptor(name, offset, sizeof(T), indexFlags);
  dbDescription::asBytes(fd);
  return fd;
}

template <class T, class R>
dbFieldDescriptor* dbDescribeMethod(const char* name, R (*routine)(T*)) {
  auto* fd = new dbFieldDescriptor(name);
  dbDescription::asMethod(fd, dbDescription::resultCode<R>(), dbDescription::resultTable<R>(),
                          new dbMethodTrampoline<T, R>(fd, routine));
  return fd;
}

// The describeFields routine of a class with a TYPE_DESCRIPTOR.
template <class T>
dbFieldDescriptor* dbDescribeClass() {
  T object;
  return object.dbDescribeComponents();
}

}  // namespace varnel

// Describing a class; varnel/short_names.h gives these their short names
// (TYPE_DESCRIPTOR, FIELD, KEY, ...).
#define VARNEL_TYPE_DESCRIPTOR(...)                                             \
  ::varnel::dbFieldDescriptor* dbDescribeComponents() {                         \
    using dbSelf = std::remove_cvref_t<decltype(*this)>;                        \
    static_assert(sizeof(dbSelf) > 0);                                          \
    return ::varnel::dbLinkFields({__VA_ARGS__});                               \
  }                                                                             \
  static ::varnel::dbTableDescriptor dbDescriptor

#define VARNEL_FIELD(x) ::varnel::dbDescribeField(#x, this, &this->x, 0, nullptr)
#define VARNEL_KEY(x, flags) ::varnel::dbDescribeField(#x, this, &this->x, (flags), nullptr)
#define VARNEL_RELATION(x, inverse) ::varnel::dbDescribeField(#x, this, &this->x, 0, inverse)
// A relation whose referenced records are removed with this one.
#define VARNEL_OWNER(x, inverse) ::varnel::dbDescribeField(#x, this, &this->x, ::varnel::CascadeRemove, inverse)
#define VARNEL_RAWFIELD(x) ::varnel::dbDescribeRawField(#x, this, &this->x, 0)
#define VARNEL_RAWKEY(x, flags) ::varnel::dbDescribeRawField(#x, this, &this->x, (flags))
#define VARNEL_METHOD(m) ::varnel::dbDescribeMethod(#m, +[](dbSelf* object) { return object->m(); })

#define VARNEL_REGISTER_IN(T, database) \
  ::varnel::dbTableDescriptor T::dbDescriptor(#T, (database), sizeof(T), &::varnel::dbDescribeClass<T>)
#define VARNEL_REGISTER(T) VARNEL_REGISTER_IN(T, nullptr)
