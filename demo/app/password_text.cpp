/*
 * Maps a stored hash to the eight-asterisk mask, and tells typed text apart from that mask.
 */
#include "app/password_text.h"

namespace {

const QString mask = QStringLiteral("********");

}  // namespace

QString storedPasswordText(const char* storedHash) {
  return storedHash != nullptr && storedHash[0] != '\0' ? mask : QString();
}

bool passwordWasTyped(const QString& boxText) { return !boxText.isEmpty() && boxText != mask; }
