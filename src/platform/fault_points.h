#pragma once
#include "platform/fault_hooks.h"

namespace varnel::testing {
int faultPoint(const char* point);
constexpr int noFaultPoint(const char*) { return 0; }
}

#ifdef VARNEL_FAULT_HOOKS
#define VARNEL_FAULT_POINT(name) ::varnel::testing::faultPoint(name)
#else
#define VARNEL_FAULT_POINT(name) ::varnel::testing::noFaultPoint(name)
#endif
