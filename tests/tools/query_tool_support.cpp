/*
 * Supplies the shared fixtures for the query and shell tests: two linked tables registered in
 * itemsDatabase, a builder that fills a file with four items, a strict JSON parser and a line
 * splitter. makeItemsDatabase does all its work inside runChild, so the caller sees only an exit
 * status and the finished file. parseJson wraps the anonymous JsonReader. JsonReader walks the
 * text once with a single cursor and builds a JsonValue tree recursively, keeping the first error
 * with its byte offset. JsonValue::find and keys read the object members, which the reader stores
 * in written order.
 */
#include "tools/query_tool_support.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/test_util.h"
#include "varnel/cursor.h"
#include "varnel/short_names.h"

namespace varnel::test {
// Declared here because REGISTER_IN below takes its address before the definition further down.
extern varnelDatabase itemsDatabase;
}  // namespace varnel::test

using varnel::dbArray;
using varnel::dbReference;

// Used both as a single field (i_at) and as array elements (i_path), so structure and
// array-of-structure decoding are both exercised.
struct qSpot {
  int32_t x = 0;
  int16_t y = 0;
  TYPE_DESCRIPTOR(FIELD(x), FIELD(y));
};

// Needed because qOwner's items array names qItem before qItem is defined.
class qItem;

class qOwner {
 public:
  const char* o_name = "";
  const char* o_password = "";
  dbArray<dbReference<qItem>> items;
  // o_name carries both a hash and a tree index, and items is tied to qItem.owner as its inverse,
  // so the two sides describe one link.
  TYPE_DESCRIPTOR(KEY(o_name, varnel::IndexHash | varnel::IndexTree), FIELD(o_password), RELATION(items, "owner"));
};

class qItem {
 public:
  int32_t i_no = 0;
  double i_weight = 0;
  bool i_flag = false;
  const char* i_text = "";
  qSpot i_at;
  dbArray<int32_t> i_list;
  dbArray<const char*> i_tags;
  dbArray<qSpot> i_path;
  dbReference<qOwner> owner;
  char i_raw[3] = {};
  // One field of each kind: an indexed integer key, real, boolean, string, nested structure,
  // arrays of integers, strings and structures, a reference and three raw bytes.
  TYPE_DESCRIPTOR(KEY(i_no, varnel::IndexTree), FIELD(i_weight), FIELD(i_flag), FIELD(i_text), FIELD(i_at),
                  FIELD(i_list), FIELD(i_tags), FIELD(i_path), RELATION(owner, "items"), RAWFIELD(i_raw));
};

// Bound to its own database only: the other tests' files never see them.
REGISTER_IN(qOwner, &varnel::test::itemsDatabase);
REGISTER_IN(qItem, &varnel::test::itemsDatabase);

namespace varnel::test {

varnelDatabase itemsDatabase(dbAllAccess, 1 << 20, 1 << 20, 1 << 16);
// Exported so tests can compare the tool's printed text with the exact bytes stored.
const char* const itemTwoText = "tab\there \"quote\" back\\slash\nnew line\x01";
const char* const itemThreeText = "caf\xc3\xa9 \xff end";

// Returns the child's status: 1 if the file can't be opened, 2 if an insert gives back a null
// reference, 0 after commit and close.
int makeItemsDatabase(const std::string& path) {
  return runChild([&] {
    // The database name is the file name without its directory and extension:
    // '/d/shell_items_42.mem' gives 'shell_items_42'. With no '/', npos + 1 wraps to 0; with no
    // '.', substr(0, npos) keeps the whole name.
    std::string name = path.substr(path.rfind('/') + 1);
    name = name.substr(0, name.rfind('.'));
    if (!itemsDatabase.open(name.c_str(), path.c_str())) return 1;
    qOwner ann, bob;
    ann.o_name = "ann";
    ann.o_password = "s3cret";
    bob.o_name = "bob";
    bob.o_password = "hunter2";
    dbReference<qOwner> annId = insert(ann), bobId = insert(bob);

    struct Row {
      int32_t no;
      double weight;
      bool flag;
      const char* text;
      qSpot at;
      std::vector<int32_t> list;
      std::vector<const char*> tags;
      std::vector<qSpot> path;
      dbReference<qOwner> owner;
      const char raw[3];
    };
    // Keys 3, 1, 4, 2 make storage order differ from i_no order; item 4 gets a default reference,
    // so it has no owner, and empty vectors give zero-length arrays.
    const Row rows[] = {
        {3, 3, true, itemThreeText, {5, 7}, {1}, {"x"}, {}, bobId, {'\xff', 0x10, 0}},
        {1, 1.5, true, "plain", {5, -2}, {7, 8}, {"red", "green"}, {{1, 2}, {3, 4}}, annId, {1, 2, 3}},
        {4, -2.5, false, "", {0, 0}, {7}, {}, {}, dbReference<qOwner>(), {0, 0, 0}},
        {2, 0.25, false, itemTwoText, {6, 0}, {}, {"blue"}, {{9, 9}}, annId, {0, 0, 0}},
    };
    for (const Row& r : rows) {
      qItem item;
      item.i_no = r.no;
      item.i_weight = r.weight;
      item.i_flag = r.flag;
      item.i_text = r.text;
      item.i_at = r.at;
      item.i_list = dbArray<int32_t>(r.list.data(), static_cast<uint32_t>(r.list.size()));
      item.i_tags = dbArray<const char*>(r.tags.data(), static_cast<uint32_t>(r.tags.size()));
      item.i_path = dbArray<qSpot>(r.path.data(), static_cast<uint32_t>(r.path.size()));
      item.owner = r.owner;
      // i_raw is a fixed char array, so it is filled by memcpy rather than by assignment.
      std::memcpy(item.i_raw, r.raw, sizeof item.i_raw);
      if (insert(item).isNull()) return 2;
    }
    itemsDatabase.commit();
    itemsDatabase.close();
    return 0;
  });
}

namespace {

// Recursive-descent reader with one cursor, pos: each private method starts at pos, moves it past
// what it consumes and returns false after calling fail.
class JsonReader {
 public:
  // Keeps only a reference, so the text must outlive the reader, as parseJson's argument does.
  explicit JsonReader(const std::string& s) : s(s) {}

  bool document(JsonValue& v) {
    space();
    if (!value(v, 0)) return false;
    space();
    // Whitespace is allowed on both sides, but anything else makes the whole text fail: '[1] x'
    // parses the array, then fails at byte 4.
    return pos == s.size() || fail("text after the value");
  }

  std::string error;

 private:
  // Only the first message is kept, so a later fail on the way out can't hide the real cause.
  bool fail(const std::string& why) {
    if (error.empty()) error = why + " at byte " + std::to_string(pos);
    return false;
  }
  void space() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) pos++;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    // When fewer bytes are left than the word has, the comparison just differs, so a truncated
    // 'tru' fails without reading past the end.
    if (s.compare(pos, n, word) != 0) return fail("bad literal");
    pos += n;
    return true;
  }

  bool value(JsonValue& v, int depth) {
    // Nesting deeper than 64 levels is refused to bound the recursion; each array or object adds
    // one level.
    if (depth > 64) return fail("too deep");
    if (pos >= s.size()) return fail("value expected");
    char c = s[pos];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = JsonValue::string;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = JsonValue::boolean;
      v.flag = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v.kind = JsonValue::null;
      return literal("null");
    }
    // Any other first character goes to number, which reports 'value expected' when no digit
    // follows.
    return number(v);
  }

  bool object(JsonValue& v, int depth) {
    v.kind = JsonValue::object;
    pos++;
    space();
    if (pos < s.size() && s[pos] == '}') {
      pos++;
      return true;
    }
    for (;;) {
      space();
      std::string key;
      if (pos >= s.size() || s[pos] != '"') return fail("key expected");
      if (!string(key)) return false;
      space();
      if (pos >= s.size() || s[pos] != ':') return fail("':' expected");
      pos++;
      space();
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      // Duplicate keys are all kept in order; find returns the first.
      v.members.emplace_back(key, std::move(member));
      space();
      if (pos < s.size() && s[pos] == ',') {
        pos++;
        continue;
      }
      if (pos < s.size() && s[pos] == '}') {
        pos++;
        return true;
      }
      // After a trailing comma the loop comes back and fails with 'key expected' at the '}'.
      return fail("',' or '}' expected");
    }
  }

  bool array(JsonValue& v, int depth) {
    v.kind = JsonValue::array;
    pos++;
    space();
    if (pos < s.size() && s[pos] == ']') {
      pos++;
      return true;
    }
    for (;;) {
      space();
      JsonValue item;
      // After a trailing comma this call meets ']' and fails through number with 'value expected'.
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      space();
      if (pos < s.size() && s[pos] == ',') {
        pos++;
        continue;
      }
      if (pos < s.size() && s[pos] == ']') {
        pos++;
        return true;
      }
      return fail("',' or ']' expected");
    }
  }

  bool number(JsonValue& v) {
    size_t start = pos;
    auto digits = [&] {
      size_t from = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
      return pos > from;
    };
    if (pos < s.size() && s[pos] == '-') pos++;
    // A leading zero is the whole integer part: in '01' only '0' is read, and the caller rejects
    // the '1'.
    if (pos < s.size() && s[pos] == '0') {
      pos++;
    } else if (!digits()) {
      return fail("value expected");
    }
    if (pos < s.size() && s[pos] == '.') {
      pos++;
      if (!digits()) return fail("digits expected after '.'");
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      pos++;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) pos++;
      if (!digits()) return fail("digits expected in exponent");
    }
    v.kind = JsonValue::number;
    // Kept as written, e.g. '-0.5e+3', without conversion, so tests can check the exact spelling.
    v.text = s.substr(start, pos - start);
    return true;
  }

  // Encodes a code point in one to four bytes: 0x20AC lies between 0x800 and 0xFFFF, so it becomes
  // 0xE2 0x82 0xAC.
  static void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits in either case: '20AC' gives 8364. pos also moves past a bad
  // digit before the failure.
  bool hex4(uint32_t& cp) {
    if (pos + 4 > s.size()) return fail("short \\u escape");
    cp = 0;
    for (int i = 0; i < 4; i++) {
      char c = s[pos++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("bad \\u escape");
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // A well-formed UTF-8 sequence, copied.
  bool utf8(std::string& out) {
    auto c = static_cast<unsigned char>(s[pos]);
    // Lead bytes C2-DF, E0-EF and F0-F4 give lengths 2, 3 and 4; C0, C1, F5-FF and stray
    // continuation bytes give 0 and fail.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || pos + len > s.size()) return fail("not UTF-8");
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
      auto b = static_cast<unsigned char>(s[pos + k]);
      if ((b & 0xC0) != 0x80) return fail("not UTF-8");
      cp = (cp << 6) | (b & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // least rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Values above 0x10FFFF and
    // surrogate halves fail too.
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("not UTF-8");
    // Once validated, the original bytes are appended unchanged.
    out.append(s, pos, len);
    pos += len;
    return true;
  }

  bool string(std::string& out) {
    pos++;
    for (;;) {
      if (pos >= s.size()) return fail("unterminated string");
      auto c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        pos++;
        return true;
      }
      // Raw bytes below 0x20, such as a literal tab or newline, must be escaped in JSON and are
      // rejected here.
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      pos++;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos >= s.size()) return fail("unterminated escape");
      char e = s[pos++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s.compare(pos, 2, "\\u") != 0) return fail("lone surrogate");
            pos += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          putUtf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  const std::string& s;
  size_t pos = 0;
};

}  // namespace

// Searches linearly in written order; with duplicate keys the first wins, and an absent key gives
// nullptr.
const JsonValue* JsonValue::find(const std::string& key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> JsonValue::keys() const {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.first);
  return out;
}

bool parseJson(const std::string& text, JsonValue& value, std::string& error) {
  JsonReader reader(text);
  // Reset so nothing from an earlier parse survives; after a failure value may hold a partly built
  // tree.
  value = JsonValue{};
  bool ok = reader.document(value);
  // Copied even on success, when it is empty.
  error = reader.error;
  return ok;
}

// Splits on '\n' only: 'a\n\nb' gives 'a', '', 'b'. A final '\n' adds no empty line, an empty text
// gives no lines, and '\r' stays in the line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace varnel::test
