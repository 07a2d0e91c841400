// Picks one buyer from all buyers in name order.
#pragma once
#include "app/seekable_cursor.h"
#include "app/select_form.h"
#include "model/schema.h"

class QGroupBox;

class TBuyerSelectForm : public TRecordSelectForm {
  Q_OBJECT

 public:
  explicit TBuyerSelectForm(QWidget* owner);

  QGroupBox* GroupBox1 = nullptr;
  TStringGrid* s_StringGrid = nullptr;
  // This holds the name-ordered selection; seekRecord moves it row by row as the grid paints.
  seekableCursor<rBuyer> dialogCursor{varnel::dbCursorForReading};
  // This starts as the reference given to preselect and is read by callers after the dialog
  // closes; an oid of 0 means no buyer.
  dbReference<rBuyer> chosenRecord;

  void preselect(dbReference<rBuyer> ref);

  void s_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused);
  void s_StringGridMouseDown(Qt::MouseButton button, QPoint pos);
  void s_StringGridDblClick(QPoint pos);

 protected:
  bool seekRecord(uint32_t position) override;
  QString fieldText(int col) override;
  QString headerText(int col) override;
  void chooseCurrent() override;
};
