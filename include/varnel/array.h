// Application-side types of array and reference fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "varnel/types.h"

namespace varnel {

// The application-side array object of an array field: element count,
// element pointer and the number of elements it owns (0 when it points
// into a record image or at caller-provided data).
class dbAnyArray {
 public:
  uint32_t length() const { return nElems; }
  const void* base() const { return data; }

  // Raw access for the record image routines.
  void* elements() { return data; }
  uint32_t ownedCount() const { return allocated; }
  void pointAt(void* address, uint32_t n) {
    nElems = n;
    data = address;
    allocated = 0;
  }

 protected:
  uint32_t nElems = 0;
  void* data = nullptr;
  uint32_t allocated = 0;  // elements owned; 0 when pointing into an image
};

// Sets an array object to n elements: with an address (or n == 0) it points
// there and owns nothing; otherwise it owns n fresh default elements.
using dbArrayBuilder = void (*)(dbAnyArray* array, void* address, uint32_t n);

// A reference to a record of the table described by T (object id, 0 = null).
template <class T>
class dbReference {
 public:
  dbReference(oid_t oid = 0) : id(oid) {}  // NOLINT: ids convert implicitly
  oid_t getOid() const { return id; }
  bool isNull() const { return id == 0; }
  bool operator==(const dbReference& other) const { return id == other.id; }
  bool operator!=(const dbReference& other) const { return id != other.id; }
  using targetType = T;

 private:
  oid_t id;
};

template <class T>
class dbArray : public dbAnyArray {
 public:
  using elementType = T;

  dbArray() = default;
  // Points at caller-provided elements without owning them.
  dbArray(const T* elems, uint32_t n) { pointAt(const_cast<T*>(elems), n); }
  explicit dbArray(uint32_t n) { allocate(n); }
  dbArray(const dbArray& other) { assignCopy(other.get(), other.length()); }
  dbArray(dbArray&& other) noexcept {
    nElems = other.nElems;
    data = other.data;
    allocated = other.allocated;
    other.nElems = other.allocated = 0;
    other.data = nullptr;
  }
  dbArray& operator=(const dbArray& other) {
    if (this != &other) {
      dbArray copy(other);
      swap(copy);
    }
    return *this;
  }
  dbArray& operator=(dbArray&& other) noexcept {
    dbArray moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~dbArray() { release(); }

  const T* get() const { return static_cast<const T*>(data); }
  const T& operator[](uint32_t i) const { return get()[i]; }
  // Writing makes the elements the array's own first (they may lie in a
  // record image).
  T& at(uint32_t i) {
    makeOwned();
    return static_cast<T*>(data)[i];
  }
  void putat(uint32_t i, const T& value) { at(i) = value; }
  void append(const T& value) {
    resize(nElems + 1);
    static_cast<T*>(data)[nElems - 1] = value;
  }
  void resize(uint32_t n) {
    if (n <= allocated) {
      nElems = n;
      return;
    }
    uint32_t capacity = allocated * 2 > n ? allocated * 2 : n;
    T* fresh = new T[capacity]();
    for (uint32_t i = 0; i < nElems && i < n; i++) fresh[i] = get()[i];
    release();
    data = fresh;
    allocated = capacity;
    nElems = n;
  }
  void clear() {
    release();
    nElems = 0;
  }

  static void arrayBuilder(dbAnyArray* any, void* address, uint32_t n) {
    auto* array = static_cast<dbArray*>(any);
    array->release();
    if (address != nullptr || n == 0) {
      array->pointAt(address, n);
    } else {
      array->allocate(n);
    }
  }

 private:
  void allocate(uint32_t n) {
    data = n != 0 ? new T[n]() : nullptr;
    nElems = allocated = n;
  }
  void release() {
    if (allocated != 0) delete[] static_cast<T*>(data);
    data = nullptr;
    allocated = 0;
  }
  void assignCopy(const T* elems, uint32_t n) {
    allocate(n);
    for (uint32_t i = 0; i < n; i++) static_cast<T*>(data)[i] = elems[i];
  }
  void makeOwned() {
    if (allocated == 0 && nElems != 0) {
      const T* old = get();
      uint32_t n = nElems;
      allocate(n);
      for (uint32_t i = 0; i < n; i++) static_cast<T*>(data)[i] = old[i];
    }
  }
  void swap(dbArray& other) noexcept {
    std::swap(nElems, other.nElems);
    std::swap(data, other.data);
    std::swap(allocated, other.allocated);
  }
};

}  // namespace varnel
