/*
 * Builds a file URL from a path, keeping letters, digits and / - _ . ~ and percent-encoding every
 * other byte, so a space becomes %20.
 */
#include "file_url.h"

std::string fileUrl(const std::string& path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      url += char(c);
    } else {
      url += '%';
      url += digits[c >> 4];
      url += digits[c & 15];
    }
  }
  return url;
}
