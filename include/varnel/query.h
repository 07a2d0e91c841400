// Queries: a chain of query-language text and bound application variables,
// compiled on first use for a table and kept compiled.
//
// Building a query
// ----------------
// Text elements are not copied: they must stay valid while the query exists
// (string literals are the usual case). Variables are bound by address and
// read every time the query runs, so a query built once runs again with new
// values without being recompiled.
//
//   dbQuery q;
//   char name[64];                 // filled before each select
//   int64_t price;
//   q = "b_name =", name, "and c_price >", price, "order by b_name";
//
// `q = text` resets the query and starts it with one text element; each
// `, x` appends x (so does the chained form `q.add(x).add(y)`). A character
// string is a *value* when it follows text and *text* otherwise: above,
// `name` is bound as a string parameter because the element before it was
// text, and "and c_price >" is text because the element before it was a
// parameter. Typed variables (bool, int8_t, int16_t, int32_t, int64_t,
// float, double, dbReference<T>, dbArray<dbReference<T>> and a pointer
// variable to such an array) are always parameters; a temporary cannot be
// bound (the overloads taking rvalues are deleted). `&ptr` of a
// `const char*` variable binds the pointer variable itself
// (`paramStringPointer`). Plain object ids and untyped arrays name their
// class explicitly: `addReference`, `addReferenceArray`,
// `addReferenceArrayPointer`; raw bytes: `addBytes`.
//
// Fragments build parenthesised sub-expressions:
//
//   queryFragment range(fieldPath("c_delivery", "stamp"));
//   range, "between", from, "and", till;
//   q = "", range, "and c_price >", price;   // "(" range ")" is spliced in
//
// Appending a fragment moves its elements into the query (the fragment is
// left empty); the query then expects an operator, so a following string is
// text.
//
// Compiling
// ---------
// Queries are compiled by the calling thread's dbCompiler (one per thread and
// database, kept in dbDatabaseThreadContext::compilerState):
//
//   dbCompiler& c = dbCompiler::forThread(db);   // or a dbCompiler of one's own
//   if (!c.ensureCompiled(table, q)) ...        // errors went to reportError
//
// Errors are reported through reportError(ErrQuerySyntax, message, position)
// of the database the compiler was constructed with (forThread gives it the
// database the thread works on); a compiler made without a database prints
// the standard "%s in position %d" line to standard error instead. The table
// descriptor is not asked for its database: a class usable by several
// databases has no single one.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "varnel/array.h"
#include "varnel/types.h"

namespace varnel {

class dbDatabase;
class dbTableDescriptor;
class dbFieldDescriptor;
class dbExprNode;
struct dbDatabaseThreadContext;

class dbQueryElement {
 public:
  // The kind also fixes how the compiler types a parameter and how the
  // evaluator reads it.
  enum ElementType : uint8_t {
    elementText = 0,
    paramBoolean = 1,
    paramInteger1 = 2,
    paramInteger2 = 3,
    paramInteger4 = 4,
    paramInteger8 = 5,
    paramFloat4 = 6,
    paramReal8 = 7,
    paramString = 8,          // the characters themselves
    paramStringPointer = 9,   // a variable holding a pointer to the characters
    paramReference = 10,      // a 4-byte object id; refClass names its class
    paramReferenceArray = 11,  // a dbAnyArray of references
    paramReferenceArrayPointer = 12,  // a variable holding a dbAnyArray*
    paramBytes = 13,
  };

  dbQueryElement* link;
  void* target;
  uint8_t kind;
  dbTableDescriptor* refClass;
};

// Program-wide pool of elements.
class dbQueryElementAllocator {
 public:
  static dbQueryElement* allocate();
  // Gives a whole chain back in one step: `lastLink` is the address of the
  // last element's link.
  static void release(dbQueryElement* first, dbQueryElement** lastLink);
  static size_t freeCount();
};

// How a variable of type T is bound: specialisations give `kind` and
// `refClass()`.
template <class T>
struct dbQueryParameter {};

namespace detail {
template <uint8_t K>
struct dbPlainParameter {
  static constexpr uint8_t kind = K;
  static dbTableDescriptor* refClass() { return nullptr; }
};
}  // namespace detail

template <> struct dbQueryParameter<bool> : detail::dbPlainParameter<dbQueryElement::paramBoolean> {};
template <> struct dbQueryParameter<signed char> : detail::dbPlainParameter<dbQueryElement::paramInteger1> {};
template <> struct dbQueryParameter<short> : detail::dbPlainParameter<dbQueryElement::paramInteger2> {};
template <> struct dbQueryParameter<int> : detail::dbPlainParameter<dbQueryElement::paramInteger4> {};
template <> struct dbQueryParameter<long> : detail::dbPlainParameter<dbQueryElement::paramInteger8> {};
template <> struct dbQueryParameter<long long> : detail::dbPlainParameter<dbQueryElement::paramInteger8> {};
template <> struct dbQueryParameter<float> : detail::dbPlainParameter<dbQueryElement::paramFloat4> {};
template <> struct dbQueryParameter<double> : detail::dbPlainParameter<dbQueryElement::paramReal8> {};
static_assert(sizeof(long) == 8, "long is bound as a 64-bit integer");

// References and arrays of references to a described class T (one with a
// TYPE_DESCRIPTOR) name T's descriptor; a pointer variable to such an array
// is bound as the variable holding the pointer.
template <class T>
struct dbQueryParameter<dbReference<T>> {
  static constexpr uint8_t kind = dbQueryElement::paramReference;
  static dbTableDescriptor* refClass() { return &T::dbDescriptor; }
};
template <class T>
struct dbQueryParameter<dbArray<dbReference<T>>> {
  static constexpr uint8_t kind = dbQueryElement::paramReferenceArray;
  static dbTableDescriptor* refClass() { return &T::dbDescriptor; }
};
template <class T>
struct dbQueryParameter<dbArray<dbReference<T>>*> {
  static constexpr uint8_t kind = dbQueryElement::paramReferenceArrayPointer;
  static dbTableDescriptor* refClass() { return &T::dbDescriptor; }
};

template <class T>
concept dbBindable = requires {
  { dbQueryParameter<T>::kind } -> std::convertible_to<uint8_t>;
  dbQueryParameter<T>::refClass();
};

// A structure member named in a fragment: structure field and optional
// component.
struct fieldPath {
  const char* structure;
  const char* component;
  explicit fieldPath(const char* structureName, const char* componentName = nullptr)
      : structure(structureName), component(componentName) {}
};

// The element chain shared by queries and fragments, with the appending
// rules. Derived is the class returned for chaining.
template <class Derived>
class dbQueryChain {
 public:
  dbQueryElement* firstElement = nullptr;
  dbQueryElement** appendLink = &firstElement;
  bool expectsOperand = false;  // the last element appended was text

  dbQueryChain() = default;
  dbQueryChain(const dbQueryChain&) = delete;
  dbQueryChain& operator=(const dbQueryChain&) = delete;

  Derived& append(uint8_t kind, const void* address, dbTableDescriptor* refClass = nullptr) {
    dbQueryElement* e = dbQueryElementAllocator::allocate();
    e->link = nullptr;
    e->target = const_cast<void*>(address);
    e->kind = kind;
    e->refClass = refClass;
    *appendLink = e;
    appendLink = &e->link;
    expectsOperand = kind == dbQueryElement::elementText;
    return self();
  }

  // Text, or a string parameter when text came just before.
  Derived& add(const char* chars) {
    return append(expectsOperand ? dbQueryElement::paramString : dbQueryElement::elementText, chars);
  }
  // The pointer variable is bound, not the characters it points to now.
  Derived& add(const char* const* stringVariable) {
    return append(dbQueryElement::paramStringPointer, stringVariable);
  }
  Derived& add(char* const* stringVariable) {
    return append(dbQueryElement::paramStringPointer, stringVariable);
  }
  template <dbBindable T>
  Derived& add(const T& variable) {
    return append(dbQueryParameter<T>::kind, &variable, dbQueryParameter<T>::refClass());
  }
  // A temporary would be gone by the time the query runs.
  template <dbBindable T>
  Derived& add(const T&&) = delete;

  Derived& addReference(const oid_t& reference, dbTableDescriptor* referencedClass) {
    return append(dbQueryElement::paramReference, &reference, referencedClass);
  }
  Derived& addReferenceArray(const dbAnyArray& references, dbTableDescriptor* referencedClass) {
    return append(dbQueryElement::paramReferenceArray, &references, referencedClass);
  }
  Derived& addReferenceArrayPointer(dbAnyArray* const& references, dbTableDescriptor* referencedClass) {
    return append(dbQueryElement::paramReferenceArrayPointer, &references, referencedClass);
  }
  Derived& addBytes(const void* bytes) { return append(dbQueryElement::paramBytes, bytes); }

  template <class T>
  Derived& operator,(T&& x) {
    return self().add(std::forward<T>(x));
  }

 protected:
  ~dbQueryChain() = default;
  Derived& self() { return static_cast<Derived&>(*this); }
  // Gives the chain back to the allocator and empties it.
  void releaseElements() {
    if (firstElement != nullptr) dbQueryElementAllocator::release(firstElement, appendLink);
    firstElement = nullptr;
    appendLink = &firstElement;
    expectsOperand = false;
  }
};

// A parenthesised sub-expression under construction.
class queryFragment : public dbQueryChain<queryFragment> {
 public:
  queryFragment() = default;
  // The path is an operand: what follows it is an operator.
  explicit queryFragment(const fieldPath& path);
  ~queryFragment() { releaseElements(); }
  using dbQueryChain<queryFragment>::add;
};

// A chain of heap items linked through their `link` member that owns its
// items: they are freed with it, when cleared, or when another chain is
// moved in. It reads as the plain pointer to its first item.
template <class T>
class dbOwnedChain {
 public:
  dbOwnedChain() = default;
  ~dbOwnedChain() { clear(); }
  dbOwnedChain(const dbOwnedChain&) = delete;
  dbOwnedChain& operator=(const dbOwnedChain&) = delete;
  dbOwnedChain(dbOwnedChain&& other) noexcept : head(other.head) { other.head = nullptr; }
  dbOwnedChain& operator=(dbOwnedChain&& other) noexcept {
    if (this != &other) {
      clear();
      head = other.head;
      other.head = nullptr;
    }
    return *this;
  }

  // Takes `item` (a heap item) as the new first one.
  void pushFront(T* item) {
    item->link = head;
    head = item;
  }
  // Takes `item` (a heap item) as the new last one.
  void pushBack(T* item) {
    item->link = nullptr;
    T** end = &head;
    while (*end != nullptr) end = &(*end)->link;
    *end = item;
  }
  void clear() {
    while (head != nullptr) {
      T* item = head;
      head = item->link;
      delete item;
    }
  }

  operator T*() const { return head; }
  T* operator->() const { return head; }

 private:
  T* head = nullptr;
};

struct sortKey {
  sortKey* link;
  dbFieldDescriptor* field;
  bool ascending;
};

struct followField {
  followField* link;
  dbFieldDescriptor* field;
};

// The compiled form of a query, reset as a whole.
class dbCompiledQuery {
 public:
  enum StartMode : uint8_t {
    startAnywhere = 0,
    startAtFirst = 1,
    startAtLast = 2,
    startAtReference = 3,
    startAtReferenceArray = 4,
    startAtReferenceArrayPointer = 5,
  };

  dbExprNode* condition = nullptr;       // none when not compiled
  dbOwnedChain<sortKey> sortKeys;        // in ORDER BY order
  dbOwnedChain<followField> followFields;  // FOLLOW BY fields, last written first
  dbTableDescriptor* queryTable = nullptr;
  uint8_t startMode = startAnywhere;
  void* startVariable = nullptr;         // bound by START FROM (modes 3-5)

  void discardCompiled();
  bool isCompiled() const { return condition != nullptr; }

 protected:
  dbCompiledQuery() = default;
  ~dbCompiledQuery() { discardCompiled(); }
};

class dbQuery : public dbCompiledQuery, public dbQueryChain<dbQuery> {
 public:
  std::mutex guard;         // held while the query is compiled
  bool compiling = false;   // set while compiled under guard
  int32_t textOffset = 0;   // added to every reported error position

  dbQuery() = default;
  explicit dbQuery(const char* text) { append(dbQueryElement::elementText, text); }
  ~dbQuery() { reset(); }

  // Releases the elements and discards the compiled form.
  void reset();
  dbQuery& operator=(const char* text) {
    reset();
    return append(dbQueryElement::elementText, text);
  }

  using dbQueryChain<dbQuery>::add;
  // "(" fragment ")": the fragment's elements move into the query.
  dbQuery& add(queryFragment& fragment);
  dbQuery& add(queryFragment&& fragment) { return add(fragment); }
};

// Turns queries into expression trees for one table. One instance per thread
// and database; not shared between threads.
class dbCompiler {
 public:
  // Bound on nesting: each parenthesis, unary operator, function, index,
  // EXISTS or power level costs 4 and each operand of a + - * / chain 1.
  // Beyond it the compilation fails with "Expression is nested too deeply"
  // instead of exhausting the stack or building a tree too deep to walk.
  // Each step of a path (".name" or "[index]") costs 2.
  // OR and AND chains and IN lists are not bounded: they are parsed in a
  // loop and their trees lean right.
  static constexpr int maxNestingDepth = 1000;

  explicit dbCompiler(dbDatabase* database = nullptr);
  ~dbCompiler();
  dbCompiler(const dbCompiler&) = delete;
  dbCompiler& operator=(const dbCompiler&) = delete;

  // Compiles unconditionally (the previous compiled form is discarded
  // first). On failure the error has been reported and the query is left
  // uncompiled.
  bool compile(dbTableDescriptor* table, dbQuery& query);
  // Compiles under the query's guard when the query is not compiled yet or
  // was compiled for another table.
  bool ensureCompiled(dbTableDescriptor* table, dbQuery& query);

  dbDatabase* database() const { return db; }

  // The compiler of the calling thread for `db`, created on first use in the
  // thread's context (the thread must be attached).
  static dbCompiler& forThread(dbDatabase& db);
  // Deletes the compiler kept in a thread context (called when the thread
  // detaches).
  static void releaseThreadState(dbDatabaseThreadContext* ctx);

 private:
  struct Impl;
  dbDatabase* db;
  std::unique_ptr<Impl> impl;
};

}  // namespace varnel
