// Test-only fault injection. Builds made with VARNEL_FAULT_HOOKS call the
// installed hook at named points of the engine; the hook may kill the
// process there or return an error code (errno value) to inject. Points:
//   file.open, file.grow, file.remap, file.flush   each call of the mapped
//       file that does I/O (an injected code fails the call with it);
//   commit.spare-allocated, commit.released, commit.flush-data,
//   commit.root-flipped, commit.flush-root, commit.flushed   the steps of
//       a commit (only the two flush steps take an injected code);
//   recovery.restored   a dirty file's working index rebuilt, before the
//       open goes on (only a kill makes sense there).
// Release builds contain no hook points.
#pragma once

namespace varnel::testing {

using FaultHook = int (*)(const char* point);
void setFaultHook(FaultHook hook);
bool faultHooksCompiled();

}  // namespace varnel::testing
