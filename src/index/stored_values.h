// Reading and ordering stored field values: shared by the indices and the
// sort, so that an index walk and a sort agree on every type's order.
#pragma once
#include <cstdint>
#include <cstring>

#include "schema/stored_scalars.h"
#include "varnel/class.h"
#include "index/index.h"
#include "platform/assert.h"

namespace varnel {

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

// <0, 0, >0 for two values of a field of `type` as the indices and the sort
// take them: texts by their characters (strcmp compares as unsigned char:
// bytes above 0x7F sort last), raw fields of `size` bytes by `rawCompare`
// or else bytewise, the fixed-width types by value.
inline int compareStoredValue(int type, const void* a, const void* b, uint32_t size, dbRawCompare rawCompare) {
  switch (type) {
    case dbField::tpString:
      return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    case dbField::tpBytes:
      return rawCompare != nullptr ? rawCompare(a, b, size) : std::memcmp(a, b, size);
    default:
      return compareFixedWidth(type, a, b);
  }
}

}  // namespace varnel
