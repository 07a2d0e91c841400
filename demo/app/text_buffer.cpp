/*
 * Copies a text into the demo's fixed text buffer, cutting it only at a UTF-8 character boundary.
 * It also makes an edit validator that refuses any text too long to fit whole.
 */
#include "app/text_buffer.h"

#include <QValidator>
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

namespace {

class textBufferValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    // The comparison is strict so that one byte stays free for the terminator: 83 bytes are
    // Acceptable and 84 are Invalid.
    return input.toUtf8().size() < static_cast<qsizetype>(sizeof(demoTextBuffer)) ? Acceptable : Invalid;
  }
};

}  // namespace

QValidator* makeTextBufferValidator(QObject* parent) { return new textBufferValidator(parent); }
