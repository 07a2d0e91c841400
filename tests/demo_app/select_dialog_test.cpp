// The buyer and product selection dialogs: preselection, single and double
// click, closing without a choice; how every grid draws a cell's text.
#include <QAbstractItemModel>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <vector>

#include "app/buyer_select_form.h"
#include "app/cell_painting.h"
#include "app/demo_fonts.h"
#include "app/product_select_form.h"
#include "app/string_grid.h"
#include "app/varnel_form.h"
#include "demo_app_support.h"
#include "varnel/query.h"

using varnel::varnelCursor;

namespace {

// Scrolls the grid so `row` is the top row, then returns the centre of column 0 at model row row -
// 1. Grid row 0 is the header, so grid row 5 is model row 4, which is refs[4].
QPoint rowPoint(TStringGrid* grid, int row) {
  grid->setTopRow(row);
  return grid->visualRect(grid->model()->index(row - 1, 0)).center();
}

}  // namespace

class SelectDialogTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void buyerPreselectedFortiethIsSecondVisibleRow();
  void preselectingFirstOrMissing();
  void clicksHighlightAndDoubleClickChooses();
  void productDialogListsTableOrder();
  void cellTextKeepsItsUnderscores();
};

// With 100 buyers in name order, refs[39] sits on grid row 40. The top row becomes 39, so one row
// above it is visible and the preselected row comes second.
void SelectDialogTest::buyerPreselectedFortiethIsSecondVisibleRow() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 100});
  const auto refs = referencesOf<rBuyer>("order by b_name");
  TBuyerSelectForm dialog(&form);
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Select Buyer"));
  QCOMPARE(dialog.size(), QSize(544, 168));
  QCOMPARE(dialog.statusPanel->text(), QStringLiteral("To select a Buyer, double click a row in the list."));
  dialog.preselect(refs[39]);
  dialog.show();
  QCOMPARE(dialog.highlightRow, 39);
  QCOMPARE(dialog.s_StringGrid->topRow(), 40 - 1);  // the row above, then the preselected one
  // Closed without a double click: the preselected buyer.
  dialog.reject();
  // reject() leaves the preselected buyer as the choice instead of clearing it.
  QVERIFY(dialog.chosenRecord == refs[39]);
}

void SelectDialogTest::preselectingFirstOrMissing() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 30});
  const auto refs = referencesOf<rBuyer>("order by b_name");
  {
    TBuyerSelectForm dialog(&form);
    dialog.show();
    // Here preselect comes after show, while the first test calls it before. Both orders must
    // leave the first buyer highlighted on row 0 with top row 1, the first row under the header.
    dialog.preselect(refs[0]);
    QCOMPARE(dialog.highlightRow, 0);
    QCOMPARE(dialog.s_StringGrid->topRow(), 1);
  }
  {
    TBuyerSelectForm dialog(&form);
    // A null reference highlights row 0 and leaves no choice.
    dialog.preselect(dbReference<rBuyer>());
    QCOMPARE(dialog.highlightRow, 0);
    QVERIFY(dialog.chosenRecord.isNull());
  }
  {
    TBuyerSelectForm dialog(&form);
    dbReference<rBuyer> stale(7);  // no buyer has this id
    // A reference that matches no listed buyer still highlights row 0, but it is kept as the
    // choice.
    dialog.preselect(stale);
    QCOMPARE(dialog.highlightRow, 0);
    QVERIFY(dialog.chosenRecord == stale);
  }
  {
    TBuyerSelectForm dialog(&form);
    // Rejected with nothing preselected, the dialog has no choice.
    dialog.reject();
    QVERIFY(dialog.chosenRecord.isNull());
  }
}

void SelectDialogTest::clicksHighlightAndDoubleClickChooses() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 20});
  const auto refs = referencesOf<rBuyer>("order by b_name");
  TBuyerSelectForm dialog(&form);
  dialog.show();
  TStringGrid* grid = dialog.s_StringGrid;
  // Column 0 of row 0 holds the header text.
  QCOMPARE(cell(grid, 0, 0), QStringLiteral("Name"));
  // A single click on grid row 5 only moves the highlight to model row 4. Nothing is chosen and
  // the dialog stays open.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, rowPoint(grid, 5));
  QCOMPARE(dialog.highlightRow, 4);
  QVERIFY(dialog.chosenRecord.isNull());
  QVERIFY(dialog.isVisible());
  // A double click on the header does nothing.
  QTest::mouseDClick(grid->horizontalHeader()->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
  QVERIFY(dialog.isVisible());
  QVERIFY(dialog.chosenRecord.isNull());
  // A double click chooses the row under the mouse, not the highlighted one.
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, rowPoint(grid, 8));
  QVERIFY(dialog.chosenRecord == refs[7]);
  QVERIFY(!dialog.isVisible());
}

void SelectDialogTest::productDialogListsTableOrder() {
  auto&& [folder, answers, form] = scratchForm({.products = 25});
  const auto refs = referencesOf<rProduct>();
  TProductSelectForm dialog(&form);
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Product List"));
  QCOMPARE(dialog.size(), QSize(514, 230));
  QCOMPARE(dialog.statusPanel->text(), QStringLiteral("Double the product to select."));
  // 25 product rows plus the header row.
  QCOMPARE(dialog.p_StringGrid->rowCount(), 26);
  varnelCursor<rProduct> products;
  products.select();
  // The cursor moves forward in the loop's increment, so grid row r is compared with the r-th
  // product in table order.
  for (int r = 1; r <= 25; r++, products.next()) QCOMPARE(cell(dialog.p_StringGrid, 0, r), QString::fromUtf8(products->p_name));
  dialog.show();
  // refs[12] is on grid row 13, so a top row of 12 shows one row above it.
  dialog.preselect(refs[12]);
  QCOMPARE(dialog.highlightRow, 12);
  QCOMPARE(dialog.p_StringGrid->topRow(), 12);
  // Grid row 3 is model row 2, so the double click chooses refs[2].
  QTest::mouseDClick(dialog.p_StringGrid->viewport(), Qt::LeftButton, {}, rowPoint(dialog.p_StringGrid, 3));
  QVERIFY(dialog.chosenRecord == refs[2]);
}

// Buyer names are joined by underscores; they sit below the baseline and
// must survive the cell's clip (a grid row is 14 pixels, one of them the grid
// line).
void SelectDialogTest::cellTextKeepsItsUnderscores() {
  TStringGrid grid(QStringLiteral("grid"), 1, nullptr);
  // The cell is 13 pixels tall: a 14-pixel row minus its grid line.
  const QRect cell(0, 0, 120, 13);
  QImage image(cell.size(), QImage::Format_RGB32);
  QPainter painter(&image);
  paintGridCell(&painter, &grid, formFont(), cell, QStringLiteral("______"), cellLook::plain, false);
  painter.end();
  // The background colour is taken from the top-left corner. Any pixel of another colour counts as
  // ink, and more than 10 such pixels means the underscores were drawn.
  const QRgb background = image.pixel(0, 0);
  int inked = 0;
  for (int y = 0; y < image.height(); y++) {
    for (int x = 0; x < image.width(); x++) inked += image.pixel(x, y) != background ? 1 : 0;
  }
  QVERIFY2(inked > 10, "the underscores were clipped away");
}

// Handed out as a QObject, like the other test factories.
std::unique_ptr<QObject> makeSelectDialogTest() { return std::make_unique<SelectDialogTest>(); }

#include "select_dialog_test.moc"
