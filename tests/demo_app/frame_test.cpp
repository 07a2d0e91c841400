// The main window's frame: first start, the Exit tab, closing, restarting,
// and a database file that cannot be opened.
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include "app/help_form.h"
#include "app/string_grid.h"
#include "app/buyer_page.h"
#include "app/contract_page.h"
#include "app/query_page.h"
#include "app/product_page.h"
#include "app/varnel_form.h"
#include "demo_app_support.h"

class FrameTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void firstStartCreatesTheFileAndGuides();
  void exitAnsweredNoKeepsTheTabAndTheFarewell();
  void closingShowsAboutAndClosesTheDatabase();
  void restartFindsTheData();
  void unopenableFileEndsBeforeAnyWindow();
  void pagesSpeakThroughTheFrame();
};

void FrameTest::firstStartCreatesTheFileAndGuides() {
  scratchFolder folder;
  scriptedPrompter answers;
  // The test starts in an empty folder, so the file must come from the form's constructor.
  QVERIFY(!QFile::exists(QStringLiteral("varnel.mem")));
  TVarnelForm form(testDatabase());
  QVERIFY(!form.openFailed());
  QVERIFY(QFile::exists(QStringLiteral("varnel.mem")));
  QCOMPARE(form.windowTitle(), QStringLiteral("Varnel Demo (Varnel Technology Company)"));
  QCOMPARE(form.size(), QSize(535, 381));
  QCOMPARE(form.pageControl()->count(), 5);
  const char* const captions[] = {"Buyer", "Product", "Contract", "Query", "Exit"};
  for (int i = 0; i < 5; i++) QCOMPARE(form.pageControl()->tabText(i), QString::fromLatin1(captions[i]));
  QCOMPARE(form.pageControl()->currentIndex(), 0);
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 0"));
  // With no buyers stored, the buyer edit boxes start disabled.
  QVERIFY(!form.buyerPage()->b_name->isEnabled());
  QVERIFY(!form.buyerPage()->b_password->isEnabled());
  QVERIFY(!form.buyerPage()->b_email->isEnabled());
  const QStringList guide = guideLines(form);
  QCOMPARE(guide.size(), 7);
  QCOMPARE(guide[0], QStringLiteral("Welcome to the demo of Varnel"));
  // The second guide line is empty, separating the welcome line from the text below.
  QCOMPARE(guide[1], QString());
  QVERIFY(guide[6].startsWith(QStringLiteral("In the left screen, you can see the dialog")));
  // The constructor shows the guide; the main window waits for the program to show it.
  QVERIFY(form.guide()->isVisible());
  // The expected title is checked exactly as the form sets it.
  QCOMPARE(form.guide()->windowTitle(), QStringLiteral("Hiints"));
  QVERIFY(form.guide()->windowFlags() & Qt::WindowStaysOnTopHint);
  // Longer than the window, and read from its first line.
  QVERIFY(QTest::qWaitForWindowExposed(form.guide()));
  const QScrollBar* bar = form.guide()->content->verticalScrollBar();
  // A scrollbar maximum above 0 means the guide's text is taller than its view. Value 0 means it
  // is shown from the top.
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), 0);
  QVERIFY(answers.messages.isEmpty());
}

void FrameTest::exitAnsweredNoKeepsTheTabAndTheFarewell() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 3, .tab = 1});
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 3"));
  form.guide()->close();
  QVERIFY(!form.guide()->isVisible());
  // The prompter answers No to the next confirmation, which switching to the Exit tab (index 4)
  // asks.
  answers.confirmAnswers.push_back(false);
  form.pageControl()->setCurrentIndex(4);
  QCOMPARE(answers.questions, QStringList{QStringLiteral("Close application ?")});
  // Answered No, the page control returns to the tab that was current before, here the Product
  // tab.
  QCOMPARE(form.pageControl()->currentIndex(), 1);
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 3"));
  QVERIFY(form.isVisible());
  // The guide is shown again even though it was closed before, now holding the three-line
  // farewell.
  QVERIFY(form.guide()->isVisible());
  const QStringList guide = guideLines(form);
  QCOMPARE(guide.size(), 3);
  QVERIFY(guide[0].startsWith(QStringLiteral("You are going to quit the demo.")));
  QVERIFY(guide[2].endsWith(QStringLiteral("Just send an email to info@example.com.  Thank you.")));
  QVERIFY(answers.modalDialogs.isEmpty());
}

void FrameTest::closingShowsAboutAndClosesTheDatabase() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 5});
  bool mainHiddenDuringAbout = false;
  // Runs in place of the About box's modal loop. It records whether the main window and guide were
  // hidden, then presses the box's Button1.
  answers.onModal = [&](QDialog* dialog) {
    mainHiddenDuringAbout = !form.isVisible() && !form.guide()->isVisible();
    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("Button1"));
    close->click();
    return dialog->result();
  };
  // The window's own close behaves as Yes on the Exit tab.
  QVERIFY(form.close());
  QCOMPARE(answers.modalDialogs, QStringList{QStringLiteral("AboutForm")});
  QVERIFY(mainHiddenDuringAbout);
  // Closing deletes the guide, so the form's pointer to it is null.
  QVERIFY(form.guide() == nullptr);
  // The database is closed: another process may open the file cleanly.
  TVarnelForm again(testDatabase());
  QCOMPARE(again.statusText(), QStringLiteral("Total Buyer records: 5"));
}

void FrameTest::restartFindsTheData() {
  scratchFolder folder;
  scriptedPrompter answers;
  {
    TVarnelForm form(testDatabase());
    insertBuyers(form, answers, 12);
    insertProducts(form, answers, 7);
    quitByExitTab(form, answers);
    QVERIFY(form.guide() == nullptr);
  }
  TVarnelForm form(testDatabase());
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 12"));
  // Twelve records give 13 grid rows, the extra one being the header row.
  QCOMPARE(form.buyerPage()->s_StringGrid->rowCount(), 13);
  form.pageControl()->setCurrentIndex(1);
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 7"));
  QCOMPARE(form.productPage()->p_StringGrid->rowCount(), 8);
}

void FrameTest::unopenableFileEndsBeforeAnyWindow() {
  scratchFolder folder;
  scriptedPrompter answers;
  {
    QFile junk(QStringLiteral("varnel.mem"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // 8192 bytes that are not a database file, which the engine cannot open.
    junk.write(QByteArray(8192, 'x'));
  }
  TVarnelForm form(testDatabase());
  QVERIFY(form.openFailed());
  QCOMPARE(answers.messages, QStringList{QStringLiteral("Fail to create the database.")});
  // The failure is reported by a message box alone: the window is never shown and no guide is
  // made.
  QVERIFY(!form.isVisible());
  QVERIFY(form.guide() == nullptr);
}

// Every page reaches the status bar, the guide and the page control only
// through its signals: each must be wired to the frame.
void FrameTest::pagesSpeakThroughTheFrame() {
  auto&& [folder, answers, form] = scratchForm();
  // Listed in tab order, so page i must sit at tab i.
  TDemoPage* const pages[] = {form.buyerPage(), form.productPage(), form.contractPage(), form.queryPage()};
  for (int i = 0; i < 4; i++) {
    TDemoPage* page = pages[i];
    const QString tag = page->objectName();
    QCOMPARE(form.pageControl()->widget(i), page);
    Q_EMIT page->statusChanged(tag + QStringLiteral(" status"));
    QCOMPARE(form.statusText(), tag + QStringLiteral(" status"));
    Q_EMIT page->guideCleared();
    QVERIFY(guideLines(form).join(QString()).isEmpty());
    Q_EMIT page->guideLineAdded(tag);
    Q_EMIT page->guideLineAdded(QStringLiteral("second"));
    QCOMPARE(guideLines(form), (QStringList{tag, QStringLiteral("second")}));
    // A switch asked for by a page: the tab, its message, then its show
    // actions (the Buyer tab's count).
    form.pageControl()->setCurrentIndex(1);
    answers.messages.clear();
    Q_EMIT page->pageRedirected(0, tag + QStringLiteral(" sends you back"));
    QCOMPARE(form.pageControl()->currentIndex(), 0);
    QCOMPARE(answers.messages, QStringList{tag + QStringLiteral(" sends you back")});
    QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 0"));
  }
  // Long work on the Contract page holds the other pages.
  Q_EMIT form.contractPage()->busyChanged(true);
  QVERIFY(!form.pageControl()->isEnabled());
  Q_EMIT form.contractPage()->busyChanged(false);
  QVERIFY(form.pageControl()->isEnabled());
}

std::unique_ptr<QObject> makeFrameTest() { return std::make_unique<FrameTest>(); }

#include "frame_test.moc"
