// The frame of the main window: construction, the tab dispatch, the Exit tab
// and the orderly end.
#include "app/varnel_form.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <ctime>

#include "app/about_form.h"
#include "app/contract_print.h"
#include "app/demo_database.h"
#include "app/demo_fonts.h"
#include "app/help_form.h"
#include "app/maker_info.h"
#include "app/progress_form.h"
#include "app/prompter.h"
#include "app/string_grid.h"
#include "model/random_data.h"

const char* const TVarnelForm::purposeLine =
    "The purpose of this demo is to show you the performance of the Varnel (A Memory Database Engine).  The demo "
    "will insert a lof of Buyers, Products and Contracts.  It will then perform some queries on a large amount of "
    "contracts.  You can understand how fast the main memory databse system can be.";

TVarnelForm::TVarnelForm(TDemoDatabase& database, QWidget* parent)
    : QMainWindow(parent,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      database(database) {
  // 1. The window from its description.
  setObjectName(QStringLiteral("VarnelForm"));
  setWindowTitle(tr("Varnel Demo (Varnel Technology Company)"));
  setFont(formFont());
  // Opens at its own size and place; the grids take what it grows by.
  resize(535, 381);
  move(37, 131);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(true);
  statusPanel = new QLabel(tr("Total Records:"), StatusBar);
  statusPanel->setObjectName(QStringLiteral("StatusPanel"));
  statusPanel->setFixedWidth(200);
  StatusBar->addWidget(statusPanel);
  setStatusBar(StatusBar);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  const char* const names[] = {"TabSheet1", "TabSheet2", "TabSheet3", "TabSheet4", "TabSheet5"};
  const char* const captions[] = {"Buyer", "Product", "Contract", "Query", "Exit"};
  QWidget** sheets[] = {&TabSheet1, &TabSheet2, &TabSheet3, &TabSheet4, &TabSheet5};
  for (int i = 0; i < 5; i++) {
    *sheets[i] = new QWidget;
    (*sheets[i])->setObjectName(QString::fromLatin1(names[i]));
    PageControl1->addTab(*sheets[i], QString::fromLatin1(captions[i]));
  }
  setCentralWidget(PageControl1);
  buildBuyerTab();
  buildProductTab();
  buildContractTab();
  buildQueryTab();

  // 2. The cursors are members; the selections start null.
  // 3. The database.
  if (!database.open("varnel", nullptr, varnel::dbWaitForever, 0)) {
    failedOpen = true;
    prompter().message(nullptr, tr("Fail to create the database."), demoCaption());
    return;
  }
  databaseOpen = true;

  // 4. The data views.
  prepareContractView();
  prepareBuyerView();
  prepareProductGrid();

  // 5. The main thread's random source.
  seedRandom31(static_cast<uint32_t>(std::time(nullptr)));

  // 6. The guide window.
  guideWindow = new THelpForm(this);
  clearGuide();
  addGuideLine(tr("Welcome to the demo of Varnel"));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "Hi, I am a Technical Consultant in Varnel Technolgy Company.  I am here to guide you how to use this demo.  "
      "Please do not close this window if you are not familiar with this demo.  You can follow the steps EXACTLY to "
      "learn how to use this demo."));
  addGuideLine(QString());
  addGuideLine(QString::fromLatin1(purposeLine));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "In the left screen, you can see the dialog which show the information of the buyers.  Initially, there is no "
      "record in the database.  You can click the Insert button to insert some Buyer records"));
  guideWindow->show();

  shownPage = PageControl1->currentIndex();
  connect(PageControl1, &QTabWidget::currentChanged, this, &TVarnelForm::onPageChanged);
}

TVarnelForm::~TVarnelForm() {
  // The cursors go before the window's own teardown, which may still ask
  // the grids for cells.
  for (TStringGrid* grid : {s_StringGrid, p_StringGrid}) {
    if (grid != nullptr) grid->detachHandlers();
  }
  // A window destroyed without closing (a test's teardown) still closes the
  // database, committing what the thread has open.
  closeDatabase();
}

void TVarnelForm::closeDatabase() {
  if (!databaseOpen) return;
  databaseOpen = false;
  database.close();
}

void TVarnelForm::clearGuide() {
  if (guideWindow != nullptr) guideWindow->content->clear();
}

void TVarnelForm::addGuideLine(const QString& text) {
  if (guideWindow == nullptr) return;
  guideWindow->content->append(text);
  // Appending leaves the caret, and with it the view, at the last line; the
  // guide is read from its first.
  guideWindow->content->moveCursor(QTextCursor::Start);
}

bool TVarnelForm::failedOperation(const engineErrorWatch& watch) {
  if (!watch.failed()) return false;
  database.rollback();
  showPendingEngineErrors();
  return true;
}

void TVarnelForm::setStatus(const QString& text) { statusPanel->setText(text); }

QString TVarnelForm::statusText() const { return statusPanel->text(); }

void TVarnelForm::activatePage(int k) {
  changingByProgram = true;
  PageControl1->setCurrentIndex(k);
  shownPage = k;
  changingByProgram = false;
}

void TVarnelForm::redirect(int k, const QString& message) {
  activatePage(k);
  prompter().message(this, message, demoCaption());
  PageControl1Change(k);
}

// The page control reports a change once it happened; the "before" step
// runs first, with the tab that was shown.
void TVarnelForm::onPageChanged(int index) {
  if (changingByProgram) return;
  PageControl1Changing(shownPage);
  shownPage = index;
  PageControl1Change(index);
}

void TVarnelForm::PageControl1Changing(int leaving) {
  previousPage = leaving;
  if (leaving == 1) commitProductEdit();
}

void TVarnelForm::PageControl1Change(int index) {
  switch (index) {
    case 0: showBuyerTab(); break;
    case 1: showProductTab(); break;
    case 2: showContractTab(); break;
    case 3: showQueryTab(); break;
    case 4: exitTabShow(); break;
    default: break;
  }
}

void TVarnelForm::exitTabShow() {
  activatePage(previousPage);
  guideWindow->show();
  clearGuide();
  addGuideLine(QStringLiteral(
      "You are going to quit the demo.  All the records are also stored in the varnel.vrl.  These records will be "
      "fetched to memory next time you run this demo."));
  addGuideLine(QString());
  addGuideLine(QStringLiteral("If you want to consult if this Memory Database System can be used in your business, we "
                              "provide you a FREE consultance.  Just send an email to ") +
               makerInfo::load().infoEmail + tr(".  Thank you."));
  if (prompter().confirm(this, tr("Close application ?"))) close();
}

void TVarnelForm::closeEvent(QCloseEvent* event) {
  if (!databaseOpen) {
    event->accept();
    return;
  }
  if (activeProgress != nullptr && activeProgress->threadRunning()) {
    // The batch is rolled back first; the window closes when it is.
    event->ignore();
    if (!closeWhenIdle &&
        prompter().confirm(this, tr("Contracts are being inserted.  Cancel the insertion and close the demo?"))) {
      closeWhenIdle = true;
      activeProgress->cancelQuietly();
    }
    return;
  }
  if (reportRunning) {
    // The report's helper is ended first; Print closes the window when it returns.
    event->ignore();
    if (!closeWhenIdle && prompter().confirm(this, tr("A report is being made.  Cancel it and close the demo?"))) {
      closeWhenIdle = true;
      cancelDemoReport();
    }
    return;
  }
  hide();
  guideWindow->hide();
  {
    TAboutForm about(this);
    prompter().runModal(&about);
  }
  closeDatabase();
  delete guideWindow;
  guideWindow = nullptr;
  event->accept();
}

bool locateRecord(varnel::varnelAnyCursor& cursor, varnel::oid_t id) {
  if (!cursor.first()) return false;
  while (cursor.getOid() != id) {
    if (!cursor.next()) return false;
  }
  return true;
}
