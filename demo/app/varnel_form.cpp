#include "app/varnel_form.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <ctime>

#include "app/about_form.h"
#include "app/buyer_page.h"
#include "app/contract_page.h"
#include "app/demo_database.h"
#include "app/demo_fonts.h"
#include "app/help_form.h"
#include "app/maker_info.h"
#include "app/product_page.h"
#include "app/prompter.h"
#include "app/query_page.h"
#include "model/random_data.h"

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
  buyer = new BuyerPage(database);
  product = new ProductPage(database);
  contract = new ContractPage(database);
  query = new QueryPage(database);
  TabSheet5 = new QWidget;
  TabSheet5->setObjectName(QStringLiteral("TabSheet5"));
  PageControl1->addTab(buyer, tr("Buyer"));
  PageControl1->addTab(product, tr("Product"));
  PageControl1->addTab(contract, tr("Contract"));
  PageControl1->addTab(query, tr("Query"));
  PageControl1->addTab(TabSheet5, tr("Exit"));
  setCentralWidget(PageControl1);
  for (TDemoPage* page : std::initializer_list<TDemoPage*>{buyer, product, contract, query}) {
    connect(page, &TDemoPage::statusChanged, this, &TVarnelForm::setStatus);
    connect(page, &TDemoPage::guideCleared, this, &TVarnelForm::clearGuide);
    connect(page, &TDemoPage::guideLineAdded, this, &TVarnelForm::addGuideLine);
    connect(page, &TDemoPage::pageRedirected, this, &TVarnelForm::redirect);
  }
  // While contracts are inserted or a report is made, the pages stay put.
  connect(contract, &ContractPage::busyChanged, PageControl1, [this](bool busy) { PageControl1->setEnabled(!busy); });
  // A close asked for meanwhile goes on once the work is undone or ended.
  connect(contract, &ContractPage::workEnded, this, [this] {
    if (!closeWhenIdle) return;
    closeWhenIdle = false;
    close();
  });

  // 2. The cursors belong to the pages; the selections start null.
  // 3. The database.
  if (!database.open("varnel", nullptr, varnel::dbWaitForever, 0)) {
    failedOpen = true;
    prompter().message(nullptr, tr("Fail to create the database."), demoCaption());
    return;
  }
  databaseOpen = true;

  // 4. The data views.
  contract->prepareContractView();
  activatePage(0);
  buyer->prepareBuyerView();
  product->prepareProductGrid();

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
  addGuideLine(QString::fromLatin1(BuyerPage::purposeLine));
  addGuideLine(QString());
  addGuideLine(QStringLiteral(
      "In the left screen, you can see the dialog which show the information of the buyers.  Initially, there is no "
      "record in the database.  You can click the Insert button to insert some Buyer records"));
  guideWindow->show();

  shownPage = PageControl1->currentIndex();
  connect(PageControl1, &QTabWidget::currentChanged, this, &TVarnelForm::onPageChanged);
}

TVarnelForm::~TVarnelForm() {
  // A window destroyed without closing (a test's teardown) still closes the
  // database, committing what the thread has open; the pages' cursors go
  // before it.
  delete PageControl1;
  PageControl1 = nullptr;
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
  if (leaving == 1) product->commitProductEdit();
}

void TVarnelForm::PageControl1Change(int index) {
  switch (index) {
    case 0: buyer->showBuyerTab(); break;
    case 1: product->showProductTab(); break;
    case 2: contract->showContractTab(); break;
    case 3: query->showQueryTab(); break;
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
  if (contract->insertionRunning()) {
    // The batch is rolled back first; the window closes when it is.
    event->ignore();
    if (!closeWhenIdle &&
        prompter().confirm(this, tr("Contracts are being inserted.  Cancel the insertion and close the demo?"))) {
      closeWhenIdle = true;
      contract->cancelInsertionQuietly();
    }
    return;
  }
  if (contract->reportRunning()) {
    // The report's helper is ended first; Print closes the window when it returns.
    event->ignore();
    if (!closeWhenIdle && prompter().confirm(this, tr("A report is being made.  Cancel it and close the demo?"))) {
      closeWhenIdle = true;
      contract->cancelReport();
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
