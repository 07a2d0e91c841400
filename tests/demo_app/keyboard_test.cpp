// The keyboard, offscreen: the keys that move a grid's highlight (the edit
// boxes following as on a click), the selection dialogs' Enter, Escape and
// typing, and closing the main window while a batch runs.
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "app/buyer_select_form.h"
#include "app/product_select_form.h"
#include "app/string_grid.h"
#include "app/buyer_page.h"
#include "app/contract_page.h"
#include "app/varnel_form.h"
#include "contract_fixture.h"
#include "demo_app_support.h"
#include "varnel/query.h"

using varnel::varnelCursor;

class KeyboardTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void keysMoveTheBuyerHighlight_data();
  void keysMoveTheBuyerHighlight();
  void selectionDialogKeys_data();
  void selectionDialogKeys();
  void closingDuringABatchCancelsItThenCloses();
  void closingDuringABatchAnsweredNoGoesOn();
};

namespace {

std::vector<QByteArray> buyerNamesByName() {
  // Reads buyer names in name order and commits after the read. Positions in this list match the
  // grid rows and refs used below.
  const auto names =
      readEach<rBuyer>([](varnelCursor<rBuyer>& buyers) { return QByteArray(buyers->b_name); }, "order by b_name");
  testDatabase().commit();
  return names;
}

}  // namespace

void KeyboardTest::keysMoveTheBuyerHighlight_data() {
  QTest::addColumn<QList<int>>("keys");
  // -2 and -3 are ranges checked below, since a page step depends on how many rows the grid shows.
  QTest::addColumn<int>("row");  // the highlighted position afterwards; -1: the last
  QTest::newRow("down") << QList<int>{Qt::Key_Down} << 1;
  QTest::newRow("down down up") << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Up} << 1;
  QTest::newRow("up at the top") << QList<int>{Qt::Key_Up} << 0;
  QTest::newRow("end") << QList<int>{Qt::Key_End} << -1;
  QTest::newRow("end home") << QList<int>{Qt::Key_End, Qt::Key_Home} << 0;
  QTest::newRow("page down") << QList<int>{Qt::Key_PageDown} << -2;  // more than one row on
  QTest::newRow("end page up") << QList<int>{Qt::Key_End, Qt::Key_PageUp} << -3;
}

void KeyboardTest::keysMoveTheBuyerHighlight() {
  QFETCH(QList<int>, keys);
  QFETCH(int, row);
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 60, .tab = 0});
  QCOMPARE(form.buyerPage()->currentBuyerRow, 0);
  form.buyerPage()->s_StringGrid->setFocus();
  // Keys go to the grid, which has focus, as a user's keystrokes would.
  for (int key : keys) QTest::keyClick(form.buyerPage()->s_StringGrid, static_cast<Qt::Key>(key));
  const auto names = buyerNamesByName();
  if (row == -1) {
    QCOMPARE(form.buyerPage()->currentBuyerRow, 59);
  } else if (row == -2) {
    // Page Down moves more than one row from the top but does not reach the last row.
    QVERIFY(form.buyerPage()->currentBuyerRow > 1 && form.buyerPage()->currentBuyerRow < 59);
  } else if (row == -3) {
    QVERIFY(form.buyerPage()->currentBuyerRow > 0 && form.buyerPage()->currentBuyerRow < 58);
  } else {
    QCOMPARE(form.buyerPage()->currentBuyerRow, row);
  }
  // The boxes follow the highlight.
  QCOMPARE(form.buyerPage()->b_name->text().toUtf8(), names[static_cast<size_t>(form.buyerPage()->currentBuyerRow)]);
}

void KeyboardTest::selectionDialogKeys_data() {
  // Each character of the string is turned into one key press by the loop below.
  QTest::addColumn<QString>("keys");  // 'v' down, '^' up, '\n' Enter, '\x1b' Escape, else typed
  QTest::addColumn<int>("chosen");    // position chosen (by name); -1: the one preselected
  QTest::newRow("escape keeps the preselected") << QStringLiteral("vv\x1b") << -1;
  QTest::newRow("enter chooses the highlighted") << QStringLiteral("vv\n") << 7;
  QTest::newRow("enter at once") << QStringLiteral("\n") << 5;
  QTest::newRow("up then enter") << QStringLiteral("^\n") << 4;
  QTest::newRow("typing jumps") << QStringLiteral("=\n") << -2;  // '=' stands for the first letters of name 30
}

void KeyboardTest::selectionDialogKeys() {
  QFETCH(QString, keys);
  QFETCH(int, chosen);
  auto&& [folder, answers, form] = scratchForm({.buyers = 40});
  const auto refs = referencesOf<rBuyer>("order by b_name");
  const auto names = buyerNamesByName();
  TBuyerSelectForm dialog(&form);
  // Position 5 is highlighted first, so two Downs land on 7 and one Up on 4.
  dialog.preselect(refs[5]);
  dialog.show();
  QWidget* grid = dialog.s_StringGrid;
  grid->setFocus();
  int expected = chosen;
  for (QChar k : keys) {
    if (k == QLatin1Char('v')) {
      QTest::keyClick(grid, Qt::Key_Down);
    } else if (k == QLatin1Char('^')) {
      QTest::keyClick(grid, Qt::Key_Up);
    } else if (k == QLatin1Char('\n')) {
      QTest::keyClick(grid, Qt::Key_Return);
    } else if (k == QLatin1Char('\x1b')) {
      QTest::keyClick(grid, Qt::Key_Escape);
    } else {
      // The shortest prefix of name 30 that no earlier name starts with.
      const QString name = QString::fromUtf8(names[30]);
      int n = 1;
      auto clash = [&](int len) {
        for (int i = 0; i < 30; i++) {
          if (QString::fromUtf8(names[static_cast<size_t>(i)]).startsWith(name.left(len), Qt::CaseInsensitive)) {
            return true;
          }
        }
        return false;
      };
      while (n < name.size() && clash(n)) n++;
      QTest::keyClicks(grid, name.left(n));
      // Typing moves the highlight to name 30 without choosing it. Enter then chooses it.
      QCOMPARE(dialog.highlightRow, 30);
      expected = 30;
    }
  }
  // Enter and Escape both close the dialog.
  QVERIFY(!dialog.isVisible());
  // Escape leaves the preselected record as the choice; otherwise it is the row chosen.
  QVERIFY(dialog.chosenRecord == refs[static_cast<size_t>(expected == -1 ? 5 : expected)]);
  QCOMPARE(dialog.result(), keys.endsWith(QLatin1Char('\n')) ? int(QDialog::Accepted) : int(QDialog::Rejected));
}

void KeyboardTest::closingDuringABatchCancelsItThenCloses() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 2, .products = 2});
  insertContractsByButton(form, answers, 30);
  answers.messages.clear();
  // Five million contracts keep the batch running when the timed close arrives 100 ms later.
  answers.inputAnswers.push_back(QStringLiteral("5000000"));
  answers.onModal = [&](QDialog* dialog) {
    // Any other dialog, the About box included, is recorded and rejected without being shown.
    if (dialog->objectName() != QStringLiteral("ProgressForm")) return int(QDialog::Rejected);
    // The Yes answer is queued just before close, so it answers the close question the running
    // batch raises.
    QTimer::singleShot(100, &form, [&] {
      answers.confirmAnswers.push_back(true);
      form.close();  // the close box
    });
    return dialog->exec();
  };
  form.contractPage()->c_insertClick();
  QCOMPARE(answers.questions.last(),
           QStringLiteral("Contracts are being inserted.  Cancel the insertion and close the demo?"));
  // Closed as the Exit tab closes: the About box, then the window gone.
  QVERIFY(answers.modalDialogs.contains(QStringLiteral("AboutForm")));
  QVERIFY(!form.isVisible());
  // No message at all, not even the rollback notice shown on a cancel.
  QVERIFY(answers.messages.isEmpty());
  // Rolled back: the count from before the batch.
  QVERIFY(testDatabase().open("varnel", nullptr, varnel::dbWaitForever, 0));
  QCOMPARE(contractCount(), 30u);
  testDatabase().close();
}

void KeyboardTest::closingDuringABatchAnsweredNoGoesOn() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 2, .products = 2});
  answers.inputAnswers.push_back(QStringLiteral("20000"));
  answers.onModal = [&](QDialog* dialog) {
    if (dialog->objectName() != QStringLiteral("ProgressForm")) return int(QDialog::Rejected);
    // Answered No, the close is refused and the batch of 20000 runs to its end.
    QTimer::singleShot(10, &form, [&] {
      answers.confirmAnswers.push_back(false);
      form.close();
    });
    return dialog->exec();
  };
  form.contractPage()->c_insertClick();
  // The window stays open and reports the full batch as stored.
  QVERIFY(form.isVisible());
  QCOMPARE(answers.messages.last(), QStringLiteral("20000 contracts have been inserted successfully."));
  QCOMPARE(contractCount(), 20000u);
}

std::unique_ptr<QObject> makeKeyboardTest() { return std::make_unique<KeyboardTest>(); }

#include "keyboard_test.moc"
