// The Query page: four predefined queries over the contracts, each listed
// in the query result window.
#pragma once
#include "app/demo_page.h"
#include "app/seekable_cursor.h"
#include "model/schema.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

class QueryPage : public TDemoPage {
  Q_OBJECT

 public:
  explicit QueryPage(TDemoDatabase& database);

  // The page's controls.
  QLineEdit* q_buyer = nullptr;
  QPushButton* q_sButton = nullptr;
  QPushButton* q_ProductButton = nullptr;
  QLineEdit* q_product = nullptr;
  QPushButton* q_pButton = nullptr;
  QPushButton* q_BuyerButton = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QLineEdit* q_fd = nullptr;
  QLineEdit* q_fm = nullptr;
  QLineEdit* q_fy = nullptr;
  QLineEdit* q_td = nullptr;
  QLineEdit* q_tm = nullptr;
  QLineEdit* q_ty = nullptr;
  QLineEdit* q_price = nullptr;
  QPushButton* q_expButton = nullptr;
  QGroupBox* GroupBox4 = nullptr;
  QLineEdit* q_m_price = nullptr;
  QLineEdit* q_m_quantity = nullptr;
  QPushButton* q_importantButton = nullptr;

  seekableCursor<rBuyer> buyerCursor{varnel::dbCursorForReading};
  seekableCursor<rProduct> productCursor{varnel::dbCursorForReading};
  seekableCursor<rContract> contractCursor{varnel::dbCursorForReading};
  // The buyer and product chosen for the first two queries.
  dbReference<rBuyer> selectedBuyer;
  dbReference<rProduct> selectedProduct;

  void showQueryTab();
  void q_sButtonClick();
  void q_pButtonClick();
  void q_ProductButtonClick();
  void q_buyerButtonClick();
  void q_expButtonClick();
  void q_importantButtonClick();
};
