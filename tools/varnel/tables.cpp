// varnel tables: the stored table definitions of a database file, read
// through a read-only mapping without the application's classes.
#include <cstdio>

#include "cli.h"
#include "inspect.h"
#include "stored_schema.h"
#include "storage/engine.h"

namespace varnel::cli {
namespace {

// Gives table, field, reference and inverse names the same quoted printable form.
std::string quote(const std::string& s) { return std::string(1, '"').append(printableName(s)).append(1, '"'); }

int runTables(const ParsedArgs& args) {
  const Command& cmd = tablesCommand;
  std::string path;
  // singleFile checks the arguments and yields the one path; a failure there is a usage error, not
  // a problem with the file.
  if (!singleFile(cmd, args, path)) return exitUsage;
  StoredDatabase db;
  std::string error;
  // open does all the reading and checking, so the loops below only print what it parsed.
  if (!db.open(path, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  for (const auto& t : db.tables()) {
    // nFields counts every flat entry, components and array elements included, while nColumns is
    // the count stored in the definition.
    std::printf("table %s: id=%u nRows=%u nColumns=%u fixedSize=%u nFields=%zu\n", quote(t->name).c_str(), t->id,
                t->nRows, t->nColumns, t->fixedSize, t->fields.size());
    for (const auto& f : t->fields) {
      std::printf("  field %s: type=%s offset=%u size=%u refTable=%s inverse=%s hash=%u ttree=%u\n",
                  quote(f->name).c_str(), typeName(f->type).c_str(), f->offset, f->size, quote(f->refTable).c_str(),
                  quote(f->inverse).c_str(), f->hashTable, f->tTree);
    }
  }
  // Printed after the listing, so a dirty file still gets its tables shown.
  if (db.dirty()) {
    std::printf("note: the file was not closed cleanly or is in use; shown is its last committed state\n");
  }
  return exitOk;
}

}  // namespace

// The output lines in the help text match the printf formats of runTables.
const Command tablesCommand = {
    "tables",
    "tables FILE",
    "List the stored table definitions of a database file, with row counts.",
    "\n"
    "Reads the committed state of FILE through a read-only mapping, without the\n"
    "application's classes and without the engine: never writes, takes no lock,\n"
    "works on a file in use and on a dirty file. The Metatable comes first, then\n"
    "the tables in the order of its row list.\n"
    "\n"
    "Output:\n"
    "  table \"NAME\": id=DEFINITION-ID nRows=N nColumns=N fixedSize=BYTES nFields=N\n"
    "    field \"PATH\": type=TYPE offset=N size=N refTable=\"T\" inverse=\"F\" hash=ID ttree=ID\n"
    "PATH is the stored path name: \"s.x\" for a component of a structure, \"a[]\"\n"
    "for the element of an array (whose offsets count from the element). hash and\n"
    "ttree are the object ids of the field's indices, 0 for none.\n",
    {},
    runTables,
};

}  // namespace varnel::cli
