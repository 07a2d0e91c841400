// A change that cannot go on because the file could not grow (disk full,
// file size limit) or the bitmap is exhausted. The failure has been
// reported through reportError and the handler returned; the operation that
// began the change catches this, rolls the transaction back and returns its
// failure, so the database stays at its last commit and open.
#pragma once
#include <cstdint>
#include <string>

namespace varnel {

class dbEngine;

struct dbStorageFailure {};

// The database is full: a request of `size` bytes met one of its limits
// (`limit` says which). Reported as ErrNoSpace, then dbStorageFailure.
[[noreturn]] void dbDatabaseFull(dbEngine& db, uint64_t size, const std::string& limit);

// The end of the space objects may use: the format's limit, lowered in
// test builds; a multiple of a bitmap page's coverage.
uint64_t dbObjectEndLimit();

}  // namespace varnel
