// varnel info: describe a database file without opening it through the
// engine, so that it works on dirty files, on files in use by other
// processes and on damaged files, and never writes.
#include <cstdio>

#include "cli.h"
#include "inspect.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace {

// When committedRoot is neither 0 nor 1 no role is printed, since it is then unknown which root is
// committed.
void printRoot(const Inspection& in, uint32_t r) {
  const dbIndexRoot& root = in.header.roots[r];
  const char* role = in.header.committedRoot > 1 ? "" : r == in.header.committedRoot ? " (committed)" : " (working)";
  std::printf("root[%u]: indexPos=%u sparePos=%u indexCapacity=%u spareCapacity=%u handlesUsed=%u freeHandle=%u%s\n", r,
              root.indexPos, root.sparePos, root.indexCapacity, root.spareCapacity, root.handlesUsed,
              root.freeHandle, role);
}

void printTable(const char* section, const TableSummary& t) {
  std::printf("%s: id=%u nRows=%u nColumns=%u fixedSize=%u nFields=%u\n", section, t.id, t.nRows, t.nColumns,
              t.fixedSize, t.nFields);
}

// Prints the file and header lines always. The bitmap and objects lines appear only when object
// counting ran, which needs a valid committed root. The metatable and table lines appear only when
// the Metatable record could be read. Notes go to stdout, damage to stderr.
int runInfo(const ParsedArgs& args) {
  const Command& cmd = infoCommand;
  std::string path;
  if (!singleFile(cmd, args, path)) return exitUsage;
  Inspection in;
  std::string error;
  if (!inspectFile(path, in, error)) {
    printError(cmd.name, error);
    return exitFailure;
  }
  const dbFileHeader& h = in.header;
  // This length is the size of the mapping, which may differ from header.size (reported as damage
  // or as a note).
  std::printf("file: length=%llu\n", static_cast<unsigned long long>(in.fileLength));
  std::printf("header: size=%u committedRoot=%u dirty=%u initialized=%u\n", h.size, h.committedRoot, h.isDirty,
              h.isInitialized);
  printRoot(in, 0);
  printRoot(in, 1);
  if (in.objectsCounted) {
    const ObjectCounts& n = in.objects;
    std::printf("bitmap: pages=%u usedBytes=%llu\n", in.bitmapPages,
                static_cast<unsigned long long>(in.bitmapUsedBytes));
    std::printf("objects: records=%llu pages=%llu treeRoots=%llu treeNodes=%llu hashTables=%llu hashItems=%llu "
                "freeIds=%llu\n",
                static_cast<unsigned long long>(n.records), static_cast<unsigned long long>(n.tagged[tagPage]),
                static_cast<unsigned long long>(n.tagged[tagTreeRoot]),
                static_cast<unsigned long long>(n.tagged[tagTreeNode]),
                static_cast<unsigned long long>(n.tagged[tagHashTable]),
                static_cast<unsigned long long>(n.tagged[tagHashItem]), static_cast<unsigned long long>(n.freeIds));
  }
  if (in.metatableRead) {
    printTable("metatable", in.metatable);
    for (const TableSummary& t : in.tables) {
      std::string section = "table \"" + printableName(t.name) + "\"";
      printTable(section.c_str(), t);
    }
  }
  for (const std::string& note : in.notes) std::printf("note: %s\n", note.c_str());
  // Printed in addition to any inspection notes, whenever the header's dirty flag is nonzero.
  if (h.isDirty != 0) std::printf("note: the file was not closed cleanly or is in use; 'varnel recover' repairs it\n");
  // Flushed so that all of stdout appears before the damage lines written to stderr.
  std::fflush(stdout);
  for (const std::string& d : in.damage) printError(cmd.name, path + ": damaged: " + d);
  // Any damage line, even one only counted in a "more ... problems" summary, gives exit 3.
  return in.damage.empty() ? exitOk : exitDamaged;
}

}  // namespace

const Command infoCommand = {
    "info",
    "info FILE",
    "Describe a database file: header, index roots, objects and tables.",
    "\n"
    "Reads the committed state of FILE through a read-only mapping; never writes,\n"
    "so it may be run on a file in use, on a dirty file and on a damaged one.\n"
    "Every offset and link is checked before it is followed; damage is reported\n"
    "on stderr and makes the exit status 3.\n"
    "\n"
    "Output, one section per line, values as key=value:\n"
    "  file:      length of the file in bytes\n"
    "  header:    size, committedRoot, dirty and initialized flags\n"
    "  root[0/1]: the two index roots; the committed one describes the last commit\n"
    "  bitmap:    bitmap pages and the bytes they mark in use\n"
    "  objects:   live records, internal objects by kind and free ids (committed)\n"
    "  metatable: the Metatable's own definition (nRows = number of tables)\n"
    "  table:     one line per stored table definition\n",
    {},
    runInfo,
};

}  // namespace varnel::cli
