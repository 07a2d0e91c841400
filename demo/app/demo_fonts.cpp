/*
 * Builds the demo's fonts from ordered family lists at pixel sizes, so their height does not
 * follow the screen's resolution.
 */
#include "app/demo_fonts.h"

#include <QStringList>

namespace {

QFont fontOf(const QStringList& families, int pixels) {
  QFont f;
  f.setFamilies(families);
  f.setPixelSize(pixels);
  return f;
}

}  // namespace

QFont formFont(int pixels) {
  return fontOf({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}, pixels);
}

QFont gridFont() {
  // The grids always use 11 pixels.
  return fontOf({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono")}, 11);
}

QFont serifFont(int pixels) {
  return fontOf({QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")}, pixels);
}
