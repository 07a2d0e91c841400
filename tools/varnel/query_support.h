// Running query-language text on any database file, shared by 'varnel
// query' and 'varnel shell': the tables are described from their stored
// definitions, the file is opened read-only through the engine, and the
// engine's compiler and select find the rows.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "row_format.h"
#include "stored_descriptors.h"
#include "stored_schema.h"

namespace varnel::cli {

struct QueryOptions {
  bool json = false;
  uint64_t limit = UINT64_MAX;
};

// The query text as the compiler is given it: newlines and "--" comments
// outside string literals become blanks, so error positions count from the
// start of the whole text.
std::string flattenQueryText(const std::string& text);

// The line of `text` holding byte `position`, and a caret line under it.
void printCaret(std::FILE* out, const std::string& text, int position);

class QuerySession {
 public:
  QuerySession();
  ~QuerySession();
  QuerySession(const QuerySession&) = delete;
  QuerySession& operator=(const QuerySession&) = delete;

  // Reads the stored definitions and opens the file read-only; every wait
  // for the lock gives up after lockTimeoutMs. False with `error` set when
  // either fails.
  bool open(const std::string& path, uint32_t lockTimeoutMs, std::string& error);

  enum class Outcome { ok, noSuchTable, syntaxError, evaluationError, outputError };
  struct Result {
    Outcome outcome = Outcome::ok;
    uint64_t rows = 0;
    std::string plan;  // how the select found the rows
  };

  // Prints the matching rows of `table` to `out`, one a line. Errors go to
  // `err` as `prefix` and a message (a syntax error also shows the text
  // with a caret under the reported position). Never changes the file.
  Result run(const std::string& table, const std::string& text, const QueryOptions& options, std::FILE* out,
             std::FILE* err, const std::string& prefix);

  const StoredDatabase& stored() const { return definitions; }
  const std::string& path() const { return file; }
  // Whether the engine can query the table; `why` says why not.
  bool queryable(const std::string& table, std::string& why) const;
  // The table's current row count, read through the engine; false when its
  // definition is gone or it could not be read.
  bool rowCount(const StoredTable& table, uint32_t& count);

 private:
  class Database;
  // Ends the read transaction: a failed one is rolled back (false), so that
  // the session's next command starts afresh; otherwise the commit's result.
  bool endTransaction(bool succeeded);
  std::string failureText() const;
  std::string file;
  StoredDatabase definitions;
  StoredDescriptors descriptors;
  std::unique_ptr<Database> db;  // closed before the descriptors go
};

}  // namespace varnel::cli
