/*
 * Turns a stored record image into one line of dump text or one JSON object by walking the table's
 * stored field definitions. formatRowText, formatRowJson and formatRowValues each build a
 * RowWriter over the image, run it, and move out both its text and its problem message. Inside
 * RowWriter, textLevel and members walk one level of fields, value decodes a single field at base
 * plus its offset, and varying resolves the relative offset that strings and arrays keep. Offsets
 * are compared with the image size before bytes are read, and the first failure stops the walk
 * with a message naming the field. jsonString escapes text for JSON, keeping valid UTF-8 sequences
 * and re-encoding other high bytes as Latin-1 characters.
 */
#include "row_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "inspect.h"
#include "varnel/class.h"

namespace varnel::cli {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Decodes one record image through its stored definition, as text in the
// format of 'varnel dump' or as JSON. Every offset is checked against the
// image before it is read.
class RowWriter {
 public:
  // Only the pointer is kept, so the image must stay readable until the caller has taken the
  // output.
  RowWriter(const char* rec, uint32_t size, bool json) : rec(rec), size(size), json(json) {}

  // On failure this still holds everything written before the bad field, and the callers hand that
  // partial text out too.
  std::string out;
  // Stays empty until fail() records the first field that could not be decoded.
  std::string problem;

  // The fields alone, as text.
  bool values(const StoredTable& table) { return textLevel(table.columns, 0, "", true); }

  // JSON passes comma=true because the id is already written. For example, id 7 gives
  // {"#id":7,"a":1} in JSON and "#7 a=1" as text.
  bool row(const StoredTable& table, oid_t id) {
    if (json) {
      out += "{\"#id\":" + num(id);
      bool ok = members(table.columns, 0, "", true);
      out += '}';
      return ok;
    }
    out += '#';
    out += num(id);
    out += ' ';
    return textLevel(table.columns, 0, "", true);
  }

 private:
  // The test is written as len <= size - pos, after pos <= size, so the sum is never formed and
  // cannot wrap. For example, pos 10 with a huge len on a 16-byte image fails instead of
  // overflowing.
  bool fits(uint64_t pos, uint64_t len) const { return pos <= size && len <= size - pos; }

  bool fail(const StoredField& f, const std::string& text) {
    problem = "field \"" + printableName(f.name) + "\": " + text;
    return false;
  }

  // memcpy is used because field offsets need not be aligned for T. The caller must already have
  // checked fits(pos, sizeof(T)).
  template <class T>
  T read(uint64_t pos) const {
    T v;
    std::memcpy(&v, rec + pos, sizeof v);
    return v;
  }

  // Removes the enclosing structure's "name." prefix, so "addr.city" under "addr." becomes "city".
  // A name without that prefix stays whole.
  static std::string strip(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
  }

  // Text: "name=value" separated by blanks at the top, ", " inside braces.
  bool textLevel(const std::vector<const StoredField*>& fields, uint64_t base, const std::string& prefix, bool top) {
    bool first = true;
    for (const StoredField* f : fields) {
      if (!first) out += top ? " " : ", ";
      first = false;
      out += strip(f->name, prefix);
      out += '=';
      if (!value(*f, base)) return false;
    }
    return true;
  }

  // JSON: "key":value pairs; structures are flattened into their
  // components, keyed by path name below `prefix`.
  bool members(const std::vector<const StoredField*>& fields, uint64_t base, const std::string& prefix, bool comma) {
    for (const StoredField* f : fields) {
      // A structure contributes no key of its own. Its components are written at this same level
      // under the same prefix, so they are keyed by their full path names, such as "addr.city".
      if (f->type == dbField::tpComposite) {
        if (!members(f->children, base, prefix, comma)) return false;
        // The comma is owed afterwards only if the structure had components to write.
        comma = comma || !f->children.empty();
        continue;
      }
      if (comma) out += ',';
      comma = true;
      out += jsonString(strip(f->name, prefix).data(), strip(f->name, prefix).size());
      out += ':';
      if (!value(*f, base)) return false;
    }
    return true;
  }

  template <class T>
  void real(T v) {
    // JSON has no literal for NaN or infinity, so they become null. Text keeps the "inf" or "nan"
    // that to_chars writes.
    if (json && !std::isfinite(v)) {
      out += "null";
      return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // On success this appends the shortest text that reads back as the same value; on error
    // nothing is appended.
    out.append(buf, ec == std::errc() ? end : buf);
  }

  // As text, quote and backslash are escaped and any byte outside printable ASCII is shown as
  // \xNN. For example, a newline becomes \x0a.
  void quoted(const char* s, size_t n) {
    if (json) {
      out += jsonString(s, n);
      return;
    }
    out += '"';
    for (size_t i = 0; i < n; i++) {
      unsigned char ch = static_cast<unsigned char>(s[i]);
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += static_cast<char>(ch);
      } else if (ch >= 0x20 && ch < 0x7F) {
        out += static_cast<char>(ch);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", ch);
        out += buf;
      }
    }
    out += '"';
  }

  // The four bytes after the field's start hold a signed offset from base, which is the record or
  // the enclosing array element. For example, base 0, offset 40 and 12 bytes on a 48-byte image
  // fail, because only 8 bytes remain after 40.
  bool varying(const StoredField& f, uint64_t base, uint64_t bytes, uint64_t& start) {
    auto offs = read<int32_t>(base + f.offset + 4);
    int64_t s = static_cast<int64_t>(base) + offs;
    if (s < 0 || !fits(static_cast<uint64_t>(s), bytes)) {
      return fail(f, num(bytes) + " bytes at offset " + std::to_string(offs) + " lie outside the record (" + num(size) +
                         " bytes)");
    }
    start = static_cast<uint64_t>(s);
    return true;
  }

  bool value(const StoredField& f, uint64_t base) {
    uint64_t at = base + f.offset;
    // A structure has no size check of its own, because each of its components is checked when it
    // is reached.
    if (f.type != dbField::tpComposite && !fits(at, f.size)) {
      return fail(f, "lies outside the record (" + num(size) + " bytes)");
    }
    // Secret fields are masked before their type is looked at, so nothing of their bytes is
    // decoded.
    if (f.secret) {
      out += json ? "\"********\"" : "********";
      return true;
    }
    switch (f.type) {
      case dbField::tpLogical:
        out += rec[at] != 0 ? "true" : "false";
        return true;
      case dbField::tpInteger1:
        out += std::to_string(read<int8_t>(at));
        return true;
      case dbField::tpInteger2:
        out += std::to_string(read<int16_t>(at));
        return true;
      case dbField::tpInteger4:
        out += std::to_string(read<int32_t>(at));
        return true;
      case dbField::tpInteger8:
        out += std::to_string(read<int64_t>(at));
        return true;
      case dbField::tpFloat4:
        real(read<float>(at));
        return true;
      case dbField::tpReal8:
        real(read<double>(at));
        return true;
      case dbField::tpReference: {
        auto id = read<oid_t>(at);
        // An id of 0 means no referenced object.
        if (id == 0) {
          out += "null";
        } else {
          if (!json) out += '#';
          out += num(id);
        }
        return true;
      }
      case dbField::tpString: {
        // The count includes the terminating NUL, so "abc" is stored as 4 bytes and printed as 3.
        auto count = read<uint32_t>(at);
        uint64_t start;
        if (count == 0) return fail(f, "string of 0 bytes (the terminating NUL is missing)");
        if (!varying(f, base, count, start)) return false;
        if (rec[start + count - 1] != '\0') return fail(f, "string of " + num(count) + " bytes is not terminated");
        quoted(rec + start, count - 1);
        return true;
      }
      case dbField::tpArray: {
        auto count = read<uint32_t>(at);
        const StoredField& element = *f.children.front();
        uint64_t start;
        // The byte total is computed in 64 bits, so a 32-bit count times an element size cannot
        // overflow.
        if (!varying(f, base, uint64_t{count} * element.size, start)) return false;
        // Zero-size elements make the range check pass for any count, so the count is capped at
        // the image size to keep a damaged count from driving a near-endless loop.
        if (element.size == 0 && count > size) return fail(f, num(count) + " elements of 0 bytes");
        out += '[';
        for (uint32_t i = 0; i < count; i++) {
          if (i != 0) out += json ? "," : ", ";
          if (!value(element, start + uint64_t{i} * element.size)) return false;
        }
        out += ']';
        return true;
      }
      case dbField::tpComposite: {
        // Reached as a value only inside arrays (JSON) or in text.
        out += '{';
        bool ok = json ? members(f.children, base, f.name + ".", false) : textLevel(f.children, base, f.name + ".", false);
        out += '}';
        return ok;
      }
      case dbField::tpBytes: {
        // Fixed-size bytes are shown as hex with a 0x prefix, and in JSON as a string holding that
        // same hex.
        std::string hex = "0x";
        char buf[4];
        for (uint32_t i = 0; i < f.size; i++) {
          std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(rec[at + i]));
          hex += buf;
        }
        out += json ? "\"" + hex + "\"" : hex;
        return true;
      }
      default:
        return fail(f, "type " + typeName(f.type) + " cannot be shown");
    }
  }

  const char* rec;
  uint32_t size;
  bool json;
};

// Length of the UTF-8 sequence starting at s[i], 0 when it is not one.
size_t utf8Length(const unsigned char* s, size_t n, size_t i) {
  // Only lead bytes 0xC2 to 0xF4 can start a sequence: 0xC0 and 0xC1 could only start overlong
  // forms, and higher leads would exceed U+10FFFF.
  unsigned char c = s[i];
  size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For
  // example, E2 82 AC builds 0x20AC, which is at least 0x800, so the length is 3.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Overlong encodings (below min), values past U+10FFFF and surrogate halves are all rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// Output and problem are moved out whether or not decoding succeeded.
bool formatRowText(const StoredTable& table, oid_t id, const char* image, uint32_t size, std::string& out,
                   std::string& problem) {
  RowWriter w(image, size, false);
  bool ok = w.row(table, id);
  out = std::move(w.out);
  problem = std::move(w.problem);
  return ok;
}

bool formatRowJson(const StoredTable& table, oid_t id, const char* image, uint32_t size, std::string& out,
                   std::string& problem) {
  RowWriter w(image, size, true);
  bool ok = w.row(table, id);
  out = std::move(w.out);
  problem = std::move(w.problem);
  return ok;
}

std::string jsonString(const char* text, size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < length; i++) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t len = utf8Length(s, length, i); len != 0) {
      out.append(text + i, len);
      // Subtracting one accounts for the loop's own increment, so i lands just past the sequence.
      i += len - 1;
    } else {
      // Not UTF-8: the byte as the Latin-1 character it would be.
      out += static_cast<char>(0xC0 | (c >> 6));
      // For example, byte 0xE9 becomes 0xC3 0xA9, the UTF-8 form of U+00E9.
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out += '"';
  return out;
}

// Same decoding as formatRowText, but with neither the id nor its "#" prefix.
bool formatRowValues(const StoredTable& table, const char* image, uint32_t size, std::string& out,
                     std::string& problem) {
  RowWriter w(image, size, false);
  bool ok = w.values(table);
  out = std::move(w.out);
  problem = std::move(w.problem);
  return ok;
}

}  // namespace varnel::cli
