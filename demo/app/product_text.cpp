#include "app/product_text.h"

#include <QLocale>

// The general format: up to 15 significant digits, no trailing zeros, the
// locale's decimal separator and no thousands separator (as Price and Money).
QString weightText(float weight) {
  QLocale locale;
  locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
  return locale.toString(static_cast<double>(weight), 'g', 15);
}

QString productFieldText(const rProduct& product, int column) {
  switch (column) {
    case 0: return QString::fromUtf8(product.p_name);
    case 1: return QString::fromUtf8(product.p_material);
    case 2: return QString::fromUtf8(product.p_color);
    case 3: return weightText(product.p_weight);
    case 4: return QString::number(product.p_price);
    default: return {};
  }
}

QString productHeader(int column) {
  static const char* const headers[] = {"Name", "Materials", "Color", "Weight", "Price"};
  return column >= 0 && column < 5 ? QString::fromLatin1(headers[column]) : QString();
}
