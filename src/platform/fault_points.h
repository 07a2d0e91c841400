#pragma once
#include "platform/fault_hooks.h"

namespace varnel::testing {
int faultPoint(const char* point);
constexpr int noFaultPoint(const char*) { return 0; }
// The lower of `limit` and the limit set by setSizeLimit.
uint64_t sizeLimit(uint64_t limit);
}

#ifdef VARNEL_FAULT_HOOKS
#define VARNEL_FAULT_POINT(name) ::varnel::testing::faultPoint(name)
#define VARNEL_SIZE_LIMIT(limit) ::varnel::testing::sizeLimit(limit)
#else
#define VARNEL_FAULT_POINT(name) ::varnel::testing::noFaultPoint(name)
#define VARNEL_SIZE_LIMIT(limit) (limit)
#endif
