// The Query tab: the four queries with their default values against an
// evaluation of the same questions in the test, the result window's three
// modes read through its cells (forwards and backwards), a quote in the
// product substring, the parameter errors and the redirects.
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <ctime>
#include <random>

#include "app/query_result_form.h"
#include "app/string_grid.h"
#include "app/query_page.h"
#include "app/varnel_form.h"
#include "contract_fixture.h"
#include "demo_app_support.h"

// The slots share no state: each test builds its own queryScene or scratchForm.
class QueryTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void productListOfTheFirstBuyer();
  void buyerListWalksProductsBothWays_data();
  void buyerListWalksProductsBothWays();
  void buyerListAfterItsTransactionEnded();
  void expensiveContractsOfTheYear2000();
  void importantContracts();
  void parameterErrors();
  void redirectsToTheTabThatLacksData();
};

namespace {

using row = QStringList;

// The date is formatted as dd/mm/yyyy in local time. tm_mon counts from 0 and tm_year from 1900,
// so local midnight of 1 Jan 2000 gives "01/01/2000".
QString dayText(int32_t stamp) {
  const std::time_t t = stamp;
  std::tm tm{};
  localtime_r(&t, &tm);
  return QStringLiteral("%1/%2/%3")
      .arg(tm.tm_mday, 2, 10, QLatin1Char('0'))
      .arg(tm.tm_mon + 1, 2, 10, QLatin1Char('0'))
      .arg(tm.tm_year + 1900);
}

// These are one contract's buyer and product resolved to text, so the tests can build expected
// rows without going through the form.
struct contractFacts {
  QString buyerName, buyerEmail, productName;
  int32_t stamp;
  int32_t quantity;
  int64_t price;
  varnel::oid_t product;
};

// The third name holds a quote and a double quote for the substring test. The fourth never gets a
// contract, because the index drawn below maps 3 to 4.
const char* const productNames[] = {"Red Vinylon Coat", "Navy Cotton Shirt", "O'Neil \"Vinylon\" Hat",
                                    "Vinylon Sock", "Gray Wool Vinylon"};

// Six buyers, five products (the fourth without contracts), 600 contracts
// around the year 2000 with prices and quantities on the default limits too.
struct queryScene : scratchForm {
  std::vector<dbReference<rBuyer>> buyers;
  std::vector<dbReference<rProduct>> products;
  std::vector<contractFacts> contracts;  // table order

  // Products are inserted directly instead of through the Product tab, so their names are known.
  queryScene() : scratchForm({.buyers = 6}) {
    for (const char* name : productNames) {
      rProduct p;
      p.p_name = name;
      p.p_material = "Silk";
      p.p_color = "Red";
      varnel::insert(p);
    }
    testDatabase().commit();
    buyers = allRecords<rBuyer>();
    products = allRecords<rProduct>();
    // The fixed seed makes the same 600 contracts every run.
    std::mt19937 random(20001231);
    // span covers two years from 1 Jun 1999, and random offsets fall inside it.
    const int32_t start = localMidnight(1, 6, 1999), span = localMidnight(1, 6, 2001) - start;
    const int32_t edges[] = {localMidnight(1, 1, 2000), localMidnight(31, 12, 2000), localMidnight(31, 12, 1999)};
    for (int i = 0; i < 600; i++) {
      rContract c;
      c.c_id = i + 1;
      c.buyer = buyers[random() % buyers.size()];
      // p is drawn from 0..3 and 3 is mapped to 4: products 0, 1, 2 and 4 get contracts, and
      // product 3 gets none.
      int p = random() % 4;
      c.product = products[p == 3 ? 4 : p];
      // Every tenth contract falls on an edge date in turn: i=0 gives 1 Jan 2000, i=10 gives 31
      // Dec 2000, i=20 gives 31 Dec 1999, and i=30 starts over.
      c.c_delivery.stamp = i % 10 == 0 ? edges[i / 10 % 3] : start + static_cast<int32_t>(random() % span);
      // Every seventh contract has quantity exactly 500, the important query's default minimum.
      // The others range from 1 to 1000.
      c.c_quantity = i % 7 == 0 ? 500 : 1 + random() % 1000;
      // Every eleventh price alternates by parity: i=0 gives 800000, i=11 gives 900000 and i=22
      // gives 800000 again. These are the two queries' default limits.
      c.c_price = i % 11 == 0 ? (i % 2 == 0 ? 800000 : 900000) : 1 + random() % 1000000;
      varnel::insert(c);
    }
    testDatabase().commit();
    {
      varnel::varnelCursor<rContract> c;
      varnel::varnelCursor<rBuyer> b;
      varnel::varnelCursor<rProduct> p;
      c.select();
      b.select();
      p.select();
      // The do-while reads the first contract before testing, which is only valid because 600 were
      // inserted. Each contract's buyer and product are resolved through their references.
      do {
        b.positionAt(c->buyer);
        b.fetch();
        p.positionAt(c->product);
        p.fetch();
        contracts.push_back({QString::fromUtf8(b->b_name), QString::fromUtf8(b->b_email),
                             QString::fromUtf8(p->p_name), c->c_delivery.stamp, c->c_quantity, c->c_price,
                             c->product.getOid()});
      } while (c.next() != nullptr);
    }
    testDatabase().commit();
    // Tab index 3 is the Query tab.
    form.pageControl()->setCurrentIndex(3);
  }

  // Clicks the button and reads every row of the result window, in the
  // given order of rows.
  QString shotName;  // the result window's screenshot, when one is wanted

  // The onModal hook runs while the result window is open. It reads rows 1..n-1, skipping the
  // header, then returns Rejected to close the window. Backwards reads r = n-1 down to 1 (for n=4:
  // rows 3, 2, 1) and then reverses, so both directions give the same order. The hook captures
  // locals by reference, so it is cleared before returning.
  std::vector<row> run(QPushButton* button, QString* status = nullptr, bool backwards = false) {
    std::vector<row> rows;
    answers.onModal = [&](QDialog* dialog) {
      auto* result = qobject_cast<TQueryResultForm*>(dialog);
      if (status != nullptr) *status = result->statusText();
      if (!shotName.isEmpty()) screenshot(result, shotName.toLatin1().constData());
      const int n = result->q_StringGrid->rowCount();
      for (int k = 1; k < n; k++) {
        const int r = backwards ? n - k : k;
        row cells;
        for (int col = 0; col < 5; col++) cells << result->q_StringGridCellText(col, r);
        rows.push_back(cells);
      }
      if (backwards) std::reverse(rows.begin(), rows.end());
      return int(QDialog::Rejected);
    };
    button->click();
    answers.onModal = nullptr;
    return rows;
  }
};

// The columns are buyer, product, date, quantity and price, the order used by both contract
// queries.
row contractRow(const contractFacts& c) {
  return {c.buyerName, c.productName, dayText(c.stamp), QString::number(c.quantity), QString::number(c.price)};
}

// The same rows in the same order of the sort key; rows with equal keys may
// come in any order among themselves.
void compareSorted(std::vector<row> actual, std::vector<row> expected, int keyColumn) {
  // First the key column is checked position by position. Then both lists are sorted whole and
  // compared, since rows with equal keys may tie in any order.
  QCOMPARE(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) QCOMPARE(actual[i][keyColumn], expected[i][keyColumn]);
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  QCOMPARE(actual, expected);
}

}  // namespace

void QueryTabTest::productListOfTheFirstBuyer() {
  queryScene s;
  TVarnelForm& f = s.form;
  QCOMPARE(f.statusText(), QStringLiteral("Select the query."));
  // The first buyer is preselected when the page opens.
  QCOMPARE(f.queryPage()->selectedBuyer.getOid(), s.buyers[0].getOid());
  const QString buyer = f.queryPage()->q_buyer->text();
  QVERIFY(!buyer.isEmpty());
  QVERIFY(guideLines(f).value(2).endsWith(QStringLiteral("the Buyer '") + buyer + QStringLiteral("' has bought.")));
  QString status;
  s.shotName = QStringLiteral("result-products-of-buyer");
  const std::vector<row> rows = s.run(f.queryPage()->q_ProductButton, &status);
  s.shotName.clear();
  QStringList expected;
  for (const auto& c : s.contracts) {
    if (c.buyerName == buyer && !expected.contains(c.productName)) expected << c.productName;
  }
  // The expected names are ordered by their UTF-8 bytes and must come back in that order.
  std::sort(expected.begin(), expected.end(), [](const QString& a, const QString& b) {
    return a.toUtf8() < b.toUtf8();
  });
  QStringList names;
  for (const row& r : rows) names << r[0];
  QCOMPARE(names, expected);
  // Every product was inserted with the material "Silk".
  QCOMPARE(rows[0][1], QStringLiteral("Silk"));
  QCOMPARE(status, QStringLiteral("Total %1 Products supplied by '%2'").arg(expected.size()).arg(buyer));
  QVERIFY(guideLines(f).value(0).startsWith(QStringLiteral("Okay, I have just demonstrated one simple query.")));
}

void QueryTabTest::buyerListWalksProductsBothWays_data() {
  QTest::addColumn<QString>("substring");
  QTest::newRow("default") << "Vinylon";
  // Quotes in the typed substring must match literally. "Velvet" matches nothing, so its expected
  // list is empty.
  QTest::newRow("quote and double quote") << "'Neil \"Vinylon";
  QTest::newRow("a lone quote") << "'";
  QTest::newRow("no product") << "Velvet";
}

void QueryTabTest::buyerListWalksProductsBothWays() {
  QFETCH(QString, substring);
  queryScene s;
  TVarnelForm& f = s.form;
  f.queryPage()->q_product->setText(substring);
  QString status;
  if (substring == QStringLiteral("Vinylon")) s.shotName = QStringLiteral("result-buyers-of-products");
  const std::vector<row> forwards = s.run(f.queryPage()->q_BuyerButton, &status);
  s.shotName.clear();
  // Product after product in table order, each one's contracts in the order
  // they were made.
  std::vector<row> expected;
  // Products come in table order, and each product's contracts in the order they were made.
  for (const auto& p : s.products) {
    for (const auto& c : s.contracts) {
      if (c.product != p.getOid() || !c.productName.contains(substring)) continue;
      expected.push_back(
          {c.buyerName, c.buyerEmail, c.productName, QString::number(c.price), QString::number(c.quantity)});
    }
  }
  QCOMPARE(forwards, expected);
  QCOMPARE(status, QStringLiteral("Total %1 contracts on which Buyer supply '%2'.").arg(expected.size()).arg(substring));
  QCOMPARE(s.run(f.queryPage()->q_BuyerButton, nullptr, true), expected);
  // Three of the four product choices contain "Vinylon" (indexes 0, 2 and 4), so about 450 of the
  // 600 contracts match.
  if (substring == QStringLiteral("Vinylon")) QVERIFY(expected.size() > 300);
}

// A commit while the window is open resets its cursors: the rows read
// empty instead of reading through a cursor that stands on nothing.
void QueryTabTest::buyerListAfterItsTransactionEnded() {
  queryScene s;
  TVarnelForm& f = s.form;
  QStringList before, after;
  s.answers.onModal = [&](QDialog* dialog) {
    auto* result = qobject_cast<TQueryResultForm*>(dialog);
    for (int col = 0; col < 5; col++) before << result->q_StringGridCellText(col, 1);
    // A commit while the window is open: the same row is read again right after it.
    testDatabase().commit();
    for (int col = 0; col < 5; col++) after << result->q_StringGridCellText(col, 1);
    return int(QDialog::Rejected);
  };
  f.queryPage()->q_BuyerButton->click();
  s.answers.onModal = nullptr;
  QVERIFY(!before.value(0).isEmpty());
  QCOMPARE(after, QStringList({"", "", "", "", ""}));
}

void QueryTabTest::expensiveContractsOfTheYear2000() {
  queryScene s;
  TVarnelForm& f = s.form;
  QString status;
  s.shotName = QStringLiteral("result-contract-list");
  const std::vector<row> rows = s.run(f.queryPage()->q_expButton, &status);
  s.shotName.clear();
  std::vector<const contractFacts*> hits;
  // Both bounds are local midnights and both are inclusive, so contracts later on 31 Dec 2000 fall
  // outside the range while the edge dates fall inside it.
  const int32_t from = localMidnight(1, 1, 2000), till = localMidnight(31, 12, 2000);
  for (const auto& c : s.contracts) {
    // The price must be strictly above 800000, so the 800000 edge prices are left out.
    if (c.stamp >= from && c.stamp <= till && c.price > 800000) hits.push_back(&c);
  }
  // Column 2 holds the day text, so contracts on the same day count as equal keys.
  std::stable_sort(hits.begin(), hits.end(), [](auto* a, auto* b) { return a->stamp < b->stamp; });
  std::vector<row> expected;
  for (auto* c : hits) expected.push_back(contractRow(*c));
  QVERIFY(expected.size() > 20);
  compareSorted(rows, expected, 2);
  QCOMPARE(status, QStringLiteral("Total %1 Contracts  dated from 01/01/2000 to 31/12/2000 and minimum price is 800000")
                       .arg(expected.size()));
  QVERIFY(guideLines(f).value(0).startsWith(QStringLiteral("The final query lists all the important contracts")));
  // Year 99 is 1999.
  f.queryPage()->q_fy->setText(QStringLiteral("99"));
  f.queryPage()->q_ty->setText(QStringLiteral("99"));
  f.queryPage()->q_price->setText(QStringLiteral("0"));
  size_t in1999 = 0;
  for (const auto& c : s.contracts) {
    in1999 += c.stamp >= localMidnight(1, 1, 1999) && c.stamp <= localMidnight(31, 12, 1999) && c.price > 0;
  }
  QCOMPARE(s.run(f.queryPage()->q_expButton, &status).size(), in1999);
  QVERIFY(status.contains(QStringLiteral("dated from 01/01/1999 to 31/12/1999")));
}

void QueryTabTest::importantContracts() {
  queryScene s;
  TVarnelForm& f = s.form;
  QString status;
  const std::vector<row> rows = s.run(f.queryPage()->q_importantButton, &status);
  std::vector<const contractFacts*> hits;
  for (const auto& c : s.contracts) {
    // Both limits are inclusive, so the 900000 edge prices with quantity 500 count. The rows are
    // ordered by price, highest first.
    if (c.price >= 900000 && c.quantity >= 500) hits.push_back(&c);
  }
  std::stable_sort(hits.begin(), hits.end(), [](auto* a, auto* b) { return a->price > b->price; });
  std::vector<row> expected;
  for (auto* c : hits) expected.push_back(contractRow(*c));
  QVERIFY(expected.size() > 10);
  compareSorted(rows, expected, 4);
  QCOMPARE(status, QStringLiteral("Total %1 Contracts  with minimum quantity is 500 AND the minimun price is 900000 "
                                  "order by price.")
                       .arg(expected.size()));
  QVERIFY(guideLines(f).value(0).endsWith(QStringLiteral("send an email to info@example.com.")));
}

void QueryTabTest::parameterErrors() {
  queryScene s;
  TVarnelForm& f = s.form;
  s.answers.messages.clear();
  // Each wrong field is set back to a valid value before the next one is tried, so each click
  // reports exactly one error.
  f.queryPage()->q_price->setText(QStringLiteral("abc"));
  f.queryPage()->q_expButtonClick();
  f.queryPage()->q_price->setText(QStringLiteral("800000"));
  f.queryPage()->q_fd->setText(QStringLiteral("first"));
  f.queryPage()->q_expButtonClick();
  f.queryPage()->q_m_price->setText(QStringLiteral("x"));
  f.queryPage()->q_importantButtonClick();
  f.queryPage()->q_m_price->setText(QStringLiteral("900000"));
  f.queryPage()->q_m_quantity->setText(QStringLiteral("many"));
  f.queryPage()->q_importantButtonClick();
  f.queryPage()->q_product->clear();
  f.queryPage()->q_buyerButtonClick();
  f.queryPage()->q_buyer->clear();
  f.queryPage()->q_ProductButtonClick();
  QCOMPARE(s.answers.messages,
           (QStringList{QStringLiteral("Bad Price Value"), QStringLiteral("'first' is not a valid integer value"),
                        QStringLiteral("Bad Pirce value."), QStringLiteral("Bad Quantity value."),
                        QStringLiteral("You must specify some string of the product first."),
                        QStringLiteral("You must specify the Buyer first.")}));
  // No result window was opened for any of the errors.
  QVERIFY(s.answers.modalDialogs.isEmpty());
}

void QueryTabTest::redirectsToTheTabThatLacksData() {
  auto&& [folder, answers, form] = scratchForm();
  // Opening the Query tab without data jumps to the first tab that lacks it: buyers (0), then
  // products (1), then contracts (2).
  form.pageControl()->setCurrentIndex(3);
  QCOMPARE(answers.messages.last(), QStringLiteral("Before any query, you must insert some Buyers first."));
  QCOMPARE(form.pageControl()->currentIndex(), 0);
  insertBuyers(form, answers, 2);
  form.pageControl()->setCurrentIndex(3);
  QCOMPARE(answers.messages.last(), QStringLiteral("Before any query, you must insert some products first."));
  QCOMPARE(form.pageControl()->currentIndex(), 1);
  insertProducts(form, answers, 2);
  form.pageControl()->setCurrentIndex(3);
  QCOMPARE(answers.messages.last(), QStringLiteral("Before any query, you must insert some contracts first."));
  QCOMPARE(form.pageControl()->currentIndex(), 2);
  QCOMPARE(form.statusText(), QStringLiteral("Total Contract records: 0"));
  QCOMPARE(guideLines(form).value(2),
           QStringLiteral("Now, you can click the Insert button to insert some contract records."));
}

// This factory is what the test-class map used by main calls to build the class.
std::unique_ptr<QObject> makeQueryTabTest() { return std::make_unique<QueryTabTest>(); }

#include "query_tab_test.moc"
