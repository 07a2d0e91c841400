// How the library, its tools and tests reach the engine behind an
// application's handle. The public header only befriends dbDatabaseAccess;
// everything that names the engine's type includes this header instead.
#pragma once
#include "storage/engine.h"

namespace varnel {

struct dbDatabaseAccess {
  static dbEngine& engine(const dbDatabase& db) { return *db.impl; }
};

// The engine behind `db`. Layers above storage unwrap the handle once, at
// the public entry points, and pass the engine down.
inline dbEngine& engineOf(const dbDatabase& db) { return dbDatabaseAccess::engine(db); }

}  // namespace varnel
