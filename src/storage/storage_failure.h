// A change that cannot go on because the file could not grow (disk full,
// file size limit) or the bitmap is exhausted. The failure has been
// reported through reportError and the handler returned; the operation that
// began the change catches this, rolls the transaction back and returns its
// failure, so the database stays at its last commit and open.
#pragma once

namespace varnel {

struct dbStorageFailure {};

}  // namespace varnel
