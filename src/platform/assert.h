// Diagnostics for violated preconditions and broken internal invariants.
// A library must not end its host: a failed check throws
// dbAssertionFailure, which the call that entered the engine catches; it
// reports the diagnostic through the database's error handler
// (ErrInternal) and fails the operation with its transaction rolled back.
// Built with VARNEL_DEBUG_ABORT the diagnostic is written and the process
// stops at once, to keep the state for a debugger.
#pragma once
#include <string>

namespace varnel {

struct dbAssertionFailure {
  std::string text;  // "Assertion failed: <condition>, file <file>, line <n>"
};

[[noreturn]] void assertionFailed(const char* condition, const char* file, int line);
// The diagnostic line of a failed check, without a line end.
std::string assertionText(const char* condition, const char* file, int line);

}  // namespace varnel

#define dbAssert(cond) \
  ((cond) ? (void)0 : ::varnel::assertionFailed(#cond, __FILE__, __LINE__))
// The same with the diagnostic's own wording of the condition.
#define dbCheck(cond, text) \
  ((cond) ? (void)0 : ::varnel::assertionFailed(text, __FILE__, __LINE__))
