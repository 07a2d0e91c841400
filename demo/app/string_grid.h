// An owner-drawn string grid: a table view whose cells are drawn by the
// form's handlers and read, row by row, straight from a cursor through a
// record model (the page's own, or one that asks the cellText handler); the
// view keeps no copy of the data. Rows are numbered as the forms count them: row 0 is the
// fixed header row, row r >= 1 the record at position r - 1.
#pragma once
#include <QPointer>
#include <QTableView>
#include <functional>
#include <initializer_list>
#include <vector>

class QKeyEvent;
class QPainter;
class QValidator;
class TGridModel;
class recordTableModel;

class TStringGrid : public QTableView {
  Q_OBJECT

 public:
  TStringGrid(const QString& name, int columns, QWidget* parent);

  // The form's handlers. cellText serves a grid without a record model.
  std::function<QString(int col, int row)> cellText;
  std::function<void(QPainter* painter, int col, int row, const QRect& rect, bool focused)> drawCell;
  std::function<void(Qt::MouseButton button, QPoint pos)> mouseDown;  // pos in viewport coordinates
  std::function<void(QPoint pos)> dblClick;
  // A key on the grid; true when the handler used it up.
  std::function<bool(QKeyEvent* event)> keyDown;
  // In-place editing (only when editing is allowed).
  std::function<QString(int col, int row)> getEditText;
  std::function<void(int col, int row, const QString& text)> setEditText;
  std::function<void(int col, int row)> selectCell;
  std::function<bool(int col)> editsInCell;  // false: the handler puts its own control over the cell
  // Escape closed the editor: what was typed is dropped.
  std::function<void(int col, int row)> editCancelled;
  // Makes the editor's validator for a column (none: any text).
  std::function<QValidator*(int col, QObject* parent)> editValidator;

  // The form is going: nothing calls its handlers any more (the view may
  // still ask for cells while its window is torn down).
  void detachHandlers();
  // The cells come from `model` (the owner keeps it; nullptr: from
  // cellText again).
  void setRecordModel(recordTableModel* model);

  // The header row included, as the forms count rows.
  int rowCount() const;
  void setRowCount(int count);
  int colCount() const;
  // The columns' least widths; each column is widened to fit its header
  // and the widest value in view.
  void setColWidths(std::initializer_list<int> widths);
  void fitColumns();
  void setEditing(bool allowed);
  bool editing() const { return editable; }

  // The first data row in view (grid row >= 1); scrolls so that `row` is it.
  int topRow() const;
  void setTopRow(int row);
  // Rows of data that fit in the view.
  int visibleRowCount() const;
  // Column and row under a viewport point; -1 where there is none.
  void mouseToCell(QPoint pos, int& col, int& row) const;
  // The cell's rectangle in the coordinates of the grid's parent widget.
  QRect cellRect(int col, int row) const;
  // Draws every visible cell again.
  void repaintGrid();
  // Opens the in-place editor on a cell, as a double click or F2 does.
  void editCell(int col, int row);
  // The editor open on a cell, or nullptr.
  QWidget* cellEditor() const;
  // Makes grid row `row` the keyboard's current row (column kept) without
  // telling the handlers: the form moved its highlight itself.
  void followRow(int row);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Home and End go to the first and last row, as the other keys move by
  // rows.
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

 private:
  friend class TGridModel;
  friend class TGridDelegate;
  TGridModel* ownModel;
  recordTableModel* gridModel;
  bool editable = false;
  QPointer<QWidget> editor;
  bool following = false;
  bool fitPending = false;
  std::vector<int> leastWidths;
  void scheduleFit();
};
