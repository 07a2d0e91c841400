// The Contract page: the contracts one at a time in table order, with their
// buyer and product chosen through the selection dialogs; bulk insertion in
// the progress window and the printed report.
#pragma once
#include "app/demo_page.h"
#include "app/seekable_cursor.h"
#include "model/schema.h"

class QGroupBox;
class QLineEdit;
class QPushButton;
class TProgressForm;

class ContractPage : public TDemoPage {
  Q_OBJECT

 public:
  explicit ContractPage(TDemoDatabase& database);

  // The page's controls.
  QPushButton* c_first = nullptr;
  QPushButton* c_previous = nullptr;
  QPushButton* c_next = nullptr;
  QPushButton* c_last = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLineEdit* c_no = nullptr;
  QLineEdit* c_dd = nullptr;
  QLineEdit* c_mm = nullptr;
  QLineEdit* c_yy = nullptr;
  QLineEdit* c_quantity = nullptr;
  QLineEdit* c_price = nullptr;
  QLineEdit* c_pn = nullptr;
  QPushButton* c_product = nullptr;
  QLineEdit* c_sn = nullptr;
  QPushButton* c_buyer = nullptr;
  QPushButton* c_print = nullptr;
  QPushButton* c_insert = nullptr;
  QPushButton* c_update = nullptr;
  QPushButton* c_delete = nullptr;
  QPushButton* c_deleteAll = nullptr;

  seekableCursor<rContract> contractCursor{varnel::dbCursorForReading};
  // The names of the contract's buyer and product are read through these.
  seekableCursor<rBuyer> buyerCursor{varnel::dbCursorForReading};
  seekableCursor<rProduct> productCursor{varnel::dbCursorForReading};
  dbReference<rBuyer> selectedBuyer;
  dbReference<rProduct> selectedProduct;

  // The first selection, once the database is open.
  void prepareContractView();
  void showContractTab();
  void showCurrentContract();
  // Selects the contracts again and shows the first: status with the
  // count, or the failure.
  void refreshContracts();
  void c_firstClick();
  void c_previousClick();
  void c_nextClick();
  void c_lastClick();
  void c_updateClick();
  void c_deleteClick();
  void c_deleteAllClick();
  void c_buyerClick();
  void c_productClick();
  void c_insertClick();
  void c_printClick();

  // A bulk insertion's thread is at work, or a report is being made.
  bool insertionRunning() const;
  bool reportRunning() const { return printing; }
  // Ends them as their own Cancel does; the insertion without the message
  // of its rollback (the program is closing).
  void cancelInsertionQuietly();
  void cancelReport();

 Q_SIGNALS:
  // Long work started (true) or ended: the other pages wait for it.
  void busyChanged(bool busy);
  // An insertion or a report has ended and the page is idle again.
  void workEnded();

 private:
  // The progress window of a bulk insertion that is running.
  TProgressForm* activeProgress = nullptr;
  bool printing = false;
};
