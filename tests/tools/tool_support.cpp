/*
 * Test helpers that run the built varnel executable in a child process, parse what it prints, and
 * build database contents directly through the engine. runToolWithInput and startTool both fork
 * and exec VARNEL_TOOL_PATH with a copied argv. runToolWithInput waits for the child and returns
 * its exit status and both output streams, read back from temporary files; startTool returns at
 * once with a pipe and the pid. parseDump and arrayElements both use valueEnd to split values that
 * may hold spaces inside quotes or brackets. addTableDefinition and addRows allocate records
 * inside an exclusive transaction, link them with appendRow and commit; fileWord and setFileWord
 * patch single 32-bit words of a file by offset.
 */
#include "tools/tool_support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/test_util.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::test {

namespace {

// Reads the whole file as raw bytes and unlinks it, so each captured stream leaves nothing behind
// in /tmp.
std::string slurpAndRemove(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  unlink(path);
  return s;
}

// mkstemp overwrites the XXXXXX of `tmpl` in place, so afterwards the caller's array holds the
// real path that it later reads and removes.
int captureFile(char* tmpl) {
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  return fd;
}

// The transaction's private copy of a record, with the committed contents:
// writableRecord keeps only the header links.
char* privateCopy(varnelDatabase& db, oid_t id) {
  // The index entry is read before writableRecord, so `old` still addresses the committed contents
  // even if the call repoints the entry to a fresh copy.
  uint32_t oldPos = engineOf(db).indexEntry(id);
  uint32_t size = reinterpret_cast<dbRecordHeader*>(engineOf(db).recordAddress(id))->size;
  char* rec = engineOf(db).writableRecord(id, size);
  const char* old = engineOf(db).getImageBase() + oldPos;
  // When writableRecord returns the same address, the record is already private to this
  // transaction and its body is current, so nothing is copied.
  if (old != rec) std::memcpy(rec + sizeof(dbRecordHeader), old + sizeof(dbRecordHeader), size - sizeof(dbRecordHeader));
  return rec;
}

// Links record `id` at the end of the row list of table `table`.
void appendRow(varnelDatabase& db, oid_t table, oid_t id) {
  // The table definition is made private first, because its lastRow, firstRow and nRows fields are
  // all rewritten below.
  auto* def = reinterpret_cast<dbTableDefinition*>(privateCopy(db, table));
  oid_t last = def->lastRow;
  if (last != 0) {
    auto* prev = reinterpret_cast<dbRecordHeader*>(privateCopy(db, last));
    prev->next = id;
    // writableRecord may have moved the table's copy: look it up again.
    def = reinterpret_cast<dbTableDefinition*>(engineOf(db).recordAddress(table));
  } else {
    // An empty table has no previous row to link from, so the new record becomes both the first
    // and the last row.
    def->firstRow = id;
  }
  // `id` must already be writable in this transaction, as the freshly allocated records of addRows
  // and addTableDefinition are, so its header is written directly; on an empty table prev becomes
  // 0.
  reinterpret_cast<dbRecordHeader*>(engineOf(db).recordAddress(id))->prev = last;
  def->lastRow = id;
  def->nRows += 1;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& args) { return runToolWithInput(args, ""); }

// Each case runs in its own TempDir, so the check that "@" was not created cannot be fooled by an
// earlier case.
void expectRefused(const std::vector<BadLine>& cases) {
  for (const BadLine& c : cases) {
    TempDir dir;
    std::string file = dir.path("new.mem");
    std::vector<std::string> args;
    std::string line;
    for (const std::string& a : c.args) {
      // The tool receives the real path, while `line` keeps the literal "@", so the trace reads
      // the same on every run.
      args.push_back(a == "@" ? file : a);
      line += " " + a;
    }
    SCOPED_TRACE("varnel" + line);
    ToolRun r = runTool(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "a refused command created the file";
  }
}

ToolRun runToolWithInput(const std::vector<std::string>& args, const std::string& input) {
  char inPath[] = "/tmp/varnel-tool-in-XXXXXX";
  char outPath[] = "/tmp/varnel-tool-out-XXXXXX";
  char errPath[] = "/tmp/varnel-tool-err-XXXXXX";
  int inFd = captureFile(inPath);
  int outFd = captureFile(outPath);
  int errFd = captureFile(errPath);
  // The input goes through a rewound and already unlinked temporary file, so the child reads a
  // regular file (not a terminal), and the file disappears once the last descriptor closes.
  if (write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot write the tool's input");
  }
  lseek(inFd, 0, SEEK_SET);
  unlink(inPath);
  std::vector<char*> argv;
  std::string tool = VARNEL_TOOL_PATH;
  argv.push_back(tool.data());
  // argv points into `copies` and `tool`, so both must stay alive until execv; the vector ends
  // with nullptr as execv requires.
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Flushing every stdio stream before fork keeps pending output from being copied into the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inFd, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    execv(tool.c_str(), argv.data());
    // The child reaches this only when execv fails; _exit skips the atexit handlers and stdio
    // buffers inherited from the test process.
    _exit(127);
  }
  close(inFd);
  close(outFd);
  close(errFd);
  int status = 0;
  // waitpid is retried until it succeeds, so an interrupted wait does not leave the status unread.
  while (waitpid(pid, &status, 0) < 0) {
  }
  ToolRun r;
  // A normal exit gives its code; a signal gives 128 plus its number, e.g. SIGKILL (9) gives 137,
  // which matches the shell convention.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  r.out = slurpAndRemove(outPath);
  r.err = slurpAndRemove(errPath);
  return r;
}

// Returns the child's pid without waiting; the caller must read `outFd` to its end, close it and
// reap the pid.
int startTool(const std::vector<std::string>& args, int& outFd) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  std::string tool = VARNEL_TOOL_PATH;
  argv.push_back(tool.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDERR_FILENO);
    // The child closes the read end and the parent closes the write end, so reading `outFd`
    // reaches end of file once the tool exits.
    close(fds[0]);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  outFd = fds[0];
  return pid;
}

namespace {

// The end of the value starting at `pos`: a quoted string, a bracketed
// list or structure (with quoted strings inside), or a bare word.
size_t valueEnd(const std::string& s, size_t pos) {
  // For example, from pos at `[1, "x]"], y` it returns just past the second `]`: the quoted `]` is
  // skipped and depth goes 1 and back to 0. Brackets and braces count alike, a backslash in quotes
  // skips the next character, and an unterminated value runs to the end.
  int depth = 0;
  bool quoted = false;
  for (size_t i = pos; i < s.size(); i++) {
    char ch = s[i];
    if (quoted) {
      if (ch == '\\') {
        i++;
      } else if (ch == '"') {
        quoted = false;
        if (depth == 0) return i + 1;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == '[' || ch == '{') {
      depth++;
    } else if (ch == ']' || ch == '}') {
      if (--depth == 0) return i + 1;
    } else if ((ch == ' ' || ch == ',') && depth == 0) {
      return i;
    }
  }
  return s.size();
}

}  // namespace

std::string DumpRow::operator[](const std::string& name) const {
  for (const auto& [k, v] : fields) {
    // The first field with that name wins, and an absent field gives "", the same as an empty
    // value.
    if (k == name) return v;
  }
  return "";
}

std::vector<DumpRow> parseDump(const std::string& out) {
  std::vector<DumpRow> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines starting with '#' are rows; headers, summaries and blank lines are skipped.
    if (line.empty() || line[0] != '#') continue;
    DumpRow row;
    size_t space = line.find(' ');
    // For "#12 a=1 b=[2, 3]" the id is 12 and the fields are ("a", "1") and ("b", "[2, 3]"); the
    // name is everything from the scan position to the next '='.
    row.id = static_cast<oid_t>(std::stoul(line.substr(1, space - 1)));
    size_t pos = space;
    while (pos != std::string::npos && pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') pos++;
      if (pos >= line.size()) break;
      size_t eq = line.find('=', pos);
      if (eq == std::string::npos) break;
      size_t end = valueEnd(line, eq + 1);
      row.fields.emplace_back(line.substr(pos, eq - pos), line.substr(eq + 1, end - eq - 1));
      pos = end;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> arrayElements(const std::string& value) {
  std::vector<std::string> elements;
  // The outer brackets are dropped and each top-level element is cut with valueEnd, so "[a, [b,
  // c], \"d,e\"]" gives a, [b, c] and "d,e".
  if (value.size() < 2 || value.front() != '[') return elements;
  std::string inner = value.substr(1, value.size() - 2);
  size_t pos = 0;
  while (pos < inner.size()) {
    while (pos < inner.size() && (inner[pos] == ' ' || inner[pos] == ',')) pos++;
    if (pos >= inner.size()) break;
    size_t end = valueEnd(inner, pos);
    elements.push_back(inner.substr(pos, end - pos));
    pos = end;
  }
  return elements;
}

// "pages: used=3 free=2" gives pages.used=3 and pages.free=2; tokens are split on whitespace,
// tokens without '=' are ignored, and a repeated key keeps its last value.
std::map<std::string, std::string> parseInfo(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string section = line.substr(0, colon);
    std::istringstream tokens(line.substr(colon + 2));
    std::string tok;
    while (tokens >> tok) {
      size_t eq = tok.find('=');
      if (eq != std::string::npos) m[section + "." + tok.substr(0, eq)] = tok.substr(eq + 1);
    }
  }
  return m;
}

oid_t addTableDefinition(varnelDatabase& db, const std::string& name, const std::vector<std::string>& fields) {
  uint32_t n = static_cast<uint32_t>(fields.size());
  // Record layout: the definition, then the array of n stored fields, then the table name with its
  // NUL, then for each field its name, an empty table name and an empty inverse name. This is why
  // each field adds its length plus 3 bytes.
  uint32_t size = sizeof(dbTableDefinition) + n * sizeof(dbStoredField) + static_cast<uint32_t>(name.size()) + 1;
  for (const std::string& f : fields) size += static_cast<uint32_t>(f.size()) + 3;
  if (!engineOf(db).enterTransaction(true)) throw std::runtime_error("no exclusive lock");
  oid_t id = engineOf(db).allocateRecord(size);
  char* rec = engineOf(db).recordAddress(id);
  // Only the body is zeroed, so the header that allocateRecord wrote is kept.
  std::memset(rec + sizeof(dbRecordHeader), 0, size - sizeof(dbRecordHeader));
  auto* def = reinterpret_cast<dbTableDefinition*>(rec);
  uint32_t pos = sizeof(dbTableDefinition) + n * sizeof(dbStoredField);
  // The table name's offset is measured from the record start, while the field strings' offsets
  // below are measured from each field's own position (`base`).
  def->name = {static_cast<uint32_t>(name.size()) + 1, static_cast<int32_t>(pos)};
  std::memcpy(rec + pos, name.c_str(), name.size() + 1);
  pos += static_cast<uint32_t>(name.size()) + 1;
  def->fields = {n, static_cast<int32_t>(sizeof(dbTableDefinition))};
  // Every field is 4 bytes wide and follows the header in order, so field i sits at header size +
  // 4i.
  def->fixedSize = sizeof(dbRecordHeader) + 4 * n;
  def->nColumns = n;
  for (uint32_t i = 0; i < n; i++) {
    dbStoredField* f = def->field(i);
    int32_t base = static_cast<int32_t>(sizeof(dbTableDefinition) + i * sizeof(dbStoredField));
    uint32_t len = static_cast<uint32_t>(fields[i].size()) + 1;
    f->name = {len, static_cast<int32_t>(pos) - base};
    std::memcpy(rec + pos, fields[i].c_str(), len);
    pos += len;
    f->tableName = {1, static_cast<int32_t>(pos) - base};
    rec[pos++] = '\0';
    f->inverse = {1, static_cast<int32_t>(pos) - base};
    rec[pos++] = '\0';
    f->type = 3;
    f->offset = sizeof(dbRecordHeader) + 4 * i;
    f->size = 4;
  }

  // The definition becomes a row of the Metatable, linked while the exclusive transaction is still
  // open; commit then makes it durable.
  appendRow(db, dbMetatableId, id);
  db.commit();
  return id;
}

// `size` includes the record header, so it must be at least sizeof(dbRecordHeader).
std::vector<oid_t> addRows(varnelDatabase& db, oid_t table, uint32_t n, uint32_t size) {
  if (!engineOf(db).enterTransaction(true)) throw std::runtime_error("no exclusive lock");
  std::vector<oid_t> ids;
  for (uint32_t i = 0; i < n; i++) {
    oid_t id = engineOf(db).allocateRecord(size);
    // Each record's body is filled with the same byte pattern, so the rows' contents are
    // predictable.
    std::memset(engineOf(db).recordAddress(id) + sizeof(dbRecordHeader), 0x5A, size - sizeof(dbRecordHeader));
    appendRow(db, table, id);
    ids.push_back(id);
  }
  db.commit();
  return ids;
}

// Reads the 4 bytes at `offset` in host byte order; a missing file or a short read (e.g. an offset
// near the end) throws.
uint32_t fileWord(const std::string& path, uint64_t offset) {
  int fd = open(path.c_str(), O_RDONLY);
  uint32_t v = 0;
  bool ok = fd >= 0 && pread(fd, &v, 4, static_cast<off_t>(offset)) == 4;
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot read " + path);
  return v;
}

void setFileWord(const std::string& path, uint64_t offset, uint32_t value) {
  // The file is opened without O_CREAT, so it must already exist; the word is overwritten in
  // place.
  int fd = open(path.c_str(), O_WRONLY);
  bool ok = fd >= 0 && pwrite(fd, &value, 4, static_cast<off_t>(offset)) == 4;
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace varnel::test
