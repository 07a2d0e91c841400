#include "app/demo_database.h"

namespace {

// Read and write access, 1 MiB to start, growing by 4 MiB, room for 524288
// object ids, one scan thread.
varnel::varnelDatabase database(varnel::dbAllAccess, 1048576, 4194304, 524288, 1);

}  // namespace

varnel::varnelDatabase& demoDatabase() { return database; }
