// Picks one product from all products in table order.
#pragma once
#include "app/seekable_cursor.h"
#include "app/select_form.h"
#include "model/schema.h"

class TProductSelectForm : public TRecordSelectForm {
  Q_OBJECT

 public:
  explicit TProductSelectForm(QWidget* owner);

  TStringGrid* p_StringGrid = nullptr;
  seekableCursor<rProduct> dialogCursor{varnel::dbCursorForReading};
  // The picked product: set by preselect beforehand and replaced by chooseCurrent.
  dbReference<rProduct> chosenRecord;

  void preselect(dbReference<rProduct> ref);

  void p_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused);
  void p_StringGridMouseDown(Qt::MouseButton button, QPoint pos);
  void p_StringGridDblClick(QPoint pos);

 protected:
  // True when the position holds a product; fieldText and chooseCurrent then read that record.
  bool seekRecord(uint32_t position) override;
  QString fieldText(int col) override;
  QString headerText(int col) override;
  void chooseCurrent() override;
};
