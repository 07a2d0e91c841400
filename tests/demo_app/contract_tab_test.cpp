// The Contract tab: navigation and its enabled states, the date boxes,
// choosing another buyer, Update, Delete and Delete All.
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <ctime>

#include "app/buyer_select_form.h"
#include "app/contract_print.h"
#ifdef VARNEL_DEMO_REPORT
#include "contract_report.h"
#include "report_busy.h"
#endif
#include "app/delivery_date.h"
#include "app/contract_page.h"
#include "app/varnel_form.h"
#include "contract_fixture.h"
#include "demo_app_support.h"

// Each private slot is one QTest case, and a slot ending in _data supplies the rows its twin runs
// once per row.
class ContractTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void navigationStates_data();
  void navigationStates();
  void updateNormalisesTheDate_data();
  void updateNormalisesTheDate();
  void updateMovesTheContractToTheChosenBuyer();
  void choiceDiscardedByNavigation();
  void deleteAndDeleteAll();
  void redirectsWithoutBuyers();
  void printHandsTheCurrentContractToTheReport();
  void closingWhileAReportRuns_data();
  void closingWhileAReportRuns();
};

namespace {

// The four navigation buttons' enabled states, read together so a single check covers all of them.
struct buttonStates {
  bool first, previous, next, last;
};

// The fields follow the order of the struct: first, previous, next, last.
buttonStates states(TVarnelForm& f) {
  return {f.contractPage()->c_first->isEnabled(), f.contractPage()->c_previous->isEnabled(), f.contractPage()->c_next->isEnabled(), f.contractPage()->c_last->isEnabled()};
}

// A form with buyers and products on the Contract tab.
struct contractScene : scratchForm {
  // Read back from the tables after the inserts, in table order, so index 0 is the first buyer the
  // Insert button made.
  std::vector<dbReference<rBuyer>> buyers;
  std::vector<dbReference<rProduct>> products;

  explicit contractScene(int nBuyers = 2, int nProducts = 1)
      : scratchForm({.buyers = nBuyers, .products = nProducts}) {
    buyers = allRecords<rBuyer>();
    products = allRecords<rProduct>();
  }
  // The tab's show actions, also when it is already the active tab (the
  // fixture's own commits end the form's selections).
  void showTab() {
    // Index 2 is the Contract tab. Setting a QTabWidget to the index it already has emits no
    // change, so the tab's show actions are called directly instead.
    if (form.pageControl()->currentIndex() == 2) {
      form.contractPage()->showContractTab();
    } else {
      form.pageControl()->setCurrentIndex(2);
    }
  }
};

}  // namespace

// Rows for zero, one and two contracts, covering every combination of the enabled states.
void ContractTabTest::navigationStates_data() {
  QTest::addColumn<int>("contracts");
  QTest::newRow("none") << 0;
  QTest::newRow("one") << 1;
  QTest::newRow("two") << 2;
}

void ContractTabTest::navigationStates() {
  QFETCH(int, contracts);
  contractScene s;
  for (int i = 0; i < contracts; i++) {
    // Contract i gets id 10+i, day 5+i of June 2001, quantity 100+i and price 500000+i, with the
    // buyers alternating; with two contracts the second is id 11, due on 6 June.
    addContract(10 + i, s.buyers[i % 2], s.products[0], localMidnight(5 + i, 6, 2001), 100 + i, 500000 + i);
  }
  s.showTab();
  TVarnelForm& f = s.form;
  QCOMPARE(f.pageControl()->currentIndex(), 2);
  // The status line counts every stored contract, whichever one is shown.
  QCOMPARE(f.statusText(), QStringLiteral("Total Contract records: %1").arg(contracts));
  QCOMPARE(guideLines(f).value(0),
           QStringLiteral("In the Contract Tab, you can see all the contracts.  Initially, there is no contract record."));
  QLineEdit* const boxes[] = {f.contractPage()->c_no, f.contractPage()->c_dd, f.contractPage()->c_mm, f.contractPage()->c_yy, f.contractPage()->c_quantity, f.contractPage()->c_price};
  // With no contract, every box is blank and disabled, and so are all four buttons and both
  // chooser buttons.
  if (contracts == 0) {
    for (QLineEdit* box : boxes) {
      QVERIFY(box->text().isEmpty());
      QVERIFY(!box->isEnabled());
    }
    const buttonStates b = states(f);
    QVERIFY(!b.first && !b.previous && !b.next && !b.last);
    QVERIFY(!f.contractPage()->c_product->isEnabled() && !f.contractPage()->c_buyer->isEnabled());
    return;
  }
  // Tab entry shows the first contract in table order, id 10.
  for (QLineEdit* box : boxes) QVERIFY(box->isEnabled());
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("10"));
  QCOMPARE(f.contractPage()->c_dd->text(), QStringLiteral("5"));
  QCOMPARE(f.contractPage()->c_mm->text(), QStringLiteral("6"));
  QCOMPARE(f.contractPage()->c_yy->text(), QStringLiteral("2001"));
  QCOMPARE(f.contractPage()->c_quantity->text(), QStringLiteral("100"));
  QCOMPARE(f.contractPage()->c_price->text(), QStringLiteral("500000"));
  if (contracts == 1) {
    const buttonStates b = states(f);
    // With a single contract there is nowhere to move, so all four buttons are off.
    QVERIFY(!b.first && !b.previous && !b.next && !b.last);
    return;
  }
  buttonStates b = states(f);
  // On the first of two contracts, only Next and Last can move.
  QVERIFY(!b.first && !b.previous && b.next && b.last);
  f.contractPage()->c_next->click();
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("11"));
  QCOMPARE(f.contractPage()->c_dd->text(), QStringLiteral("6"));
  b = states(f);
  QVERIFY(b.first && b.previous && !b.next && !b.last);
  // Next on the last contract moves nothing.
  f.contractPage()->c_quantity->setText(QStringLiteral("777"));
  // Called directly, because the disabled Next button would ignore a click.
  f.contractPage()->c_nextClick();
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("11"));
  // The quantity reads back as 101, not the typed 777, so Next on the last contract shows that
  // contract again from its record.
  QCOMPARE(f.contractPage()->c_quantity->text(), QStringLiteral("101"));
  f.contractPage()->c_first->click();
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("10"));
  f.contractPage()->c_last->click();
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("11"));
  f.contractPage()->c_previous->click();
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("10"));
  // Only saves a picture when the screenshot folder variable is set.
  screenshot(&f, "contract-tab");
}

void ContractTabTest::updateNormalisesTheDate_data() {
  QTest::addColumn<QString>("day");
  QTest::addColumn<QString>("month");
  QTest::addColumn<QString>("year");
  QTest::addColumn<int>("storedDay");
  QTest::addColumn<int>("storedMonth");
  QTest::addColumn<int>("storedYear");
  // February 2001 has 28 days, so day 31 runs three days past its end and lands on 3 March.
  QTest::newRow("31/2/2001 is 3 March") << "31" << "2" << "2001" << 3 << 3 << 2001;
  QTest::newRow("year 99 is 1999") << "7" << "8" << "99" << 7 << 8 << 1999;
  QTest::newRow("year 2000") << "1" << "1" << "2000" << 1 << 1 << 2000;
  QTest::newRow("year 100 is 2000") << "1" << "1" << "100" << 1 << 1 << 2000;
  // Month 13 runs one month past December and lands in January of the next year, with the day
  // unchanged.
  QTest::newRow("month 13 is next January") << "15" << "13" << "2001" << 15 << 1 << 2002;
}

void ContractTabTest::updateNormalisesTheDate() {
  QFETCH(QString, day);
  QFETCH(QString, month);
  QFETCH(QString, year);
  QFETCH(int, storedDay);
  QFETCH(int, storedMonth);
  QFETCH(int, storedYear);
  contractScene s;
  // The starting date of 11 December 2000 differs from every row's result, so each row shows a
  // real change.
  const auto id = addContract(1, s.buyers[0], s.products[0], localMidnight(11, 12, 2000), 5, 6).getOid();
  s.showTab();
  TVarnelForm& f = s.form;
  f.contractPage()->c_dd->setText(day);
  f.contractPage()->c_mm->setText(month);
  f.contractPage()->c_yy->setText(year);
  f.contractPage()->c_update->click();
  // A successful Update reports itself through the prompter's message.
  QCOMPARE(s.answers.messages.last(), QStringLiteral("Update successfully"));
  // The boxes keep what was typed until the contract is shown again.
  QCOMPARE(f.contractPage()->c_dd->text(), day);
  QCOMPARE(f.contractPage()->c_yy->text(), year);
  // The page's cursor stays on the same record after the update.
  QCOMPARE(f.contractPage()->contractCursor.getOid(), id);
  // The stored stamp is local midnight of the normalised date, not of the typed one.
  QCOMPARE(f.contractPage()->contractCursor->c_delivery.stamp, localMidnight(storedDay, storedMonth, storedYear));
  // Showing the contract again fills the boxes from the record, so the normalised numbers replace
  // the typed ones.
  f.contractPage()->c_firstClick();
  QCOMPARE(f.contractPage()->c_dd->text(), QString::number(storedDay));
  QCOMPARE(f.contractPage()->c_mm->text(), QString::number(storedMonth));
  QCOMPARE(f.contractPage()->c_yy->text(), QString::number(storedYear));
}

void ContractTabTest::updateMovesTheContractToTheChosenBuyer() {
  contractScene s;
  const auto contract = addContract(1, s.buyers[0], s.products[0], localMidnight(1, 2, 2003), 5, 6);
  addContract(2, s.buyers[0], s.products[0], localMidnight(1, 2, 2003), 5, 6);
  // Both contracts start in buyer 0's contracts array.
  QCOMPARE(contractsOfBuyer(s.buyers[0]).size(), size_t(2));
  s.showTab();
  TVarnelForm& f = s.form;
  // The selected buyer follows the shown contract's buyer.
  QCOMPARE(f.contractPage()->selectedBuyer.getOid(), s.buyers[0].getOid());
  // This handler stands in for the selection dialog's modal loop: it picks buyer 1 and reports
  // Accepted.
  s.answers.onModal = [&](QDialog* dialog) {
    auto* select = qobject_cast<TBuyerSelectForm*>(dialog);
    select->chosenRecord = s.buyers[1];
    return int(QDialog::Accepted);
  };
  f.contractPage()->c_buyer->click();
  // The dialog is recognised by its object name, which the prompter records.
  QCOMPARE(s.answers.modalDialogs.last(), QStringLiteral("BuyerSelectForm"));
  QCOMPARE(f.contractPage()->selectedBuyer.getOid(), s.buyers[1].getOid());
  // Buyer 1's name is read through the page's own buyer cursor, to compare it with the buyer box.
  f.contractPage()->buyerCursor.positionAt(s.buyers[1]);
  f.contractPage()->buyerCursor.fetch();
  QCOMPARE(f.contractPage()->c_sn->text(), QString::fromUtf8(f.contractPage()->buyerCursor->b_name));
  // Typed values go in together with the new buyer.
  f.contractPage()->c_quantity->setText(QStringLiteral("4321"));
  // 2147483647 is the largest 32-bit signed value, and it must come back unchanged.
  f.contractPage()->c_price->setText(QStringLiteral("2147483647"));
  f.contractPage()->c_updateClick();
  QCOMPARE(s.answers.messages.last(), QStringLiteral("Update successfully"));
  // After the move, buyer 0 keeps only the second contract in table order and buyer 1 holds the
  // first. The product's array still has both.
  QCOMPARE(contractsOfBuyer(s.buyers[0]), std::vector<varnel::oid_t>{allRecords<rContract>()[1].getOid()});
  QCOMPARE(contractsOfBuyer(s.buyers[1]), std::vector<varnel::oid_t>{contract.getOid()});
  QCOMPARE(contractsOfProduct(s.products[0]).size(), size_t(2));
  // Entering the tab again rereads the record, so the typed quantity and price are shown as
  // stored.
  s.showTab();
  QCOMPARE(f.contractPage()->c_quantity->text(), QStringLiteral("4321"));
  QCOMPARE(f.contractPage()->c_price->text(), QStringLiteral("2147483647"));
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("1"));
}

void ContractTabTest::choiceDiscardedByNavigation() {
  contractScene s;
  addContract(1, s.buyers[0], s.products[0], localMidnight(1, 2, 2003), 5, 6);
  addContract(2, s.buyers[0], s.products[0], localMidnight(1, 2, 2003), 5, 6);
  s.showTab();
  TVarnelForm& f = s.form;
  s.answers.onModal = [&](QDialog* dialog) {
    qobject_cast<TBuyerSelectForm*>(dialog)->chosenRecord = s.buyers[1];
    return int(QDialog::Accepted);
  };
  f.contractPage()->c_buyerClick();
  // Moving to another contract drops the unsaved buyer choice, and the selection goes back to the
  // shown contract's buyer 0.
  f.contractPage()->c_nextClick();
  QCOMPARE(f.contractPage()->selectedBuyer.getOid(), s.buyers[0].getOid());
  // A text that is no number changes nothing.
  f.contractPage()->c_quantity->setText(QStringLiteral("12x"));
  f.contractPage()->c_updateClick();
  // The failed conversion quotes the typed text, and nothing is stored.
  QCOMPARE(s.answers.messages.last(), QStringLiteral("'12x' is not a valid integer value"));
  f.contractPage()->c_firstClick();
  f.contractPage()->c_nextClick();
  // Contract 2 is shown again from its record and keeps its quantity of 5.
  QCOMPARE(f.contractPage()->c_quantity->text(), QStringLiteral("5"));
  // Neither the discarded choice nor the failed update moved a contract between buyers.
  QCOMPARE(contractsOfBuyer(s.buyers[0]).size(), size_t(2));
}

void ContractTabTest::deleteAndDeleteAll() {
  contractScene s;
  // Three contracts with ids 1, 2 and 3, all on buyer 0.
  for (int i = 0; i < 3; i++) addContract(i + 1, s.buyers[0], s.products[0], localMidnight(1, 2, 2003), 5, 6);
  s.showTab();
  TVarnelForm& f = s.form;
  f.contractPage()->c_nextClick();
  // Delete removes the shown contract, id 2, without asking, and the page then shows the first
  // remaining one.
  f.contractPage()->c_delete->click();
  QVERIFY(s.answers.questions.isEmpty());
  QCOMPARE(f.statusText(), QStringLiteral("Total Contract records: 2"));
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("1"));
  QCOMPARE(contractsOfBuyer(s.buyers[0]).size(), size_t(2));
  // No keeps everything, but the first contract is shown again.
  f.contractPage()->c_lastClick();
  // No answer is queued, so the prompter answers No.
  f.contractPage()->c_deleteAll->click();
  QCOMPARE(s.answers.questions.last(), QStringLiteral("Delete all contracts?"));
  QCOMPARE(f.contractPage()->c_no->text(), QStringLiteral("1"));
  QCOMPARE(contractCount(), 2u);
  // The queued Yes answers the next question.
  s.answers.confirmAnswers.push_back(true);
  f.contractPage()->c_deleteAllClick();
  QCOMPARE(s.answers.messages.last(), QStringLiteral("All contracts have been deleted successfully."));
  QCOMPARE(f.statusText(), QStringLiteral("Total Contract records: 0"));
  // With no contracts left, the boxes are disabled as on an empty table.
  QVERIFY(!f.contractPage()->c_no->isEnabled());
  QVERIFY(contractsOfBuyer(s.buyers[0]).empty());
  // The question is asked even with no contract.
  f.contractPage()->c_deleteAllClick();
  // The three questions are the No, the Yes and this last one, which gets No because the queue is
  // empty again.
  QCOMPARE(s.answers.questions.size(), 3);
}

void ContractTabTest::redirectsWithoutBuyers() {
  // auto&& binds the temporary to a hidden reference that lives for the whole test. Its parts are
  // then named by the binding.
  auto&& [folder, answers, form] = scratchForm();
  form.pageControl()->setCurrentIndex(2);
  QCOMPARE(answers.messages, QStringList{QStringLiteral("Before insert contract, you must insert some Buyers first.")});
  // With no buyers, the Contract tab sends the user to the Buyer tab, index 0, and shows its
  // count.
  QCOMPARE(form.pageControl()->currentIndex(), 0);
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 0"));
  insertBuyers(form, answers, 1);
  form.pageControl()->setCurrentIndex(2);
  QCOMPARE(answers.messages.last(), QStringLiteral("Before insert contract, you must insert some products first."));
  // With a buyer but no product, the user is sent to the Product tab, index 1, instead.
  QCOMPARE(form.pageControl()->currentIndex(), 1);
}

void ContractTabTest::printHandsTheCurrentContractToTheReport() {
  contractScene s;
  TVarnelForm& f = s.form;
  s.showTab();
  // No contract: nothing happens.
  s.answers.messages.clear();
  f.contractPage()->c_print->click();
  // With no contract shown, Print does nothing, and no message appears.
  QVERIFY(s.answers.messages.isEmpty());
  addContract(17, s.buyers[1], s.products[0], localMidnight(4, 7, 2002), 321, 654321);
  // Contract 18 has empty buyer and product references, so its report names must come back empty.
  addContract(18, dbReference<rBuyer>(), dbReference<rProduct>(), localMidnight(4, 7, 2002), 1, 2);
  s.showTab();
#ifdef VARNEL_DEMO_REPORT
  // The report values are taken from the page's three cursors on the shown contract, 17.
  const TContractReportValues v = currentContractReportValues(f.contractPage()->contractCursor, f.contractPage()->buyerCursor, f.contractPage()->productCursor);
  QCOMPARE(v.id, 17);
  QCOMPARE(v.deliveryStamp, qint64(localMidnight(4, 7, 2002)));
  QCOMPARE(v.quantity, 321);
  QCOMPARE(v.price, qint64(654321));
  QCOMPARE(v.productName, f.contractPage()->c_pn->text());
  QCOMPARE(v.buyerName, f.contractPage()->c_sn->text());
  // Contract 17's names match the page's boxes and are not empty.
  QVERIFY(!v.productName.isEmpty() && !v.buyerName.isEmpty());
  f.contractPage()->c_nextClick();
  const TContractReportValues none = currentContractReportValues(f.contractPage()->contractCursor, f.contractPage()->buyerCursor, f.contractPage()->productCursor);
  QCOMPARE(none.id, 18);
  QVERIFY(none.productName.isEmpty() && none.buyerName.isEmpty());
  // An office that cannot be started: the message, nothing else.
  const QStringList guideBefore = guideLines(f);
  // An office folder that does not exist makes the start fail. The options are reset right after
  // the click, so later tests run with defaults.
  demoReportOptions().officeDir = QStringLiteral("/nonexistent/office/program");
  f.contractPage()->c_print->click();
  demoReportOptions() = TReportOptions();
  QCOMPARE(s.answers.messages, QStringList{QStringLiteral("Cannot open the Excel.")});
  QCOMPARE(guideLines(f), guideBefore);
  // Only the plain message appears: no icon-and-buttons box is asked, and the guide is unchanged.
  QCOMPARE(s.answers.asked.size(), 0);
#else
  // A build without the report says so.
  f.contractPage()->c_print->click();
  // Exactly one message appears, and it tells that the report is missing.
  QCOMPARE(s.answers.messages.size(), 1);
  QVERIFY(s.answers.messages[0].startsWith(QStringLiteral("The report is not available")));
#endif
}

// The main window's close box while the office works on a report: the busy
// window blocks no other window, so the close arrives and asks; Yes ends the
// helper at once and closes as the Exit tab does, No lets the report go on.
void ContractTabTest::closingWhileAReportRuns_data() {
  // One row answers Yes to the close question, the other answers No.
  QTest::addColumn<bool>("yes");
  QTest::newRow("Yes") << true;
  QTest::newRow("No") << false;
}

void ContractTabTest::closingWhileAReportRuns() {
#ifndef VARNEL_DEMO_REPORT
  // Without the report support there is nothing to close over, so the case is skipped.
  QSKIP("built without the report");
#else
  QFETCH(bool, yes);
  contractScene s;
  TVarnelForm& f = s.form;
  addContract(17, s.buyers[1], s.products[0], localMidnight(4, 7, 2002), 1, 2);
  f.show();
  s.showTab();
  s.answers.messages.clear();
  // A helper that starts and then never answers.
  QTemporaryDir scripts;
  QFile helper(scripts.filePath("stalling"));
  QVERIFY(helper.open(QIODevice::WriteOnly));
  // The script writes one ready line and then reads requests forever without replying, so the
  // report stays in its opening step.
  helper.write("#!/bin/sh\necho ok ready\nwhile read request; do :; done\n");
  helper.close();
  helper.setPermissions(helper.permissions() | QFile::ExeOwner);
  demoReportOptions().helperPath = helper.fileName();
  // The row's answer is queued for the close question.
  s.answers.confirmAnswers = {yes};
  bool closed = false;
  bool blockedOthers = false;
  bool pagesEnabled = true;
  QTimer poll;
  // The poll ticks every 20 ms while the Print click runs its own event loop.
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* busy = f.findChild<TReportBusyForm*>();
    // It waits until the busy window is visible with its opening text, and it acts only once.
    if (closed || busy == nullptr || !busy->isVisible() || !busy->text().startsWith(QStringLiteral("Opening"))) return;
    closed = true;
    // These readings record that no application-modal window blocked the close, and that the tabs
    // were disabled while the report ran.
    blockedOthers = QApplication::activeModalWidget() != nullptr;
    pagesEnabled = f.pageControl()->isEnabled();
    f.close();
    // Refused: the report goes on until its own Cancel.
    if (!yes) QTimer::singleShot(200, [] { cancelContractReport(); });
  });
  poll.start();
  QElapsedTimer clock;
  clock.start();
  // The click returns only after the report ends, so the poll is stopped after it.
  f.contractPage()->c_print->click();
  poll.stop();
  demoReportOptions() = TReportOptions();
  QVERIFY(closed);
  QVERIFY(!blockedOthers);
  QVERIFY(!pagesEnabled);
  // The 20-second bound shows that the report ended long before the stalled helper would ever have
  // answered.
  QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
  QCOMPARE(s.answers.questions,
           QStringList{QStringLiteral("A report is being made.  Cancel it and close the demo?")});
  QVERIFY(!contractReportRunning());
  QVERIFY2(s.answers.messages.isEmpty(), qPrintable(s.answers.messages.join('|')));
  // Yes closes the window as the Exit tab does, which runs the About dialog; No leaves the window
  // visible.
  QCOMPARE(f.isVisible(), !yes);
  QCOMPARE(s.answers.modalDialogs.contains(QStringLiteral("AboutForm")), yes);
  QVERIFY(s.answers.messages.isEmpty());
#endif
}

// Builds this test object for whatever runs the test classes.
std::unique_ptr<QObject> makeContractTabTest() { return std::make_unique<ContractTabTest>(); }

#include "contract_tab_test.moc"
