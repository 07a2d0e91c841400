// Texts the demo stores pass through its 84-character buffer.
#pragma once
#include <QString>

#include "model/random_data.h"

// Longer texts are cut at 83 bytes, never inside a character.
void toTextBuffer(const QString& text, demoTextBuffer& buffer);

class QValidator;
class QObject;

// Refuses a text that would not fit the buffer whole, so an edit box stops
// the user at the limit instead of the store cutting the text.
QValidator* makeTextBufferValidator(QObject* parent);
