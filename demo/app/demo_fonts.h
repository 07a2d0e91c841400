// The demo's fonts: the nearest Debian ships to the small dialog sans serif
// and the console font of the grids, at the pixel heights the forms use.
#pragma once
#include <QFont>

QFont formFont(int pixels = 11);
QFont gridFont();
QFont serifFont(int pixels);
