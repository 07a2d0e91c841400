// The result window's names: each buyer and product read once, a record that
// is gone read as no text, and nothing kept past the transaction that read
// it (a rename committed in between shows).
#include <QTest>
#include <vector>

#include "app/demo_database.h"
#include "app/result_names.h"
#include "app/varnel_form.h"
#include "demo_app_support.h"

using varnel::varnelCursor;

namespace {

QString textOf(resultNames::text t) {
  return t.data == nullptr ? QStringLiteral("<none>") : QString::fromUtf8(t.data, t.size);
}

// Three buyers and two products are kept in insertion order, so the tests index them by position:
// buyers[1] is Bob and products[0] is "Vinylon Coat".
struct namesScene : scratchForm {
  std::vector<dbReference<rBuyer>> buyers;
  std::vector<dbReference<rProduct>> products;
  seekableCursor<rBuyer> buyerCursor;
  seekableCursor<rProduct> productCursor;

  namesScene() {
    for (const char* name : {"Ann", "Bob", "Cid"}) {
      rBuyer b;
      b.b_name = name;
      const QByteArray email = QByteArray(name) + "@example.com";
      b.b_email = email.constData();
      buyers.push_back(varnel::insert(b));
    }
    for (const char* name : {"Vinylon Coat", "Silk Hat"}) {
      rProduct p;
      p.p_name = name;
      products.push_back(varnel::insert(p));
    }
    // One commit covers all five inserts and happens before any test builds a resultNames.
    testDatabase().commit();
  }

  template <class T>
  void change(dbReference<T> ref, void (*edit)(T&)) {
    varnelCursor<T> c(varnel::dbCursorForUpdate);
    c.positionAt(ref);
    edit(*c);
    c.update();
    testDatabase().commit();
  }
};

}  // namespace

class ResultNamesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void readsEachRecordsTexts();
  void forgetsWhatTheTransactionRead();
};

void ResultNamesTest::readsEachRecordsTexts() {
  namesScene s;
  resultNames names(s.buyerCursor, s.productCursor);
  // Bob's texts are read before the loop and held across every later read. Both rounds check that
  // reading other records leaves them unchanged.
  const resultNames::buyerTexts bob = names.buyer(s.buyers[1]);
  // Whatever is read next, and again, the texts first read stay as they were.
  for (int round = 0; round < 2; round++) {
    QCOMPARE(textOf(names.buyer(s.buyers[0]).name), QStringLiteral("Ann"));
    QCOMPARE(textOf(names.buyer(s.buyers[2]).email), QStringLiteral("Cid@example.com"));
    QCOMPARE(textOf(names.product(s.products[1])), QStringLiteral("Silk Hat"));
    QCOMPARE(textOf(names.product(s.products[0])), QStringLiteral("Vinylon Coat"));
    QCOMPARE(textOf(bob.name), QStringLiteral("Bob"));
    QCOMPARE(textOf(bob.email), QStringLiteral("Bob@example.com"));
  }
  // A null reference reads as no text for buyers and products alike.
  QCOMPARE(textOf(names.buyer(dbReference<rBuyer>()).name), QStringLiteral("<none>"));
  QCOMPARE(textOf(names.product(dbReference<rProduct>())), QStringLiteral("<none>"));
}

void ResultNamesTest::forgetsWhatTheTransactionRead() {
  namesScene s;
  resultNames names(s.buyerCursor, s.productCursor);
  QCOMPARE(textOf(names.buyer(s.buyers[0]).name), QStringLiteral("Ann"));
  QCOMPARE(textOf(names.product(s.products[0])), QStringLiteral("Vinylon Coat"));
  QVERIFY(names.inTransaction());
  // T is given explicitly because a captureless lambda converts to the function pointer only after
  // T is known; template deduction does not look through that conversion.
  s.change<rBuyer>(s.buyers[0], [](rBuyer& b) { b.b_name = "Anna"; });
  s.change<rProduct>(s.products[0], [](rProduct& p) { p.p_name = "Vinylon Cape"; });
  // Once the two commits have run, the earlier reads no longer hold, so the next reads return the
  // new names.
  QVERIFY(!names.inTransaction());
  QCOMPARE(textOf(names.buyer(s.buyers[0]).name), QStringLiteral("Anna"));
  QCOMPARE(textOf(names.product(s.products[0])), QStringLiteral("Vinylon Cape"));
  // A buyer removed and committed is no longer read, though it was before.
  QCOMPARE(textOf(names.buyer(s.buyers[1]).email), QStringLiteral("Bob@example.com"));
  {
    varnelCursor<rBuyer> c(varnel::dbCursorForUpdate);
    c.positionAt(s.buyers[1]);
    c.remove();
    testDatabase().commit();
  }
  const resultNames::buyerTexts gone = names.buyer(s.buyers[1]);
  QCOMPARE(textOf(gone.name), QStringLiteral("<none>"));
  QCOMPARE(textOf(gone.email), QStringLiteral("<none>"));
  QCOMPARE(textOf(names.buyer(s.buyers[2]).name), QStringLiteral("Cid"));
}

// The test is handed out as a QObject; Q_OBJECT and the included moc file let QTest find its
// private slots as test functions.
std::unique_ptr<QObject> makeResultNamesTest() { return std::make_unique<ResultNamesTest>(); }

#include "result_names_test.moc"
