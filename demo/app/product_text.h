// How a product's fields read in every grid that lists products.
#pragma once
#include <QString>

#include "model/schema.h"

// The column's text: 0 name, 1 materials, 2 colour, 3 weight, 4 price.
QString productFieldText(const rProduct& product, int column);
// The weight in the general real format: up to 15 significant digits, no
// trailing zeros, the locale's decimal separator.
QString weightText(float weight);
// The header of a product column.
QString productHeader(int column);
