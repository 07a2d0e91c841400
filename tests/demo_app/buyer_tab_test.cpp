// The Buyer tab driven through its handlers: what the grid, the boxes, the
// status bar, the guide and the messages show.
#include <QAbstractItemModel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <vector>

#include "app/demo_database.h"
#include "app/string_grid.h"
#include "app/buyer_page.h"
#include "app/varnel_form.h"
#include "demo_app_support.h"
#include "model/random_data.h"
#include "varnel/query.h"

using varnel::varnelCursor;

namespace {

// Grid row 0 is the header while model rows start at the first buyer, hence row - 1; setTopRow
// first scrolls the row into view so its rectangle lies in the viewport.
void clickRow(TStringGrid* grid, int row, Qt::MouseButton button = Qt::LeftButton) {
  grid->setTopRow(row);
  const QRect r = grid->visualRect(grid->model()->index(row - 1, 0));
  QTest::mouseClick(grid->viewport(), button, {}, r.center());
}

// Names of all buyers in name order, read afresh.
std::vector<QString> buyerNames() {
  // Read from the database rather than the grid, so the tests can compare what the grid shows with
  // what is stored.
  return readEach<rBuyer>([](varnelCursor<rBuyer>& buyers) { return QString::fromUtf8(buyers->b_name); },
                          "order by b_name");
}

}  // namespace

// Each private slot is one QtTest case; a slot ending in _data supplies the rows for the case of
// the same name.
class BuyerTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void insertingHundredBuyers();
  void insertDialogRefusals_data();
  void insertDialogRefusals();
  void updatedNameMovesTheHighlight();
  void passwordIsMaskedAndStoredHashed();
  void deleteRefusedWhileContractsReferToTheBuyer();
  void deletingTheLastAndTheOnlyBuyer();
  void deleteAllAnsweredNoAndYes();
  void headerAndRightClicksChangeNothing();
};

void BuyerTabTest::insertingHundredBuyers() {
  auto&& [folder, answers, form] = scratchForm();
  // Answers the single "Insert Buyer" input dialog with 100.
  insertBuyers(form, answers, 100);
  QCOMPARE(answers.inputs, QStringList{QStringLiteral("Insert Buyer")});
  QCOMPARE(answers.messages, QStringList{QStringLiteral("100 Buyers have been inserted successfully.")});
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 100"));
  // 101 rows: the header plus 100 buyers.
  QCOMPARE(form.buyerPage()->s_StringGrid->rowCount(), 101);
  // currentBuyerRow counts buyers from 0, so 0 is grid row 1, the first name in order.
  QCOMPARE(form.buyerPage()->currentBuyerRow, 0);
  const std::vector<QString> names = buyerNames();
  QCOMPARE(names.size(), size_t{100});
  QCOMPARE(cell(form.buyerPage()->s_StringGrid, 0, 0), QStringLiteral("Name"));
  for (int r : {1, 2, 50, 100}) QCOMPARE(cell(form.buyerPage()->s_StringGrid, 0, r), names[r - 1]);
  // Column 3 of row 7 shows the same 100000 as the first buyer's money box.
  QCOMPARE(cell(form.buyerPage()->s_StringGrid, 3, 7), QStringLiteral("100000"));
  QCOMPARE(form.buyerPage()->b_name->text(), names[0]);
  QVERIFY(form.buyerPage()->b_name->isEnabled());
  QCOMPARE(form.buyerPage()->b_money->text(), QStringLiteral("100000"));
  const QStringList guide = guideLines(form);
  QCOMPARE(guide.size(), 3);
  QCOMPARE(guide[0], QStringLiteral("Great! 100 Buyer records have been inserted in the database successfully."));
  // The arrow cursor shows that the busy cursor was restored after the insert.
  QCOMPARE(form.cursor().shape(), Qt::ArrowCursor);
}

// Four rows: a cancelled dialog shows no message, "12x" gets the conversion message, and zero or a
// negative count gets "Invalid number.".
void BuyerTabTest::insertDialogRefusals_data() {
  QTest::addColumn<bool>("cancel");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("message");
  QTest::newRow("cancelled") << true << QString() << QString();
  QTest::newRow("not a number") << false << QStringLiteral("12x") << QStringLiteral("'12x' is not a valid integer value");
  QTest::newRow("zero") << false << QStringLiteral("0") << QStringLiteral("Invalid number.");
  QTest::newRow("negative") << false << QStringLiteral("-5") << QStringLiteral("Invalid number.");
}

void BuyerTabTest::insertDialogRefusals() {
  QFETCH(bool, cancel);
  QFETCH(QString, text);
  QFETCH(QString, message);
  auto&& [folder, answers, form] = scratchForm();
  if (cancel) {
    // A queued nullopt stands for a cancelled dialog.
    answers.inputAnswers.push_back(std::nullopt);
  } else {
    answers.inputAnswers.push_back(text);
  }
  form.buyerPage()->s_insertClick();
  // An empty expected message means that no message box was shown at all.
  QCOMPARE(answers.messages, message.isEmpty() ? QStringList() : QStringList{message});
  // Every refusal leaves the table empty and the guide still at its insert instructions.
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 0"));
  QCOMPARE(guideLines(form).size(), 3);
  QVERIFY(guideLines(form)[0].startsWith(QStringLiteral("A new dialog will show up.")));
  varnelCursor<rBuyer> buyers;
  QCOMPARE(buyers.select(), 0u);
}

void BuyerTabTest::updatedNameMovesTheHighlight() {
  // shown = true is used by the tests that click the grid with the mouse.
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 100});
  std::vector<QString> names = buyerNames();
  // The first buyer gets a name that sorts right after the 60th.
  const QString renamed = names[59] + QStringLiteral("_x");
  clickRow(form.buyerPage()->s_StringGrid, 1);
  QCOMPARE(form.buyerPage()->currentBuyerRow, 0);
  form.buyerPage()->b_name->setText(renamed);
  form.buyerPage()->s_updateClick();
  QCOMPARE(answers.messages.last(), QStringLiteral("Update successfully"));
  names = buyerNames();
  const int at = static_cast<int>(std::find(names.begin(), names.end(), renamed) - names.begin());
  QCOMPARE(at, 59);
  // Index 59 is grid row 60 (header + 1), which is both the cell checked and the new top row.
  QCOMPARE(form.buyerPage()->currentBuyerRow, 59);
  QCOMPARE(cell(form.buyerPage()->s_StringGrid, 0, 60), renamed);
  QCOMPARE(form.buyerPage()->s_StringGrid->topRow(), 60);  // the updated buyer heads the list
  QCOMPARE(form.buyerPage()->b_name->text(), renamed);
}

void BuyerTabTest::passwordIsMaskedAndStoredHashed() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 3});
  const QString mask = QStringLiteral("********");
  QCOMPARE(cell(form.buyerPage()->s_StringGrid, 1, 1), mask);
  QCOMPARE(form.buyerPage()->b_password->text(), mask);
  QCOMPARE(form.buyerPage()->b_password->echoMode(), QLineEdit::Password);
  // Reads the first buyer in name order, the one the form highlights after loading.
  auto storedHash = [&] {
    varnelCursor<rBuyer> buyers;
    varnel::dbQuery order("order by b_name");
    buyers.select(order);
    return QByteArray(buyers->b_passwd);
  };
  const QByteArray before = storedHash();
  // "$6$" marks a SHA-512 crypt hash.
  QVERIFY(before.startsWith("$6$"));
  // The mask left in the box, or an empty box, keeps the stored hash.
  form.buyerPage()->s_updateClick();
  QCOMPARE(storedHash(), before);
  form.buyerPage()->b_password->clear();
  form.buyerPage()->s_updateClick();
  QCOMPARE(storedHash(), before);
  // A typed password is hashed before it is stored.
  form.buyerPage()->b_password->setText(QStringLiteral("Bonn"));
  form.buyerPage()->s_updateClick();
  const QByteArray after = storedHash();
  QVERIFY(after != before);
  QVERIFY(after.startsWith("$6$"));
  // The new hash verifies against the typed text, and the box goes back to the mask.
  QVERIFY(passwordMatches("Bonn", after.constData()));
  QCOMPARE(form.buyerPage()->b_password->text(), mask);
}

void BuyerTabTest::deleteRefusedWhileContractsReferToTheBuyer() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 1, .products = 2});
  {
    varnelCursor<rBuyer> buyers;
    varnelCursor<rProduct> products;
    buyers.select();
    products.select();
    int32_t next = 1;
    // With only one buyer, all three contracts refer to it.
    for (int i = 0; i < 3; i++) varnel::insert(makeRandomContract(buyers, products, next));
    testDatabase().commit();
  }
  // The tab is switched away and back, so the page is re-entered with the contracts in place.
  form.pageControl()->setCurrentIndex(1);
  form.pageControl()->setCurrentIndex(0);
  // Setup messages are cleared, so only the delete's message is compared.
  answers.messages.clear();
  form.buyerPage()->s_deleteClick();
  QCOMPARE(answers.messages,
           QStringList{QStringLiteral("3 contracts have referenced to this recored.  Delete aborted.")});
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 1"));
  QCOMPARE(form.buyerPage()->currentBuyerRow, 0);
  QVERIFY(form.buyerPage()->b_name->isEnabled());
  varnelCursor<rContract> contracts;
  // The refused delete kept all three contracts.
  QCOMPARE(contracts.select(), 3u);
}

void BuyerTabTest::deletingTheLastAndTheOnlyBuyer() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 3});
  const std::vector<QString> names = buyerNames();
  clickRow(form.buyerPage()->s_StringGrid, 3);
  QCOMPARE(form.buyerPage()->currentBuyerRow, 2);
  QCOMPARE(form.buyerPage()->b_name->text(), names[2]);
  form.buyerPage()->s_deleteClick();
  // Deleting the last buyer (index 2) moves the highlight to the new last one, index 1; the grid
  // has the header plus 2 rows.
  QCOMPARE(form.buyerPage()->currentBuyerRow, 1);  // the new last buyer
  QCOMPARE(form.buyerPage()->b_name->text(), names[1]);
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 2"));
  QCOMPARE(form.buyerPage()->s_StringGrid->rowCount(), 3);
  form.buyerPage()->s_deleteClick();
  form.buyerPage()->s_deleteClick();
  // Two more deletes empty the table: there is no highlight (-1), and the boxes are disabled with
  // email and money cleared.
  QCOMPARE(form.buyerPage()->currentBuyerRow, -1);
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 0"));
  QVERIFY(!form.buyerPage()->b_name->isEnabled());
  QVERIFY(!form.buyerPage()->b_password->isEnabled());
  QVERIFY(!form.buyerPage()->b_email->isEnabled());
  QVERIFY(form.buyerPage()->b_email->text().isEmpty());
  QVERIFY(form.buyerPage()->b_money->text().isEmpty());
  // Update and Delete are inactive now.
  const int messages = answers.messages.size();
  form.buyerPage()->s_updateClick();
  form.buyerPage()->s_deleteClick();
  QCOMPARE(answers.messages.size(), messages);
}

void BuyerTabTest::deleteAllAnsweredNoAndYes() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 5, .products = 1});
  {
    varnelCursor<rBuyer> buyers;
    varnelCursor<rProduct> products;
    buyers.select();
    products.select();
    int32_t next = 1;
    varnel::insert(makeRandomContract(buyers, products, next));
    testDatabase().commit();
  }
  form.pageControl()->setCurrentIndex(1);
  form.pageControl()->setCurrentIndex(0);
  // Grid row 3 is buyer index 2.
  clickRow(form.buyerPage()->s_StringGrid, 3);
  answers.messages.clear();

  // A No answer must only record the question; nothing is deleted.
  answers.confirmAnswers.push_back(false);
  form.buyerPage()->s_deleteAllClick();
  QCOMPARE(answers.questions.last(),
           QStringLiteral("Deleting all Buyers will also delete all contracts.  Delete all Buyers and all contracts?"));
  QVERIFY(answers.messages.isEmpty());
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 5"));
  QCOMPARE(form.buyerPage()->currentBuyerRow, 2);  // the highlight keeps its row index
  // The list is in table order now.
  {
    varnelCursor<rBuyer> buyers;
    buyers.select();
    // next() advances the unordered cursor in step with the grid row r.
    for (int r = 1; r <= 5; r++, buyers.next()) QCOMPARE(cell(form.buyerPage()->s_StringGrid, 0, r), QString::fromUtf8(buyers->b_name));
  }
  // The name box's text before Yes, expected to stay after the boxes are disabled.
  const QString lastName = form.buyerPage()->b_name->text();

  answers.confirmAnswers.push_back(true);
  // Yes removes the buyers and the one contract, leaving only the header row.
  form.buyerPage()->s_deleteAllClick();
  QCOMPARE(answers.messages, QStringList{QStringLiteral("All Buyers and contracts have been deleted successfully.")});
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 0"));
  QCOMPARE(form.buyerPage()->currentBuyerRow, -1);
  QCOMPARE(form.buyerPage()->s_StringGrid->rowCount(), 1);
  QCOMPARE(form.buyerPage()->b_name->text(), lastName);  // kept, disabled
  QVERIFY(!form.buyerPage()->b_name->isEnabled());
  varnelCursor<rContract> contracts;
  QCOMPARE(contracts.select(), 0u);
  form.buyerPage()->s_updateClick();
  form.buyerPage()->s_deleteClick();
  // Only the success message remains; Update and Delete added nothing.
  QCOMPARE(answers.messages.size(), 1);
}

void BuyerTabTest::headerAndRightClicksChangeNothing() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 4});
  // A right click on row 2 leaves the highlight on index 0.
  clickRow(form.buyerPage()->s_StringGrid, 2, Qt::RightButton);
  QCOMPARE(form.buyerPage()->currentBuyerRow, 0);
  // A left press at y = -5, sent straight to the handler, lies above the first data row and is
  // ignored.
  form.buyerPage()->s_StringGridMouseDown(Qt::LeftButton, QPoint(10, -5));
  QCOMPARE(form.buyerPage()->currentBuyerRow, 0);
  clickRow(form.buyerPage()->s_StringGrid, 2);
  QCOMPARE(form.buyerPage()->currentBuyerRow, 1);
}

// Gives the runner a fresh instance of this test object.
std::unique_ptr<QObject> makeBuyerTabTest() { return std::make_unique<BuyerTabTest>(); }

#include "buyer_tab_test.moc"
