/*
 * Runs queries for the command line against a database opened read-only. QuerySession first reads
 * the stored table definitions straight from the file and builds table descriptors from them, then
 * opens the engine through a Database subclass that keeps query errors for the caller instead of
 * printing them. run looks the table up, flattens the query text, compiles and selects it with a
 * cursor, then formats each matching row from its record image as text or JSON inside a read that
 * survives damage. Every path out of run ends the read transaction through endTransaction, so the
 * session can run its next command afresh.
 */
#include "query_support.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "cli.h"
#include "inspect.h"
#include "varnel/cursor.h"
#include "varnel/query.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::cli {

// Replaces newlines and the characters of -- comments, outside single-quoted strings, with spaces,
// keeping the length, so a position the compiler reports in the flat text is the same byte in the
// original; e.g. "a=1 -- x\nb" becomes "a=1      b" with the newline spaced too.
std::string flattenQueryText(const std::string& text) {
  std::string flat = text;
  bool inString = false;
  bool inComment = false;
  for (size_t i = 0; i < flat.size(); i++) {
    char c = flat[i];
    if (inComment) {
      if (c == '\n') inComment = false;
      flat[i] = ' ';
    } else if (inString) {
      if (c == '\'') inString = false;  // a doubled quote reopens at once
    } else if (c == '\'') {
      inString = true;
    } else if (c == '-' && i + 1 < flat.size() && flat[i + 1] == '-') {
      inComment = true;
      flat[i] = ' ';
    } else if (c == '\n') {
      flat[i] = ' ';
    }
  }
  return flat;
}

// Clamps the position to 0..text.size(), finds the line that holds it, and prints that line with a
// caret under the position.
void printCaret(std::FILE* out, const std::string& text, int position) {
  size_t pos = position < 0 ? 0 : static_cast<size_t>(position);
  if (pos > text.size()) pos = text.size();
  size_t lineStart = 0;
  for (size_t i = 0; i < pos; i++) {
    if (text[i] == '\n') lineStart = i + 1;
  }
  size_t lineEnd = text.find('\n', lineStart);
  if (lineEnd == std::string::npos) lineEnd = text.size();
  std::string line = text.substr(lineStart, lineEnd - lineStart);
  std::string caret;
  // Tabs are copied so the caret follows the same tab stops as the line, and UTF-8 continuation
  // bytes (10xxxxxx) add no column.
  for (size_t i = lineStart; i < pos && i < lineEnd; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      caret += '\t';
    } else if ((c & 0xC0) != 0x80) {
      caret += ' ';  // one column per character, not per byte
    }
  }
  std::fprintf(out, "%s\n%s^\n", line.c_str(), caret.c_str());
}

// The database as the query commands open it: read-only, and the errors a
// query can cause are kept for the caller instead of being printed (or
// ending the process, as the standard handler does for evaluation errors).
class QuerySession::Database : public varnelDatabase {
 public:
  explicit Database(std::string path)
      : varnelDatabase(dbReadOnly, defaultInitialFileSize, defaultGrowthQuantum, defaultIndexCapacity, 1),
        path(std::move(path)) {}

  // Only range, null-reference, syntax, open, arithmetic and damage errors are kept; any other
  // kind is printed with the path through the base handler and leaves the kept state unchanged.
  void reportError(int kind, const char* message, int argument) override {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    switch (kind) {
      case ErrIndexRange:
        // An empty message is given a default text; trailing newlines were stripped so the text
        // fits after the command prefix on one line.
        if (text.empty()) text = "Index " + std::to_string(argument) + " is out of range";
        break;
      case ErrNullReference:
        if (text.empty()) text = "Null object reference is accessed";
        break;
      case ErrQuerySyntax:
      case ErrOpenFailed:
      case ErrArithmetic:
      case ErrDatabaseDamaged:
        break;
      default:
        std::fprintf(stderr, "varnel: %s: ", path.c_str());
        varnelDatabase::reportError(kind, message, argument);
        return;
    }
    reported = true;
    reportedKind = kind;
    reportedText = text;
    reportedArgument = argument;
  }

  // Called before each compile so an error kept from an earlier query is not taken as this one's.
  void clearReported() {
    reported = false;
    reportedText.clear();
  }

  bool reported = false;
  int reportedKind = 0;
  std::string reportedText;
  int reportedArgument = 0;

 private:
  std::string path;
};

QuerySession::QuerySession() = default;

// Closes only an engine that was opened, so a session whose open failed destroys cleanly.
QuerySession::~QuerySession() {
  if (db != nullptr && db->isOpen()) db->close();
  db.reset();
}

// The definitions are read from the file before the engine opens it, which is what lets a failed
// open tell whether the file was left unclean.
bool QuerySession::open(const std::string& path, uint32_t lockTimeoutMs, std::string& error) {
  file = path;
  if (!definitions.open(path, error)) return false;
  db = std::make_unique<Database>(path);
  descriptors.build(definitions, db.get());
  std::string name = databaseNameFor(path);
  if (!db->open(name.c_str(), path.c_str(), lockTimeoutMs)) {
    // The kept message is used when the handler captured one; otherwise a generic text.
    error = path + ": " + (db->reported ? db->reportedText : "cannot be opened");
    if (definitions.dirty()) {
      error += " (the file was not closed cleanly and nobody has it open: run 'varnel recover' first)";
    }
    return false;
  }
  return true;
}

// Prefers the captured message, then the engine's last error message, then a generic text.
std::string QuerySession::failureText() const {
  if (db->reported) return db->reportedText;
  const std::string text = db->lastErrorMessage();
  return text.empty() ? "the query failed" : text;
}

bool QuerySession::queryable(const std::string& table, std::string& why) const {
  return descriptors.find(table, why) != nullptr;
}

// Reads nRows from the table's record in the image, but only after checking that the id is below
// the used handles and its index entry is a live record; false when the transaction cannot start,
// the read met damage, or the entry is not a live record.
bool QuerySession::rowCount(const StoredTable& table, uint32_t& count) {
  if (!engineOf(*db).enterTransaction(false)) return false;
  bool ok = false;
  const bool read = engineOf(*db).survivesDamage([&] {
    ok = table.id < engineOf(*db).getUsedHandles() && isLiveRecordEntry(engineOf(*db).indexEntry(table.id));
    if (ok) count = reinterpret_cast<const dbTableDefinition*>(engineOf(*db).recordAddress(table.id))->nRows;
  });
  return endTransaction(read) && ok;
}

// A failed read ended its transaction and left it failed: rolling back
// lets the next command of the session start afresh.
bool QuerySession::endTransaction(bool succeeded) {
  // A transaction is committed only when its read succeeded and the engine does not mark it
  // failed.
  if (!succeeded || db->transactionFailed()) {
    db->rollback();
    return false;
  }
  return db->commit();
}

QuerySession::Result QuerySession::run(const std::string& tableName, const std::string& text,
                                       const QueryOptions& options, std::FILE* out, std::FILE* err,
                                       const std::string& prefix) {
  Result result;
  std::string why;
  dbTableDescriptor* table = descriptors.find(tableName, why);
  const StoredTable* stored = definitions.find(tableName);
  // Three cases give different messages: the Metatable, a table whose descriptor was refused with
  // a reason, and an unknown name, which lists the other tables.
  if (table == nullptr || stored == nullptr) {
    result.outcome = Outcome::noSuchTable;
    if (stored != nullptr && stored->id == dbMetatableId) {
      std::fprintf(err, "%sthe Metatable holds the table definitions and cannot be queried (see .schema or "
                   "'varnel tables')\n", prefix.c_str());
    } else if (!why.empty()) {
      std::fprintf(err, "%stable \"%s\" cannot be queried: %s\n", prefix.c_str(), printableName(tableName).c_str(),
                   why.c_str());
    } else {
      std::string names;
      for (const auto& t : definitions.tables()) {
        if (t->id != dbMetatableId) names += (names.empty() ? "" : ", ") + printableName(t->name);
      }
      std::fprintf(err, "%sno table named \"%s\" (tables: %s)\n", prefix.c_str(), printableName(tableName).c_str(),
                   names.empty() ? "none" : names.c_str());
    }
    return result;
  }

  // The compiler keeps pointers into the text while the query lives.
  std::string flat = flattenQueryText(text);
  dbQuery query(flat.c_str());
  db->clearReported();
  // The reported argument is a byte position in the flat text, which equals the position in the
  // original text, so the caret is drawn under the original.
  if (!dbCompiler::forThread(*db).ensureCompiled(table, query)) {
    result.outcome = Outcome::syntaxError;
    std::fprintf(err, "%s%s in position %d\n", prefix.c_str(),
                 db->reported ? db->reportedText.c_str() : "the query cannot be compiled", db->reportedArgument);
    printCaret(err, text, db->reportedArgument);
    return result;
  }

  dbAnyCursor cursor(table, dbCursorForReading, nullptr, db.get());
  // The limit is passed to the cursor only when it is below the cursor's current maximum.
  cursor.setAutoFetch(false);  // rows are read from the image, never fetched
  if (options.limit < cursor.getMaxRows()) cursor.setMaxRows(static_cast<uint32_t>(options.limit));
  select(*db, cursor, query);
  result.plan = cursor.getPlan();
  // A select that failed selects nothing: no rows are not an answer then.
  if (db->reported || db->transactionFailed()) {
    result.outcome = Outcome::evaluationError;
    std::fprintf(err, "%s%s\n", prefix.c_str(), failureText().c_str());
    endTransaction(false);
    return result;
  }
  std::string line, problem;
  // Damage met while walking the rows is reported, ends the transaction and
  // the walk.
  bool walked = engineOf(*db).survivesDamage([&] {
    // A limit of 0 prints no rows; the loop tests the row count before next, so with a limit of 2
    // exactly two rows are printed and the cursor does not move past the second.
    if (options.limit != 0 && cursor.first()) {
      do {
        const char* image = engineOf(*db).recordAddress(cursor.getOid());
        // The size from the record header bounds what the formatters read from the image.
        uint32_t size = reinterpret_cast<const dbRecordHeader*>(image)->size;
        bool ok = options.json ? formatRowJson(*stored, cursor.getOid(), image, size, line, problem)
                               : formatRowText(*stored, cursor.getOid(), image, size, line, problem);
        if (!ok) {
          result.outcome = Outcome::evaluationError;
          std::fprintf(err, "%srow #%u is damaged: %s\n", prefix.c_str(), cursor.getOid(), problem.c_str());
          break;
        }
        line += '\n';
        // A short write stops the walk as an output error; its message is left to main's flush.
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
          result.outcome = Outcome::outputError;
          break;
        }
        result.rows += 1;
      } while (result.rows < options.limit && cursor.next());
    }
  });
  // A false walk means damage ended the read; a kept error means the engine reported one while
  // rows were read.
  if (!walked || db->reported) {
    result.outcome = Outcome::evaluationError;
    std::fprintf(err, "%s%s\n", prefix.c_str(), failureText().c_str());
  }
  // Ending the read transaction lets writers in while the caller waits.
  if (!endTransaction(walked && !db->reported) && result.outcome == Outcome::ok) {
    result.outcome = Outcome::evaluationError;
    std::fprintf(err, "%s%s\n", prefix.c_str(), failureText().c_str());
  }
  // Buffered output can fail only at the flush, so that failure also turns success into an output
  // error.
  if (std::fflush(out) != 0 && result.outcome == Outcome::ok) result.outcome = Outcome::outputError;
  return result;
}

}  // namespace varnel::cli
