/*
 * Keeps the installed test hook and the lowered size limit in atomics, so a test can set them
 * while the engine reads them at its fault points.
 */
#include "platform/fault_points.h"

#include <atomic>

namespace varnel::testing {

namespace {
std::atomic<FaultHook> installedHook{nullptr};
std::atomic<uint64_t> loweredSizeLimit{0};
}

void setFaultHook(FaultHook hook) { installedHook = hook; }

void setSizeLimit(uint64_t bytes) { loweredSizeLimit = bytes; }

uint64_t sizeLimit(uint64_t limit) {
  const uint64_t lowered = loweredSizeLimit.load();
  // Zero means not lowered, and a value above the format's limit is ignored: lowered 1 MiB with
  // limit 2 GiB gives 1 MiB.
  return lowered != 0 && lowered < limit ? lowered : limit;
}

bool faultHooksCompiled() {
#ifdef VARNEL_FAULT_HOOKS
  return true;
#else
  return false;
#endif
}

int faultPoint(const char* point) {
  FaultHook h = installedHook.load();
  // With no hook installed the point injects nothing (0).
  return h != nullptr ? h(point) : 0;
}

}  // namespace varnel::testing
