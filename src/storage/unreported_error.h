// An error found deep inside an operation, before it is reported: thrown
// where reporting would leave the operation half done (a condition's
// evaluation, an index walk meeting damage) and reported by the operation
// that catches it, which then ends cleanly.
#pragma once

namespace varnel {

struct dbEvaluationError {
  int kind;
  const char* message;
  int argument;
};

}  // namespace varnel
