// Test-only fault injection. Builds made with VARNEL_FAULT_HOOKS call the
// installed hook at named points of the engine; the hook may kill the
// process there or return an error code (errno value) to inject. Points:
//   file.open, file.grow, file.remap, file.flush, file.write-ahead   each
//       call of the mapped file that does I/O (an injected code fails the
//       call with it);
//   commit.spare-allocated, commit.released, commit.flush-data,
//   commit.root-flipped, commit.flush-root, commit.flushed,
//   commit.written-ahead   the steps of a commit (only the two flush steps
//       take an injected code);
//   recovery.restored   a dirty file's working index rebuilt, before the
//       open goes on (only a kill makes sense there).
// setSizeLimit lowers the largest database file the engine will grow to
// (0: the format's own limit), so that a full database is met without a
// 2 GiB file. Release builds contain no hook points and ignore the limit.
#pragma once
#include <cstdint>

namespace varnel::testing {

using FaultHook = int (*)(const char* point);
void setFaultHook(FaultHook hook);
bool faultHooksCompiled();
void setSizeLimit(uint64_t bytes);

}  // namespace varnel::testing
