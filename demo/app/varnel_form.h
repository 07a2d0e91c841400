// The main window's frame: the page control with the Buyer, Product,
// Contract, Query and Exit tabs, the status bar, the guide window beside it,
// and the orderly end of the program. Each page is a class of its own; the
// frame shows what the pages say through their signals.
#pragma once
#include <QMainWindow>
#include <QString>

class QLabel;
class QStatusBar;
class QTabWidget;
class BuyerPage;
class ContractPage;
class ProductPage;
class QueryPage;
class TDemoDatabase;
class THelpForm;

class TVarnelForm : public QMainWindow {
  Q_OBJECT

 public:
  // The window opens `database` and closes it again; the database outlives
  // the window.
  explicit TVarnelForm(TDemoDatabase& database, QWidget* parent = nullptr);
  ~TVarnelForm() override;

  // The database could not be opened: the message has been shown and the
  // program ends with status 1 without showing any window.
  bool openFailed() const { return failedOpen; }

  BuyerPage* buyerPage() const { return buyer; }
  ProductPage* productPage() const { return product; }
  ContractPage* contractPage() const { return contract; }
  QueryPage* queryPage() const { return query; }
  QTabWidget* pageControl() const { return PageControl1; }
  // The guide window; null once the window has closed.
  THelpForm* guide() const { return guideWindow; }

  QString statusText() const;

  void PageControl1Changing(int leaving);
  void PageControl1Change(int index);
  void exitTabShow();

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose

 private:
  void clearGuide();
  void addGuideLine(const QString& text);
  void setStatus(const QString& text);
  // Makes tab k active, shows the message, then runs the tab's show actions.
  void redirect(int k, const QString& message);
  // Makes tab k active without raising the change events.
  void activatePage(int k);
  void onPageChanged(int index);
  void closeDatabase();

  TDemoDatabase& database;
  QTabWidget* PageControl1 = nullptr;
  BuyerPage* buyer = nullptr;      // TabSheet1
  ProductPage* product = nullptr;  // TabSheet2
  ContractPage* contract = nullptr;  // TabSheet3
  QueryPage* query = nullptr;      // TabSheet4
  QWidget* TabSheet5 = nullptr;    // Exit
  QStatusBar* StatusBar = nullptr;
  QLabel* statusPanel = nullptr;  // the status bar's only panel
  THelpForm* guideWindow = nullptr;

  bool failedOpen = false;
  // The window closes once the insertion or report that is running has
  // ended.
  bool closeWhenIdle = false;
  bool databaseOpen = false;
  bool changingByProgram = false;
  int previousPage = 0;  // the Exit tab goes back to it
  int shownPage = 0;
};
