// How the demo's grids draw a cell: the background, then the text clipped to
// the cell, 10 pixels in and centred by the height of the form's font.
#pragma once
#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

class QPainter;
class QWidget;

enum class cellLook { header, plain, highlighted };

void paintGridCell(QPainter* painter, const QWidget* grid, const QFont& formFont, const QRect& rect,
                   const QString& text, cellLook look, bool focused);
