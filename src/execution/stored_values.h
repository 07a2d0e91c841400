// Reading and ordering stored field values: shared by the indices and the
// sort, so that an index walk and a sort agree on every type's order.
#pragma once
#include <cstdint>
#include <cstring>

#include "varnel/class.h"

namespace varnel {

// Fields sit at their alignment in a record, but keys handed in by callers
// need not: read them bytewise.
template <class T>
T loadStored(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
int threeWay(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// <0, 0, >0 for two stored values of a fixed-width type: logical, integers,
// reals, reference; a and b address the values themselves. Any other type
// is the caller's to handle.
inline int compareFixedWidth(int type, const void* a, const void* b) {
  switch (type) {
    case dbField::tpLogical:
      return static_cast<int>(loadStored<uint8_t>(a)) - static_cast<int>(loadStored<uint8_t>(b));
    case dbField::tpInteger1:
      return static_cast<int>(loadStored<int8_t>(a)) - static_cast<int>(loadStored<int8_t>(b));
    case dbField::tpInteger2:
      return static_cast<int>(loadStored<int16_t>(a)) - static_cast<int>(loadStored<int16_t>(b));
    case dbField::tpInteger4:
      return threeWay(loadStored<int32_t>(a), loadStored<int32_t>(b));
    case dbField::tpInteger8:
      return threeWay(loadStored<int64_t>(a), loadStored<int64_t>(b));
    case dbField::tpFloat4:
      return threeWay(loadStored<float>(a), loadStored<float>(b));
    case dbField::tpReal8:
      return threeWay(loadStored<double>(a), loadStored<double>(b));
    case dbField::tpReference:
      return threeWay(loadStored<oid_t>(a), loadStored<oid_t>(b));
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

}  // namespace varnel
