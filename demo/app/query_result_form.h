// The query result window: the result of one of the Query tab's queries in
// an owner-drawn grid whose cells are read straight from the window's
// cursors.
#pragma once
#include <QDialog>

#include "app/result_names.h"
#include "app/seekable_cursor.h"
#include "model/schema.h"
#include "varnel/query.h"

class QLabel;
class QStatusBar;
class TStringGrid;

enum queryResultMode { buyersOfProducts = 0, productsOfBuyer = 1, contractList = 2 };

class TQueryResultForm : public QDialog {
  Q_OBJECT

 public:
  // Runs the query at once.
  TQueryResultForm(QWidget* owner, varnel::dbQuery& query, const QString& description, queryResultMode mode);
  ~TQueryResultForm() override;

  TStringGrid* q_StringGrid = nullptr;
  QStatusBar* StatusBar = nullptr;
  QLabel* statusPanel = nullptr;

  seekableCursor<rProduct> productCursor{varnel::dbCursorForReading};
  seekableCursor<rBuyer> buyerCursor{varnel::dbCursorForReading};
  seekableCursor<rContract> contractCursor{varnel::dbCursorForReading};
  // The rows' buyer and product names, read through the buyer and product
  // cursors (the product cursor only when it does not carry the result).
  resultNames names{buyerCursor, productCursor};
  queryResultMode resultMode;
  uint32_t rowsBefore = 0;
  uint32_t rowsThrough = 0;

  QString statusText() const;
  QString q_StringGridCellText(int col, int row);
  void q_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused);

 private:
  // buyersOfProducts: the product cursor on the product of data row r, the
  // contract cursor on that row's contract; false when the row's contract is
  // not a live record.
  bool walkToRow(uint32_t r);
  QString contractCellText(int col);
};
