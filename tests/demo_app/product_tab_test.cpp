// The Product tab's grid edits and buttons, driven as a user would: the
// in-place editor, the colour list over the cell, tab changes.
#include <QAbstractItemModel>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QTabWidget>
#include <QTest>

#include "app/demo_database.h"
#include "app/string_grid.h"
#include "app/product_page.h"
#include "app/varnel_form.h"
#include "demo_app_support.h"
#include "model/random_data.h"
#include "varnel/query.h"

using varnel::varnelCursor;

namespace {

// The product at a position of the table, read afresh.
rProduct productAt(uint32_t position, QByteArray* name = nullptr, QByteArray* colour = nullptr,
                   QByteArray* material = nullptr) {
  // A new cursor is opened on each call, so the record is read from the database as it stands now
  // and not from the grid. Position is zero-based, while grid row 0 holds the headers: grid row 2
  // is position 1.
  varnelCursor<rProduct> products;
  products.select();
  products.seek(position);
  if (name != nullptr) *name = products->p_name;
  if (colour != nullptr) *colour = products->p_color;
  if (material != nullptr) *material = products->p_material;
  // The record is returned by value. Each out-parameter is filled only when it is non-null.
  return *products;
}

// Column and row are grid coordinates, with row 0 the header row. The result is null when the
// cell's editor is not a QLineEdit, because qobject_cast yields null for any other type.
QLineEdit* openEditor(TVarnelForm& form, int col, int row) {
  form.productPage()->p_StringGrid->editCell(col, row);
  return qobject_cast<QLineEdit*>(form.productPage()->p_StringGrid->cellEditor());
}

// Types any text, one key event per character (keyClicks takes Latin-1
// only).
void typeText(QWidget* widget, const QString& text) {
  // Each character goes out as its own press and release pair, with Key_unknown and the character
  // as the event text. The line edit inserts that text, so non-Latin-1 letters such as é or €
  // reach the editor.
  for (QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(widget, &release);
  }
}

void typeAndClose(QLineEdit* editor, const QString& text) {
  // Selecting all first makes the typed text replace the cell's old contents instead of being
  // inserted at the cursor.
  editor->selectAll();
  typeText(editor, text);
  // Return is what asks the editor to commit. Without it the text would stay in the editor.
  QTest::keyClick(editor, Qt::Key_Return);
  // The view commits and closes the editor from its event queue.
  QCoreApplication::processEvents();
}

}  // namespace

// QTest runs each private slot as a test. initTestCase runs once before all the others, and each
// _data slot supplies the rows for the test of the same name.
class ProductTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The C locale keeps numbers ungrouped. numbersInTheGeneralFormat switches to US English for its
  // own checks and sets C back at its end.
  void initTestCase() { QLocale::setDefault(QLocale::c()); }
  void insertingHundredProducts();
  void nameTypedInTheCellIsWritten();
  void colourChosenFromTheList();
  void colourNotInTheListLeavesTheSelection();
  void weightAndBadPrice();
  void lastRowEditorOpensBlank();
  void leavingTheTabCommitsTheEdit();
  void deleteAllAnsweredNoAndYes();
  void escapeCancelsTheEdit();
  void weightsTheFieldCannotHoldChangeNothing_data();
  void weightsTheFieldCannotHoldChangeNothing();
  void numbersInTheGeneralFormat();
  void longTextsStopAtTheBufferOnACharacterBoundary();
};

void ProductTabTest::insertingHundredProducts() {
  // The temporary returned by scratchForm has its lifetime extended by auto&&, so folder, answers
  // and form live until the end of the test.
  auto&& [folder, answers, form] = scratchForm();
  // Tab index 1 is the Product tab, as the status text it then shows confirms.
  form.pageControl()->setCurrentIndex(1);
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 0"));
  insertProducts(form, answers, 100);
  QCOMPARE(answers.inputs, QStringList{QStringLiteral("Insert Product")});
  QCOMPARE(answers.messages, QStringList{QStringLiteral("100 products have been inserted successfully.")});
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 100"));
  // 101 rows are 100 records plus the header row.
  QCOMPARE(form.productPage()->p_StringGrid->rowCount(), 101);
  QCOMPARE(guideLines(form)[0], QStringLiteral("Great, you have inserted 100 product records successfully."));
  const char* const headers[] = {"Name", "Materials", "Color", "Weight", "Price"};
  for (int c = 0; c < 5; c++) QCOMPARE(cell(form.productPage()->p_StringGrid, c, 0), QString::fromLatin1(headers[c]));
  QByteArray name;
  // Position 99 is the last of the 100 records and sits in grid row 100.
  const rProduct last = productAt(99, &name);
  QCOMPARE(cell(form.productPage()->p_StringGrid, 0, 100), QString::fromUtf8(name));
  QCOMPARE(cell(form.productPage()->p_StringGrid, 4, 100), QString::number(last.p_price));
  // The cell is compared with the weight cut to an int. This holds only while the inserted weights
  // are whole, since numbersInTheGeneralFormat shows 0.25 keeping its decimals.
  QCOMPARE(cell(form.productPage()->p_StringGrid, 3, 100), QString::number(static_cast<int>(last.p_weight)));
  // Zero or a cancel inserts nothing and says nothing.
  answers.inputAnswers.push_back(QStringLiteral("0"));
  // The "0" answer is taken by this click and the nullopt (a cancel) by the next one. The input
  // queue is consumed in order.
  form.productPage()->p_insertClick();
  answers.inputAnswers.push_back(std::nullopt);
  form.productPage()->p_insertClick();
  // The count is still one: only the success message from the first insert.
  QCOMPARE(answers.messages.size(), 1);
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 100"));
}

void ProductTabTest::nameTypedInTheCellIsWritten() {
  // The designated initializers name only the options that differ from their defaults.
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 5, .tab = 1});
  QLineEdit* editor = openEditor(form, 0, 2);
  QVERIFY(editor != nullptr);
  QByteArray before;
  productAt(1, &before);
  // The editor opens holding the stored name of position 1.
  QCOMPARE(editor->text(), QString::fromUtf8(before));
  typeAndClose(editor, QStringLiteral("Plain Serge Cape"));
  QByteArray after;
  productAt(1, &after);
  QCOMPARE(after, QByteArray("Plain Serge Cape"));
  QCOMPARE(cell(form.productPage()->p_StringGrid, 0, 2), QStringLiteral("Plain Serge Cape"));
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 5"));
  // editRow is expected to be 0 again once the edit has been written.
  QCOMPARE(form.productPage()->editRow, 0);
}

void ProductTabTest::colourChosenFromTheList() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 3, .tab = 1});
  // The list has 11 items and Teal is not among them, which colourNotInTheListLeavesTheSelection
  // relies on.
  QCOMPARE(form.productPage()->p_color->count(), 11);
  QCOMPARE(form.productPage()->p_color->findText(QStringLiteral("Teal")), -1);
  // Column 2 is Color. Instead of a line edit, the combo is laid exactly over the cell and the
  // grid is disabled while it is open.
  form.productPage()->p_StringGrid->editCell(2, 3);
  QVERIFY(form.productPage()->p_color->isVisible());
  QVERIFY(!form.productPage()->p_StringGrid->isEnabled());
  QCOMPARE(form.productPage()->p_color->geometry(), form.productPage()->p_StringGrid->cellRect(2, 3));
  // The change slot is called directly with Navy's index rather than by simulating a mouse pick.
  form.productPage()->p_colorChange(form.productPage()->p_color->findText(QStringLiteral("Navy")));
  QVERIFY(!form.productPage()->p_color->isVisible());
  QVERIFY(form.productPage()->p_StringGrid->isEnabled());
  QByteArray colour;
  productAt(2, nullptr, &colour);
  // Grid row 3 is position 2.
  QCOMPARE(colour, QByteArray("Navy"));
  QCOMPARE(cell(form.productPage()->p_StringGrid, 2, 3), QStringLiteral("Navy"));
  // Escape on the list gives the grid back and writes nothing.
  form.productPage()->p_StringGrid->editCell(2, 1);
  QVERIFY(form.productPage()->p_color->isVisible());
  QByteArray first;
  productAt(0, nullptr, &first);
  QTest::keyClick(form.productPage()->p_color, Qt::Key_Escape);
  QVERIFY(!form.productPage()->p_color->isVisible());
  QVERIFY(form.productPage()->p_StringGrid->isEnabled());
  QCOMPARE(form.productPage()->editRow, 0);
  // Moving the current cell after the Escape checks that no write is made late, on leaving the
  // cell.
  form.productPage()->p_StringGrid->setCurrentIndex(form.productPage()->p_StringGrid->model()->index(0, 0));
  QByteArray still;
  productAt(0, nullptr, &still);
  QCOMPARE(still, first);
}

void ProductTabTest::colourNotInTheListLeavesTheSelection() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 3});
  {
    // The cursor is opened for update. select stands on the first product and next moves to the
    // second, and commit makes both writes visible to the form's own reads.
    varnelCursor<rProduct> products(varnel::dbCursorForUpdate);
    products.select();
    products->p_color = "Teal";
    products.update();
    products.next();
    products->p_color = "Lime";
    products.update();
    testDatabase().commit();
  }
  // The Product tab is opened only after the colours have been written.
  form.pageControl()->setCurrentIndex(1);
  // Lime belongs to position 1, which is grid row 2.
  form.productPage()->p_StringGrid->editCell(2, 2);  // Lime: selected
  QCOMPARE(form.productPage()->p_color->currentText(), QStringLiteral("Lime"));
  // Committing the Lime pick closes the list before the next cell is edited.
  form.productPage()->p_colorChange(form.productPage()->p_color->currentIndex());
  // Teal matches none of the 11 items, so the combo keeps the current item it already had.
  form.productPage()->p_StringGrid->editCell(2, 1);  // Teal: no item matches, the selection stays
  QVERIFY(form.productPage()->p_color->isVisible());
  QCOMPARE(form.productPage()->p_color->currentText(), QStringLiteral("Lime"));
}

void ProductTabTest::weightAndBadPrice() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 3, .tab = 1});
  // Column 3 is Weight and row 1 is position 0. 2.5 is exact in a float, so the exact comparison
  // below holds.
  typeAndClose(openEditor(form, 3, 1), QStringLiteral("2.5"));
  QCOMPARE(productAt(0).p_weight, 2.5f);
  QCOMPARE(cell(form.productPage()->p_StringGrid, 3, 1), QStringLiteral("2.5"));

  const int32_t price = productAt(0).p_price;
  answers.messages.clear();
  // "12x" fails the integer parse. The message is shown, the stored price is kept and the cell
  // goes back to showing it.
  typeAndClose(openEditor(form, 4, 1), QStringLiteral("12x"));
  QCOMPARE(answers.messages, QStringList{QStringLiteral("'12x' is not a valid integer value")});
  QCOMPARE(productAt(0).p_price, price);
  QCOMPARE(cell(form.productPage()->p_StringGrid, 4, 1), QString::number(price));
  // The failed edit is dropped: moving on writes nothing.
  form.productPage()->p_StringGrid->setCurrentIndex(form.productPage()->p_StringGrid->model()->index(1, 1));
  QCOMPARE(productAt(0).p_price, price);
  typeAndClose(openEditor(form, 4, 1), QStringLiteral("150"));
  QCOMPARE(productAt(0).p_price, 150);
}

void ProductTabTest::lastRowEditorOpensBlank() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 4, .tab = 1});
  // With four products, grid row 4 is the last data row (position 3). Its material editor opens
  // empty but still writes to that record.
  QLineEdit* editor = openEditor(form, 1, 4);
  QVERIFY(editor->text().isEmpty());
  typeAndClose(editor, QStringLiteral("Khaki"));
  QByteArray material;
  productAt(3, nullptr, nullptr, &material);
  QCOMPARE(material, QByteArray("Khaki"));
}

void ProductTabTest::leavingTheTabCommitsTheEdit() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .buyers = 1, .products = 2, .tab = 1});
  QLineEdit* editor = openEditor(form, 1, 1);
  editor->selectAll();
  // keyClicks is enough here because the text is plain Latin-1. No Return is pressed, so only the
  // tab change can commit.
  QTest::keyClicks(editor, QStringLiteral("Whipcord2"));
  form.pageControl()->setCurrentIndex(0);
  QByteArray material;
  productAt(0, nullptr, nullptr, &material);
  QCOMPARE(material, QByteArray("Whipcord2"));
  // Tab 0 is the Buyer tab, whose status now shows.
  QCOMPARE(form.statusText(), QStringLiteral("Total Buyer records: 1"));
}

void ProductTabTest::deleteAllAnsweredNoAndYes() {
  // The window is not shown, since only button slots are called.
  auto&& [folder, answers, form] = scratchForm({.products = 6, .tab = 1});
  answers.messages.clear();
  // The confirm answers are used in order: this false answer leaves all 6 records in place.
  answers.confirmAnswers.push_back(false);
  form.productPage()->p_deleteClick();
  QCOMPARE(answers.questions.last(), QStringLiteral("Deleting all products will also delete all contracts.  Delete "
                                                    "all products and all contracts?"));
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 6"));
  answers.confirmAnswers.push_back(true);
  form.productPage()->p_deleteClick();
  QCOMPARE(answers.messages, QStringList{QStringLiteral("All products and contracts have been deleted successfully.")});
  QCOMPARE(form.statusText(), QStringLiteral("Total Product records: 0"));
  // Only the header row is left.
  QCOMPARE(form.productPage()->p_StringGrid->rowCount(), 1);
  // With no product nothing is asked.
  const int asked = answers.questions.size();
  // With no products, the click asks no question, so the question count does not grow.
  form.productPage()->p_deleteClick();
  QCOMPARE(answers.questions.size(), asked);
}

void ProductTabTest::escapeCancelsTheEdit() {
  // The form is built by hand instead of with scratchForm, so it can be destroyed in the inner
  // scope and a second form opened on the same database.
  scratchFolder folder;
  scriptedPrompter answers;
  QByteArray before;
  {
    TVarnelForm form(testDatabase());
    form.show();
    insertProducts(form, answers, 3);
    form.pageControl()->setCurrentIndex(1);
    productAt(0, &before);
    QLineEdit* editor = openEditor(form, 0, 1);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Typed then dropped"));
    QTest::keyClick(editor, Qt::Key_Escape);
    // The view closes the editor from its event queue, so events are processed before the editor
    // is checked.
    QCoreApplication::processEvents();
    QVERIFY(form.productPage()->p_StringGrid->cellEditor() == nullptr);
    // A click on another cell and leaving the tab write nothing.
    form.productPage()->p_StringGrid->setCurrentIndex(form.productPage()->p_StringGrid->model()->index(2, 1));
    form.pageControl()->setCurrentIndex(0);
    QByteArray now;
    productAt(0, &now);
    QCOMPARE(now, before);
    QCOMPARE(cell(form.productPage()->p_StringGrid, 0, 1), QString::fromUtf8(before));
  }
  // Nor does a restart.
  TVarnelForm again(testDatabase());
  QByteArray now;
  productAt(0, &now);
  QCOMPARE(now, before);
}

void ProductTabTest::weightsTheFieldCannotHoldChangeNothing_data() {
  // Each row is text the float field rejects. 1e40 and -1e39 lie beyond the float range of about
  // ±3.4e38, and "2.5kg" carries a trailing unit.
  QTest::addColumn<QString>("typed");
  QTest::newRow("nan") << QStringLiteral("nan");
  QTest::newRow("inf") << QStringLiteral("inf");
  QTest::newRow("-inf") << QStringLiteral("-inf");
  QTest::newRow("beyond float") << QStringLiteral("1e40");
  QTest::newRow("below float") << QStringLiteral("-1e39");
  QTest::newRow("no number") << QStringLiteral("2.5kg");
}

void ProductTabTest::weightsTheFieldCannotHoldChangeNothing() {
  QFETCH(QString, typed);
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 2, .tab = 1});
  const float weight = productAt(0).p_weight;
  answers.messages.clear();
  typeAndClose(openEditor(form, 3, 1), typed);
  // The message quotes the text exactly as typed.
  QCOMPARE(answers.messages, QStringList{QStringLiteral("'%1' is not a valid floating point value").arg(typed)});
  QCOMPARE(productAt(0).p_weight, weight);
  // The field's index still finds every product.
  varnelCursor<rProduct> byWeight;
  varnel::dbQuery q("order by p_weight");
  // Ordering by p_weight must still return both products; select returns the number of records
  // found.
  QCOMPARE(byWeight.select(q), 2u);
}

void ProductTabTest::numbersInTheGeneralFormat() {
  // US English would show 1234567 as 1,234,567, yet every case below must show no separator.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));  // a locale that groups thousands
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 1, .tab = 1});
  const struct {
    const char* typed;
    const char* shown;
  } cases[] = {{"2500", "2500"}, {"5.0", "5"}, {"1234567", "1234567"}, {"0.25", "0.25"}};
  for (const auto& c : cases) {
    typeAndClose(openEditor(form, 3, 1), QString::fromLatin1(c.typed));
    QCOMPARE(cell(form.productPage()->p_StringGrid, 3, 1), QString::fromLatin1(c.shown));
  }
  typeAndClose(openEditor(form, 4, 1), QStringLiteral("1000000"));
  QCOMPARE(cell(form.productPage()->p_StringGrid, 4, 1), QStringLiteral("1000000"));
  QLocale::setDefault(QLocale::c());
}

void ProductTabTest::longTextsStopAtTheBufferOnACharacterBoundary() {
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 1, .tab = 1});
  const struct {
    QString letter;
    int fits;  // characters of it in 83 bytes
  } cases[] = {{QStringLiteral("a"), 83}, {QString::fromUtf8("\xc3\xa9"), 41}, {QString::fromUtf8("\xe2\x82\xac"), 27}};
  for (const auto& c : cases) {
    QLineEdit* editor = openEditor(form, 0, 1);
    editor->selectAll();
    typeText(editor, c.letter.repeated(100));
    // The editor refuses the extra characters itself, before anything is written.
    QCOMPARE(editor->text(), c.letter.repeated(c.fits));  // the box stops the user
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    QByteArray name;
    productAt(0, &name);
    QCOMPARE(QString::fromUtf8(name), c.letter.repeated(c.fits));
  }
  // Twenty accented letters are kept whole.
  typeAndClose(openEditor(form, 1, 1), QString::fromUtf8("\xc3\xa9").repeated(20));
  QByteArray material;
  productAt(0, nullptr, nullptr, &material);
  QCOMPARE(QString::fromUtf8(material), QString::fromUtf8("\xc3\xa9").repeated(20));
}

// This factory is what the test-class map used by main calls to build the class.
std::unique_ptr<QObject> makeProductTabTest() { return std::make_unique<ProductTabTest>(); }

#include "product_tab_test.moc"
