#include "platform/fault_points.h"

#include <atomic>

namespace varnel::testing {

namespace {
std::atomic<FaultHook> installedHook{nullptr};
}

void setFaultHook(FaultHook hook) { installedHook = hook; }

bool faultHooksCompiled() {
#ifdef VARNEL_FAULT_HOOKS
  return true;
#else
  return false;
#endif
}

int faultPoint(const char* point) {
  FaultHook h = installedHook.load();
  return h != nullptr ? h(point) : 0;
}

}  // namespace varnel::testing
