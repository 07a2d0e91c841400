// Integrity check of a database file, shared by 'varnel check' and the
// shell's .check.
#pragma once
#include <cstdio>
#include <string>

namespace varnel::cli {

// Verifies the file without changing it and prints each problem found to
// `out`. Returns the number of problems, or -1 when the file could not be
// read at all (the reason printed to `out`).
int checkDatabaseFile(const std::string& path, std::FILE* out);

}  // namespace varnel::cli
