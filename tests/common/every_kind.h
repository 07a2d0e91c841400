// One field of each scalar kind, for the test tables that must cover every
// kind the engine stores: a table derives from EveryScalarKind and lists
// EVERY_SCALAR_KIND(flags) in its TYPE_DESCRIPTOR, then its own fields.
#pragma once
#include <cstdint>

#include "varnel/class.h"

namespace varnel::test {

struct EveryScalarKind {
  bool flag = false;
  int8_t i1 = 0;
  int16_t i2 = 0;
  int32_t i4 = 0;
  int64_t i8 = 0;
  float f4 = 0;
  double r8 = 0;
};

}  // namespace varnel::test

// The fields of EveryScalarKind in their order, each with index `flags`.
#define EVERY_SCALAR_KIND(flags)                                                                             \
  KEY(flag, flags), KEY(i1, flags), KEY(i2, flags), KEY(i4, flags), KEY(i8, flags), KEY(f4, flags), \
      KEY(r8, flags)
