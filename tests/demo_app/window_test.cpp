// Windows that grow: each opens at its own size but can be resized, the
// grid taking the extra room; columns wide enough for their header and
// every value in view.
#include <QFontMetrics>
#include <QTabWidget>
#include <QTest>

#include "app/buyer_select_form.h"
#include "app/product_select_form.h"
#include "app/query_result_form.h"
#include "app/string_grid.h"
#include "app/buyer_page.h"
#include "app/product_page.h"
#include "app/varnel_form.h"
#include "contract_fixture.h"
#include "demo_app_support.h"
#include "varnel/query.h"

using varnel::varnelCursor;

class WindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void windowsOpenAtTheirSizeAndGrow();
  void columnsFitHeaderAndValues();
};

namespace {

// Checks that the window opens at `opening` and is resizable. It then adds 300×200 and requires
// the grid to grow by at least 250×150, so the grid takes most of the extra room. Events are
// processed before each measurement so the layout has settled.
void checkGrows(QWidget* window, TStringGrid* grid, QSize opening) {
  window->show();
  QCOMPARE(window->size(), opening);
  QVERIFY(window->minimumSize() != window->maximumSize());
  QCoreApplication::processEvents();
  const QSize before = grid->size();
  window->resize(opening + QSize(300, 200));
  QCoreApplication::processEvents();
  QCOMPARE(window->size(), opening + QSize(300, 200));
  // The window's object name identifies which window failed.
  QVERIFY2(grid->width() >= before.width() + 250 && grid->height() >= before.height() + 150,
           qPrintable(window->objectName()));
}

}  // namespace

void WindowTest::windowsOpenAtTheirSizeAndGrow() {
  auto&& [folder, answers, form] = scratchForm({.buyers = 20, .products = 20});
  // The main form is checked on its buyer page.
  checkGrows(&form, form.buyerPage()->s_StringGrid, QSize(535, 381));
  form.pageControl()->setCurrentIndex(1);
  // After checkGrows the form is 835 pixels wide (535 + 300), so the product grid on the second
  // page is expected to be wider than 700.
  QVERIFY(form.productPage()->p_StringGrid->width() > 700);
  TBuyerSelectForm buyers(&form);
  checkGrows(&buyers, buyers.s_StringGrid, QSize(544, 168));
  TProductSelectForm products(&form);
  checkGrows(&products, products.p_StringGrid, QSize(514, 230));
  varnel::dbQuery all("order by p_name");
  // The result form lists every product in name order.
  TQueryResultForm result(&form, all, QStringLiteral("all"), productsOfBuyer);
  checkGrows(&result, result.q_StringGrid, QSize(578, 348));
}

void WindowTest::columnsFitHeaderAndValues() {
  // The first product gets a seven-digit price, a long colour and a fractional weight, so its
  // cells are among the widest values.
  auto&& [folder, answers, form] = scratchForm({.shown = true, .products = 3});
  {
    varnelCursor<rProduct> products(varnel::dbCursorForUpdate);
    products.select();
    products->p_price = 1000000;
    products->p_color = "Orange";
    products->p_weight = 2.3f;
    products.update();
    testDatabase().commit();
  }
  varnel::dbQuery all("order by p_name");
  TQueryResultForm result(&form, all, QStringLiteral("all"), productsOfBuyer);
  result.show();
  QCoreApplication::processEvents();
  TStringGrid* grid = result.q_StringGrid;
  const QFontMetrics metrics(grid->font());
  // Lowest allowed width of each of the five columns, in pixels.
  const int least[] = {200, 80, 50, 100, 50};
  for (int c = 0; c < 5; c++) {
    QVERIFY(grid->columnWidth(c) >= least[c]);
    for (int r = 0; r < grid->rowCount(); r++) {
      const QString text = cell(grid, c, r);
      // Every cell, including row 0, must fit its text with at least 10 pixels to spare.
      QVERIFY2(grid->columnWidth(c) >= metrics.horizontalAdvance(text) + 10, qPrintable(text));
    }
  }
}

std::unique_ptr<QObject> makeWindowTest() { return std::make_unique<WindowTest>(); }

#include "window_test.moc"
