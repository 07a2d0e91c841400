// The main window: the page control with the Buyer, Product, Contract, Query
// and Exit tabs, the status bar, the guide window beside it, and the orderly
// end of the program. Each tab's controls and handlers live in the tab's own
// source file (buyer_tab.cpp, product_tab.cpp, contract_tab.cpp,
// query_tab.cpp); this class only gathers them.
#pragma once
#include <QMainWindow>
#include <QString>

#include "app/seekable_cursor.h"
#include "model/schema.h"
#include "varnel/query.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPainter;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QWidget;
class TClickLabel;
class TStringGrid;
class THelpForm;
class engineErrorWatch;
class TDemoDatabase;

class TVarnelForm : public QMainWindow {
  Q_OBJECT

 public:
  // The window opens `database` and closes it again; the database outlives it.
  explicit TVarnelForm(TDemoDatabase& database, QWidget* parent = nullptr);
  ~TVarnelForm() override;

  // The database could not be opened: the message has been shown and the
  // program ends with status 1 without showing any window.
  bool openFailed() const { return failedOpen; }

  // The guide line shown at start-up and again by the Buyer tab.
  static const char* const purposeLine;

  // ---- frame -------------------------------------------------------------
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;  // Buyer
  QWidget* TabSheet2 = nullptr;  // Product
  QWidget* TabSheet3 = nullptr;  // Contract
  QWidget* TabSheet4 = nullptr;  // Query
  QWidget* TabSheet5 = nullptr;  // Exit
  QStatusBar* StatusBar = nullptr;
  QLabel* statusPanel = nullptr;  // the status bar's only panel
  int previousPage = 0;
  THelpForm* guideWindow = nullptr;

  void clearGuide();
  void addGuideLine(const QString& text);
  void setStatus(const QString& text);
  QString statusText() const;
  // Makes tab k active, shows the message, then runs the tab's show actions.
  void redirect(int k, const QString& message);
  // Makes tab k active without raising the change events.
  void activatePage(int k);

  // After an operation watched by `watch`: when the engine failed, the
  // thread's transaction is rolled back and the engine's message shown, and
  // the caller reports no success and no count.
  bool failedOperation(const engineErrorWatch& watch);

  void PageControl1Changing(int leaving);
  void PageControl1Change(int index);
  void exitTabShow();

  // ---- Buyer tab (buyer_tab.cpp) -------------------------------------------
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

  void buildBuyerTab();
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

  // ---- Product tab (product_tab.cpp) ---------------------------------------
  TStringGrid* p_StringGrid = nullptr;
  QComboBox* p_color = nullptr;
  QWidget* Panel1 = nullptr;
  QPushButton* p_insert = nullptr;
  QPushButton* p_delete = nullptr;

  seekableCursor<rProduct> productCursor{varnel::dbCursorForReading};
  int editRow = 0;
  int editCol = 0;
  QString editText;

  void buildProductTab();
  void prepareProductGrid();
  void showProductTab();
  // Selects the products again: row count and status, or the failure.
  bool refreshProducts();
  QString p_StringGridCellText(int col, int row);
  void p_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused);
  QString p_StringGridGetEditText(int col, int row);
  void p_StringGridSetEditText(int col, int row, const QString& text);
  void p_StringGridSelectCell(int col, int row);
  void p_colorChange(int item);
  void p_insertClick();
  void p_deleteClick();
  void commitProductEdit();

  // ---- Contract tab (contract_tab.cpp) -------------------------------------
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
  dbReference<rBuyer> selectedBuyer;
  dbReference<rProduct> selectedProduct;

  void buildContractTab();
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
  void c_insertClick();  // contract_insertion_click.cpp
  void c_printClick();   // contract_print_click.cpp

  // ---- Query tab (query_tab.cpp) -------------------------------------------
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

  void buildQueryTab();
  void showQueryTab();
  void q_sButtonClick();
  void q_pButtonClick();
  void q_ProductButtonClick();
  void q_buyerButtonClick();
  void q_expButtonClick();
  void q_importantButtonClick();

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose
  // Escape on the colour list closes it without a choice.
  bool eventFilter(QObject* watched, QEvent* event) override;

  TDemoDatabase& database;

 private:
  void onPageChanged(int index);
  void closeDatabase();

  bool failedOpen = false;
  // The progress window of a bulk insertion that is running, and whether
  // the window closes once it has ended.
  class TProgressForm* activeProgress = nullptr;
  bool closeWhenIdle = false;
  // A contract report is being made (its waits run the event loop).
  bool reportRunning = false;
  bool databaseOpen = false;
  bool changingByProgram = false;
  int shownPage = 0;
};

// `first`, then `next` until the current record is `id`; the cursor's
// position is then the record's index. False when it is not there.
bool locateRecord(varnel::varnelAnyCursor& cursor, varnel::oid_t id);
