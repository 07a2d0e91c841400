// Test-only fault injection. Builds made with VARNEL_FAULT_HOOKS call the
// installed hook at named points of the engine (the steps of a commit); the
// hook may kill the process there or return an error code to inject.
// Release builds contain no hook points.
#pragma once

namespace varnel::testing {

using FaultHook = int (*)(const char* point);
void setFaultHook(FaultHook hook);
bool faultHooksCompiled();

}  // namespace varnel::testing
