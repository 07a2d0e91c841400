#include "app/select_form.h"

#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>

#include "app/cell_painting.h"
#include "app/demo_fonts.h"
#include "app/string_grid.h"

TRecordSelectForm::TRecordSelectForm(QWidget* owner, const char* name, const char* caption, QSize client, QPoint at,
                                     const char* statusText)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  setObjectName(QString::fromLatin1(name));
  setWindowTitle(QString::fromLatin1(caption));
  setFont(formFont());
  setFixedSize(client);  // resize requests are refused (FormCanResize)
  move(at);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(false);
  statusPanel = new QLabel(QString::fromLatin1(statusText), StatusBar);
  statusPanel->setMinimumWidth(200);
  StatusBar->addWidget(statusPanel);
}

TStringGrid* TRecordSelectForm::addGrid(const char* name, int columns, QWidget* holder) {
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  QWidget* parent = holder != nullptr ? holder : this;
  listGrid = new TStringGrid(QString::fromLatin1(name), columns, parent);
  if (holder != nullptr) {
    auto* inner = new QVBoxLayout(holder);
    inner->setContentsMargins(6, 2, 6, 6);
    inner->addWidget(listGrid);
    layout->addWidget(holder);
  } else {
    layout->addWidget(listGrid);
  }
  layout->addWidget(StatusBar);
  listGrid->cellText = [this](int c, int r) { return cellText(c, r); };
  return listGrid;
}

QString TRecordSelectForm::cellText(int col, int row) {
  if (row == 0) return headerText(col);
  if (row >= listGrid->rowCount() || !seekRecord(static_cast<uint32_t>(row - 1))) return {};
  return fieldText(col);
}

void TRecordSelectForm::drawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused,
                                 bool withFocusRect) {
  const cellLook look = row == 0                  ? cellLook::header
                        : row == highlightRow + 1 ? cellLook::highlighted
                                                  : cellLook::plain;
  paintGridCell(painter, listGrid, font(), rect, cellText(col, row), look, withFocusRect && focused);
}

void TRecordSelectForm::mouseDown(Qt::MouseButton button, QPoint pos) {
  int col = -1, row = -1;
  listGrid->mouseToCell(pos, col, row);
  if (button != Qt::LeftButton || row <= 0) return;
  highlightRow = row - 1;
  listGrid->repaintGrid();
}

void TRecordSelectForm::dblClick(QPoint pos) {
  int col = -1, row = -1;
  listGrid->mouseToCell(pos, col, row);
  if (col < 0 || row < 0 || row == 0) return;
  if (!seekRecord(static_cast<uint32_t>(row - 1))) return;
  chooseCurrent();
  accept();
}

void TRecordSelectForm::showPreselected(int32_t k) {
  highlightRow = k;
  if (k != 0) listGrid->setTopRow(k);
  listGrid->repaintGrid();
}
