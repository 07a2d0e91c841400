#include "app/text_buffer.h"

#include <cstring>

void toTextBuffer(const QString& text, demoTextBuffer& buffer) {
  const QByteArray bytes = text.toUtf8();
  size_t n = std::min<size_t>(bytes.size(), sizeof buffer - 1);
  // Back off continuation bytes so that a character is never split.
  if (n < static_cast<size_t>(bytes.size())) {
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) n--;
  }
  std::memcpy(buffer, bytes.constData(), n);
  buffer[n] = '\0';
}
