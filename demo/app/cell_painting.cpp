#include "app/cell_painting.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QWidget>

void paintGridCell(QPainter* painter, const QWidget* grid, const QFont& formFont, const QRect& rect,
                   const QString& text, cellLook look, bool focused) {
  const QPalette& pal = grid->palette();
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
  const int h = QFontMetrics(formFont).height();
  const QRect textRect(rect.left() + 10, rect.top() + (rect.height() - h) / 2, rect.width() - 10, h);
  painter->save();
  painter->setClipRect(rect);
  painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
  painter->restore();
  if (focused) {
    QStyleOptionFocusRect option;
    option.rect = rect.adjusted(0, 0, -1, -1);
    option.palette = pal;
    option.backgroundColor = brush;
    grid->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, painter, grid);
  }
}
