// Running the built varnel tool and preparing database files for it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varnel/database.h"

namespace varnel::test {

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the tool with `args` (fork + exec), capturing both output streams;
// standard input is empty.
ToolRun runTool(const std::vector<std::string>& args);
// The same with `input` as standard input (a file, so not a terminal).
ToolRun runToolWithInput(const std::vector<std::string>& args, const std::string& input);

// A command line the tool must refuse: its exit status and a text its
// standard error must contain. "@" in `args` stands for a file in a fresh
// directory, which the refused command must not create.
struct BadLine {
  std::vector<std::string> args;
  int status;
  const char* message;
};
void expectRefused(const std::vector<BadLine>& cases);

// Starts the tool with `args` without waiting; its standard output is the
// read end returned in `outFd`, its standard error goes to /dev/null.
int startTool(const std::vector<std::string>& args, int& outFd);

// One row of dump output: "#ID name=value name=value ...".
struct DumpRow {
  oid_t id = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order
  std::string operator[](const std::string& name) const;    // "" when absent
};
std::vector<DumpRow> parseDump(const std::string& out);

// The elements of an array value "[a, b, c]" (top level only).
std::vector<std::string> arrayElements(const std::string& value);

// Parses info output: "section: k=v k=v" lines become "section.k" -> "v".
std::map<std::string, std::string> parseInfo(const std::string& out);

// Adds a table definition named `name` with one integer field per entry of
// `fields` and links it into the Metatable, in a committed transaction of
// its own. Returns its id.
oid_t addTableDefinition(varnelDatabase& db, const std::string& name, const std::vector<std::string>& fields);

// Appends `n` records of `size` bytes to the rows of table `table`, in a
// committed transaction of its own. Returns their ids.
std::vector<oid_t> addRows(varnelDatabase& db, oid_t table, uint32_t n, uint32_t size);

// 32-bit words of a file, read and written in place.
uint32_t fileWord(const std::string& path, uint64_t offset);
void setFileWord(const std::string& path, uint64_t offset, uint32_t value);

}  // namespace varnel::test
