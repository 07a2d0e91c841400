/*
 * Paints one grid cell. It chooses the fill and pen from the cell's look, fills the cell, draws
 * the text clipped to the cell, and then draws a style focus frame when the cell has focus.
 */
#include "app/cell_painting.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QWidget>

void paintGridCell(QPainter* painter, const QWidget* grid, const QFont& formFont, const QRect& rect,
                   const QString& text, cellLook look, bool focused) {
  const QPalette& pal = grid->palette();
  // Plain cells use the Base colour and black text; headers use the Button colour; highlighted
  // cells use the Highlight colour with white text.
  QColor brush = pal.color(QPalette::Base);
  QColor pen = Qt::black;
  if (look == cellLook::header) brush = pal.color(QPalette::Button);
  if (look == cellLook::highlighted) {
    brush = pal.color(QPalette::Highlight);
    pen = Qt::white;
  }
  painter->fillRect(rect, brush);
  painter->setFont(grid->font());
  painter->setPen(pen);
  // Only the cell clips the text: a box of the form font's height would cut
  // the grid font's descenders, underscores among them.
  const int top = rect.top() + (rect.height() - QFontMetrics(formFont).height()) / 2;
  // save and restore keep the clip from also limiting the focus frame and any later painting.
  painter->save();
  painter->setClipRect(rect);
  painter->drawText(QPoint(rect.left() + 10, top + QFontMetrics(grid->font()).ascent()), text);
  painter->restore();
  if (focused) {
    QStyleOptionFocusRect option;
    option.rect = rect.adjusted(0, 0, -1, -1);
    option.palette = pal;
    // The frame is told the cell's fill so that the style can draw it in a contrasting colour.
    option.backgroundColor = brush;
    grid->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, painter, grid);
  }
}
