/*
 * Implements TStringGrid, a QTableView whose cell texts, painting, editing and keys come from
 * handler members set by its owner. The view's rows are data rows counted from 0, while every
 * handler and public method counts the header as row 0, so each crossing adds or subtracts 1. The
 * grid owns a TGridModel that reads cells through cellText, and setRecordModel can swap in another
 * recordTableModel. Column widths are fitted to the visible text after the event loop turns, at
 * most once per turn.
 */
#include "app/string_grid.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include "app/demo_fonts.h"
#include "app/record_table_model.h"

// For a grid whose cells come from its owner's cellText handler.
class TGridModel : public recordTableModel {
 public:
  // The blank headers only fix the column count; their texts come from the cellText handler.
  TGridModel(TStringGrid* grid, int columns) : recordTableModel(blankHeaders(columns), grid), grid(grid) {}

 protected:
  // Model row r is grid row r + 1; with no handler, for instance after detachHandlers, every cell
  // is empty.
  QString recordText(int row, int col) const override { return grid->cellText ? grid->cellText(col, row + 1) : QString(); }
  QString headerText(int col) const override { return grid->cellText ? grid->cellText(col, 0) : QString(); }

 private:
  static QStringList blankHeaders(int columns) {
    QStringList headers;
    for (int c = 0; c < columns; c++) headers << QString();
    return headers;
  }
  TStringGrid* grid;
};

// Every cell, the header row included, is drawn by the form's handler.
class TGridHeader : public QHeaderView {
 public:
  TGridHeader(TStringGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid(grid) {}

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int section) const override {
    // Without a drawCell handler the default header is painted. Otherwise the handler draws row 0,
    // and the right and bottom lines are added here because the default frame is skipped.
    if (!grid->drawCell) return QHeaderView::paintSection(painter, rect, section);
    painter->save();
    grid->drawCell(painter, section, 0, rect, false);
    painter->setPen(palette().color(QPalette::Mid));
    painter->drawLine(rect.topRight(), rect.bottomRight());
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    painter->restore();
  }

 private:
  TStringGrid* grid;
};

class TGridDelegate : public QStyledItemDelegate {
 public:
  TGridDelegate(TStringGrid* grid) : QStyledItemDelegate(grid), grid(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Nothing is drawn without a drawCell handler; a cell counts as focused only when it is
    // current and the grid has focus.
    if (!grid->drawCell) return;
    painter->save();
    const bool focused = index == grid->currentIndex() && grid->hasFocus();
    grid->drawCell(painter, index.column(), index.row() + 1, option.rect, focused);
    painter->restore();
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const int col = index.column(), row = index.row() + 1;
    const QString text = grid->getEditText ? grid->getEditText(col, row) : QString();
    // When editsInCell refuses the column, no editor is returned and editing does not start.
    if (grid->editsInCell && !grid->editsInCell(col)) return nullptr;
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(QStringLiteral("InplaceEditor"));
    editor->setFrame(false);
    editor->setFont(gridFont());
    if (grid->editValidator) editor->setValidator(grid->editValidator(col, editor));
    editor->setText(text);
    editor->selectAll();
    // Kept so that cellEditor can hand it out while editing lasts.
    grid->editor = editor;
    // Each keystroke the user types is reported at once, in grid numbering.
    QObject::connect(editor, &QLineEdit::textEdited, grid, [this, col, row](const QString& t) {
      if (grid->setEditText) grid->setEditText(col, row, t);
    });
    return editor;
  }

  // The editor was filled when it was made.
  void setEditorData(QWidget*, const QModelIndex&) const override {}

  // The editor closes: its final text is reported once more.
  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    // The cast holds because createEditor only ever makes a QLineEdit.
    if (grid->setEditText) grid->setEditText(index.column(), index.row() + 1, static_cast<QLineEdit*>(editor)->text());
  }

 private:
  TStringGrid* grid;
};

TStringGrid::TStringGrid(const QString& name, int columns, QWidget* parent) : QTableView(parent) {
  setObjectName(name);
  // The own model must exist before setEditing below, which writes to gridModel.
  ownModel = new TGridModel(this, columns);
  gridModel = ownModel;
  setHorizontalHeader(new TGridHeader(this));
  setModel(gridModel);
  setItemDelegate(new TGridDelegate(this));
  setFont(gridFont());
  verticalHeader()->hide();
  verticalHeader()->setMinimumSectionSize(1);
  // The fixed row height of 14 is the divisor visibleRowCount uses.
  verticalHeader()->setDefaultSectionSize(14);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setMinimumSectionSize(1);
  horizontalHeader()->setDefaultSectionSize(90);
  horizontalHeader()->setFixedHeight(15);
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // No selection: the highlighted row is painted by the owner's drawCell.
  setSelectionMode(QAbstractItemView::NoSelection);
  setShowGrid(true);
  setWordWrap(false);
  setEditing(false);
  // Scrolling changes which rows are visible, so the widths are fitted again.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleFit(); });
}

// After this, no handler reaches the owner and the grid shows its own empty model again.
void TStringGrid::detachHandlers() {
  cellText = nullptr;
  drawCell = nullptr;
  mouseDown = nullptr;
  dblClick = nullptr;
  keyDown = nullptr;
  getEditText = nullptr;
  setEditText = nullptr;
  selectCell = nullptr;
  editsInCell = nullptr;
  editCancelled = nullptr;
  editValidator = nullptr;
  setRecordModel(nullptr);
}

void TStringGrid::setRecordModel(recordTableModel* model) {
  // Null selects the own model. The editable flag lives on the model, so it is passed to the new
  // one.
  recordTableModel* next = model != nullptr ? model : ownModel;
  if (next == gridModel) return;
  gridModel = next;
  gridModel->setEditable(editable);
  setModel(gridModel);
  scheduleFit();
}

int TStringGrid::rowCount() const { return gridModel->rowCount() + 1; }

// count includes the header, so setRowCount(101) holds 100 records and 1 is the header alone.
void TStringGrid::setRowCount(int count) {
  if (count < 1) count = 1;
  if (count == rowCount()) return;
  gridModel->setRecordCount(count - 1);
  // New rows: the columns start again from their least widths.
  for (size_t c = 0; c < leastWidths.size(); c++) setColumnWidth(static_cast<int>(c), leastWidths[c]);
  scheduleFit();
}

void TStringGrid::scheduleFit() {
  // Many requests in one turn lead to a single fitColumns call once pending events are handled;
  // the flag is cleared there.
  if (fitPending) return;
  fitPending = true;
  QTimer::singleShot(0, this, [this] { fitColumns(); });
}

void TStringGrid::fitColumns() {
  fitPending = false;
  // While an editor is open no column is resized.
  if (state() == QAbstractItemView::EditingState) return;
  const QFontMetrics metrics(font());
  // The text starts 10 pixels into the cell; as much again on the right.
  auto need = [&](const QString& text) { return metrics.horizontalAdvance(text) + 20; };
  const int first = topRow();
  // With top row 1, 30 visible rows and 100 rows in all, rows 1 to 31 are measured, including the
  // partly shown one.
  const int last = std::min(rowCount() - 1, first + visibleRowCount());
  for (int c = 0; c < colCount(); c++) {
    int width = c < static_cast<int>(leastWidths.size()) ? leastWidths[c] : columnWidth(c);
    // gridModel->cellText takes grid numbering, so 0 is the header.
    width = std::max(width, need(gridModel->cellText(c, 0)));
    for (int r = first; r <= last; r++) width = std::max(width, need(gridModel->cellText(c, r)));
    // Only wider while the rows stay: scrolling back does not make the
    // columns jump.
    if (width > columnWidth(c)) setColumnWidth(c, width);
  }
}

void TStringGrid::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  scheduleFit();
}

int TStringGrid::colCount() const { return gridModel->columnCount(); }

void TStringGrid::setColWidths(std::initializer_list<int> widths) {
  // Stored so that setRowCount can bring the columns back to these widths.
  leastWidths.assign(widths.begin(), widths.end());
  int col = 0;
  for (int w : widths) setColumnWidth(col++, w);
  scheduleFit();
}

void TStringGrid::setEditing(bool allowed) {
  // Kept on the grid so that setRecordModel can carry it to a swapped-in model.
  editable = allowed;
  gridModel->setEditable(allowed);
  setEditTriggers(allowed ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                QAbstractItemView::AnyKeyPressed
                          : QAbstractItemView::NoEditTriggers);
}

// In per-item scrolling the scroll value is the first visible model row; adding 1 gives grid
// numbering.
int TStringGrid::topRow() const { return verticalScrollBar()->value() + 1; }

void TStringGrid::setTopRow(int row) {
  if (row < 1 || row >= rowCount()) return;
  // The scroll bar range is brought up to the current row count first, so the value below is not
  // clamped to an older range.
  const_cast<TStringGrid*>(this)->updateGeometries();
  verticalScrollBar()->setValue(row - 1);
}

int TStringGrid::visibleRowCount() const { return std::max(1, viewport()->height() / 14); }

void TStringGrid::mouseToCell(QPoint pos, int& col, int& row) const {
  col = columnAt(pos.x());
  const int r = rowAt(pos.y());
  // Model row r becomes grid row r + 1; -1 means below the last row. The column is -1 outside the
  // columns.
  row = r < 0 ? -1 : r + 1;
}

QRect TStringGrid::cellRect(int col, int row) const {
  QRect r = visualRect(gridModel->index(row - 1, col));
  // Returned in the coordinates of the grid's parent widget.
  r.moveTopLeft(viewport()->mapTo(parentWidget(), r.topLeft()));
  return r;
}

void TStringGrid::repaintGrid() {
  viewport()->update();
  horizontalHeader()->viewport()->update();
}

void TStringGrid::editCell(int col, int row) {
  const QModelIndex index = gridModel->index(row - 1, col);
  setCurrentIndex(index);
  edit(index);
}

QWidget* TStringGrid::cellEditor() const { return state() == QAbstractItemView::EditingState ? editor.data() : nullptr; }

void TStringGrid::mousePressEvent(QMouseEvent* event) {
  // mouseDown sees every button before the view does.
  if (mouseDown) mouseDown(event->button(), event->position().toPoint());
  // Only the left button moves the current cell.
  if (event->button() != Qt::LeftButton) return;
  QTableView::mousePressEvent(event);
}

void TStringGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  // The handler runs before the base class, which may start editing on a double click.
  if (dblClick) dblClick(event->position().toPoint());
  QTableView::mouseDoubleClickEvent(event);
}

void TStringGrid::closeEditor(QWidget* closing, QAbstractItemDelegate::EndEditHint hint) {
  // RevertModelCache is the hint for a cancelled edit, which is reported in grid numbering before
  // the editor closes.
  if (hint == QAbstractItemDelegate::RevertModelCache && editCancelled) {
    const QModelIndex index = currentIndex();
    editCancelled(index.column(), index.row() + 1);
  }
  QTableView::closeEditor(closing, hint);
}

void TStringGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  // Moves made by followRow do not call selectCell; otherwise highlight would call followRow and
  // come back to highlight.
  if (current.isValid() && selectCell && !following) selectCell(current.column(), current.row() + 1);
}

// Moves the current cell without touching the selection and, with auto-scroll off, without
// scrolling. Rows outside the data rows are ignored.
void TStringGrid::followRow(int row) {
  if (row < 1 || row >= rowCount()) return;
  following = true;
  // The form placed the rows itself: the view does not scroll to the row.
  const bool scrolls = hasAutoScroll();
  setAutoScroll(false);
  const int col = std::max(0, currentIndex().column());
  selectionModel()->setCurrentIndex(gridModel->index(row - 1, col), QItemSelectionModel::NoUpdate);
  setAutoScroll(scrolls);
  following = false;
}

void TStringGrid::keyPressEvent(QKeyEvent* event) {
  // While an editor is open, keys go straight to the view; otherwise keyDown returning true
  // consumes the key.
  if (keyDown && state() != QAbstractItemView::EditingState && keyDown(event)) return;
  QTableView::keyPressEvent(event);
}

QModelIndex TStringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  const int last = gridModel->rowCount() - 1;
  const int col = std::max(0, currentIndex().column());
  // Home and End jump to the first and last data row in the current column; an empty model falls
  // back to the default moves.
  if (last >= 0 && action == MoveHome) return gridModel->index(0, col);
  if (last >= 0 && action == MoveEnd) return gridModel->index(last, col);
  return QTableView::moveCursor(action, modifiers);
}
