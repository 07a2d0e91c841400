// Helpers for the query and shell tests: feeding the tool a script on its
// standard input, and a strict JSON reader for the lines it prints.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "tools/tool_support.h"

namespace varnel::test {

struct JsonValue {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool flag = false;
  std::string text;  // a number as written, or a string decoded to UTF-8
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in written order

  const JsonValue* find(const std::string& key) const;
  std::vector<std::string> keys() const;
};

// Parses one JSON text as the standard defines it (UTF-8 only, no trailing
// commas, nothing after the value). False with `error` set otherwise.
bool parseJson(const std::string& text, JsonValue& value, std::string& error);

// Makes, in a child process, a database of two tables with every field
// kind the tool decodes:
//   qOwner: o_name (hash and T-tree), o_password, items (inverse of owner)
//   qItem:  i_no (T-tree), i_weight, i_flag, i_text, i_at {x, y}, i_list,
//           i_tags, i_path [{x, y}], owner, i_raw (3 raw bytes)
// Owners "ann" (items 1 and 2) and "bob" (item 3); item 4 has no owner.
// Items are stored in the order 3, 1, 4, 2; their texts: 1 "plain",
// 2 itemTwoText (escapes), 3 itemThreeText (not all UTF-8), 4 "".
// Returns the child's exit status (0: made).
int makeItemsDatabase(const std::string& path);
extern const char* const itemTwoText;
extern const char* const itemThreeText;

// Lines of a text without their newlines; a last line without one counts.
std::vector<std::string> lines(const std::string& text);

}  // namespace varnel::test
