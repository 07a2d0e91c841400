// Open failures of the shared objects: an object refused because another
// user could have made or changed it is named with its owner.
#include "storage/sync_objects.h"
#include "storage/engine.h"

namespace varnel {

void dbEngine::reportObjectFailure(const char* message) {
  const std::string& refusal = sharedObjectRefusal();
  reportError(ErrOpenFailed, refusal.empty() ? message : refusal.c_str());
}

}  // namespace varnel
