// What the two selection dialogs share: a fixed-size modal window with a
// grid of records read through the dialog's cursor, a highlighted row and a
// status bar. A single click or the arrow keys highlight; a double click or
// Enter chooses and closes; typing jumps to the first name starting so.
#pragma once
#include <QDialog>
#include <QElapsedTimer>

class QKeyEvent;
class QLabel;
class QStatusBar;
class TStringGrid;

class TRecordSelectForm : public QDialog {
  Q_OBJECT

 public:
  ~TRecordSelectForm() override;

  QStatusBar* StatusBar = nullptr;
  QLabel* statusPanel = nullptr;
  int32_t highlightRow = 0;


 protected:
  TRecordSelectForm(QWidget* owner, const char* name, const char* caption, QSize client, QPoint at,
                    const char* statusText);
  // Builds the grid (in `holder`, or straight in the dialog) and wires its
  // handlers.
  TStringGrid* addGrid(const char* name, int columns, QWidget* holder);

  // The record at a data position is current; false when there is none.
  virtual bool seekRecord(uint32_t position) = 0;
  virtual QString fieldText(int col) = 0;
  virtual QString headerText(int col) = 0;
  virtual void chooseCurrent() = 0;

  QString recordCellText(int col, int row);
  void paintRecordCell(QPainter* painter, int col, int row, const QRect& rect, bool focused, bool withFocusRect);
  void highlightAt(Qt::MouseButton button, QPoint pos);
  void chooseAt(QPoint pos);
  // Highlights position k and shows it as the second visible row.
  void showPreselected(int32_t k);
  // Position k becomes the highlighted row, in view.
  void highlight(int32_t k);
  bool handleKey(QKeyEvent* event);

 private:
  TStringGrid* listGrid = nullptr;
  QString typed;
  QElapsedTimer typing;
};
