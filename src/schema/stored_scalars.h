// Reading scalar field values as they are stored: the one place that knows
// each scalar type's width and C++ type, for the schema's conversions and
// the execution layer's evaluator, indices and sort alike.
#pragma once
#include <cstdint>
#include <cstring>

#include "varnel/class.h"
#include "platform/assert.h"

namespace varnel {

// Fields sit at their alignment in a record, but keys and parameters handed
// in by callers need not: read them bytewise.
template <class T>
T loadStored(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Width in bytes of a scalar type (logical, integers, reals, reference);
// 0 for anything else.
inline uint32_t scalarWidth(int type) {
  switch (type) {
    case dbField::tpLogical:
    case dbField::tpInteger1:
      return 1;
    case dbField::tpInteger2:
      return 2;
    case dbField::tpInteger4:
    case dbField::tpFloat4:
    case dbField::tpReference:
      return 4;
    case dbField::tpInteger8:
    case dbField::tpReal8:
      return 8;
    default:
      return 0;
  }
}

// A stored logical (0 or 1 as stored), integer of any width, or reference,
// widened to 64 bits. Any other type is the caller's to handle.
inline int64_t loadStoredInteger(int type, const void* p) {
  switch (type) {
    case dbField::tpLogical: return loadStored<uint8_t>(p);
    case dbField::tpInteger1: return loadStored<int8_t>(p);
    case dbField::tpInteger2: return loadStored<int16_t>(p);
    case dbField::tpInteger4: return loadStored<int32_t>(p);
    case dbField::tpInteger8: return loadStored<int64_t>(p);
    case dbField::tpReference: return loadStored<oid_t>(p);
    default: assertionFailed("false", __FILE__, __LINE__);
  }
}

// A stored float or double, widened to double.
inline double loadStoredReal(int type, const void* p) {
  return type == dbField::tpFloat4 ? loadStored<float>(p) : loadStored<double>(p);
}

}  // namespace varnel
