// The Buyer page: all buyers in name order, the highlighted one in the edit
// boxes, bulk insertion, update, delete and delete all.
#pragma once
#include "app/demo_page.h"
#include "app/record_table_model.h"
#include "model/schema.h"
#include "varnel/query.h"

class QGroupBox;
class QLineEdit;
class QPainter;
class QPushButton;
class TClickLabel;
class TStringGrid;

class BuyerPage : public TDemoPage {
  Q_OBJECT

 public:
  explicit BuyerPage(TDemoDatabase& database);
  ~BuyerPage() override;

  // The guide line shown at start-up and again by this page.
  static const char* const purposeLine;

  // The page's controls.
  QGroupBox* GroupBox1 = nullptr;
  TStringGrid* s_StringGrid = nullptr;
  QLineEdit* b_name = nullptr;
  QLineEdit* b_password = nullptr;
  QLineEdit* b_email = nullptr;
  QLineEdit* b_money = nullptr;
  TClickLabel* moneyLabel = nullptr;  // "Money:": its click inserts, like s_insert
  QPushButton* s_insert = nullptr;
  QPushButton* s_update = nullptr;
  QPushButton* s_delete = nullptr;
  QPushButton* s_deleteAll = nullptr;

  seekableCursor<rBuyer> buyerCursor{varnel::dbCursorForReading};
  varnel::dbQuery buyerOrder;
  int32_t currentBuyerRow = -1;

  // The grid's columns and first selection, once the database is open.
  void prepareBuyerView();
  void showBuyerTab();
  void showCurrentBuyer();
  void s_insertClick();
  void s_updateClick();
  void s_deleteClick();
  void s_deleteAllClick();
  QString s_StringGridCellText(int col, int row);
  void s_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused);
  void s_StringGridMouseDown(Qt::MouseButton button, QPoint pos);
  // Grid row `row` becomes the highlighted buyer, shown in the boxes.
  void highlightBuyer(int row);

 private:
  // The selection's size: the grid's rows and the status line follow it.
  void showBuyerCount(uint32_t count);

  cursorTableModel<rBuyer>* buyerModel = nullptr;
};
