// Texts the demo stores pass through its 84-character buffer.
#pragma once
#include <QString>

#include "model/random_data.h"

// Longer texts are cut at 83 bytes, never inside a character.
void toTextBuffer(const QString& text, demoTextBuffer& buffer);
