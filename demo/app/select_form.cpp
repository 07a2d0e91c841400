/*
 * Implements the shared selection dialog. The constructor builds the layout and the status bar,
 * and addGrid must follow it: it places the grid above the status bar and routes the grid's cell,
 * highlight and key handlers to this form. Records are reached only through the derived form's
 * seekRecord, fieldText and headerText, and chosen with chooseCurrent. Grid rows count the header
 * as row 0, so data position k is grid row k + 1, while highlightRow holds the data position
 * itself.
 */
#include "app/select_form.h"

#include <QApplication>
#include <QKeyEvent>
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
  // Opens at its own size and place; the grid takes what it grows by.
  resize(client);
  move(at);
  setSizeGripEnabled(true);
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

// As a child widget the grid is deleted after this body runs, by QWidget's destructor; its
// handlers capture this and call virtual hooks, so they are cleared first.
TRecordSelectForm::~TRecordSelectForm() {
  if (listGrid != nullptr) listGrid->detachHandlers();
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
  // Added after the grid, so the status bar ends up at the bottom.
  layout->addWidget(StatusBar);
  listGrid->cellText = [this](int c, int r) { return recordCellText(c, r); };
  // Keys move the highlight as a click does; Enter chooses it, letters
  // jump to the first name that starts with them.
  listGrid->selectCell = [this](int, int row) { highlight(row - 1); };
  listGrid->keyDown = [this](QKeyEvent* event) { return handleKey(event); };
  listGrid->setFocus();
  return listGrid;
}

QString TRecordSelectForm::recordCellText(int col, int row) {
  if (row == 0) return headerText(col);
  // With 3 records the grid has 4 rows: row 4 is refused and row 3 reads position 2.
  if (row >= listGrid->rowCount() || !seekRecord(static_cast<uint32_t>(row - 1))) return {};
  return fieldText(col);
}

void TRecordSelectForm::paintRecordCell(QPainter* painter, int col, int row, const QRect& rect, bool focused,
                                 bool withFocusRect) {
  const cellLook look = row == 0                  ? cellLook::header
                        : row == highlightRow + 1 ? cellLook::highlighted
                                                  : cellLook::plain;
  paintGridCell(painter, listGrid, font(), rect, recordCellText(col, row), look, withFocusRect && focused);
}

void TRecordSelectForm::highlightAt(Qt::MouseButton button, QPoint pos) {
  int col = -1, row = -1;
  listGrid->mouseToCell(pos, col, row);
  // A point outside the rows gives -1 and the header gives 0; both are ignored, as is any button
  // other than the left one.
  if (button != Qt::LeftButton || row <= 0) return;
  highlightRow = row - 1;
  listGrid->repaintGrid();
}

void TRecordSelectForm::chooseAt(QPoint pos) {
  int col = -1, row = -1;
  listGrid->mouseToCell(pos, col, row);
  if (col < 0 || row < 0 || row == 0) return;
  if (!seekRecord(static_cast<uint32_t>(row - 1))) return;
  chooseCurrent();
  accept();
}

void TRecordSelectForm::showPreselected(int32_t k) {
  highlightRow = k;
  // With k = 5 the top row is grid row 5, which is position 4, so position 5 lies just below it;
  // with k = 0 the list stays at its top.
  if (k != 0) listGrid->setTopRow(k);
  listGrid->followRow(k + 1);
  listGrid->repaintGrid();
}

void TRecordSelectForm::highlight(int32_t k) {
  if (k < 0 || k + 1 >= listGrid->rowCount()) return;
  highlightRow = k;
  listGrid->followRow(k + 1);
  listGrid->scrollTo(listGrid->model()->index(k, std::max(0, listGrid->currentIndex().column())));
  listGrid->repaintGrid();
}

bool TRecordSelectForm::handleKey(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Enter is consumed even when there is no record to choose, so the grid never acts on it.
    if (highlightRow + 1 < listGrid->rowCount() && seekRecord(static_cast<uint32_t>(highlightRow))) {
      chooseCurrent();
      accept();
    }
    return true;
  }
  const QString text = event->text();
  // Keys without printable text, or with Ctrl or Alt held, go back to the grid, which handles
  // arrows and paging itself.
  if (text.isEmpty() || !text.at(0).isPrint() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    return false;
  }
  // Letters typed in quick succession make one prefix.
  if (!typing.isValid() || typing.elapsed() > QApplication::keyboardInputInterval()) typed.clear();
  typing.start();
  typed += text;
  const int32_t count = listGrid->rowCount() - 1;
  // A linear search from position 0 that seeks each record and compares column 0
  // case-insensitively; without a match the highlight stays where it is, but the key is still
  // consumed.
  for (int32_t k = 0; k < count; k++) {
    if (seekRecord(static_cast<uint32_t>(k)) && fieldText(0).startsWith(typed, Qt::CaseInsensitive)) {
      highlight(k);
      break;
    }
  }
  return true;
}
