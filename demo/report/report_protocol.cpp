/*
 * Percent-encodes and decodes the words of the helper's line protocol. join encodes each word and
 * separates the words with single spaces. split cuts a line at every space and decodes each piece,
 * so a word may hold spaces or any other byte.
 */
#include "report_protocol.h"

namespace report_protocol {

namespace {

bool isPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '/' || c == ':' || c == ',';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(const std::string& raw) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  // Every byte outside the plain set becomes '%' followed by two uppercase hex digits. For
  // example, a space becomes "%20" and '%' itself becomes "%25", so an encoded word never holds a
  // raw space.
  for (unsigned char c : raw) {
    if (isPlain(c)) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool decode(const std::string& encoded, std::string& raw) {
  raw.clear();
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      raw += encoded[i];
      continue;
    }
    // An escape needs two more characters, so "%4" at the end of the text fails. Both uppercase
    // and lowercase hex digits are accepted.
    if (i + 2 >= encoded.size()) return false;
    int high = hexValue(encoded[i + 1]);
    int low = hexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    raw += char(high * 16 + low);
    i += 2;
  }
  return true;
}

bool split(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  size_t start = 0;
  // The <= keeps a final empty word. An empty line splits into one empty word, and "ok " splits
  // into "ok" and "".
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    std::string word;
    if (!decode(line.substr(start, end - start), word)) return false;
    words.push_back(std::move(word));
    start = end + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) line += ' ';
    line += encode(words[i]);
  }
  return line;
}

}  // namespace report_protocol
