/*
 * Helpers that create, count and read contracts straight through the engine's cursors, apart from
 * the form, and that drive the Contract tab's Insert button. Each helper that touches the database
 * commits on the shared test database afterwards, so the transaction it read or wrote in is closed
 * before the form's own cursors select again. One template serves both the buyer and the product
 * lookups, because both records carry a contracts array of references.
 */
#include "contract_fixture.h"

#include <QCoreApplication>
#include <QDialog>
#include <QPixmap>
#include <QWidget>

#include "app/demo_database.h"
#include "app/contract_page.h"
#include "app/varnel_form.h"
#include "demo_app_support.h"

dbReference<rContract> addContract(int32_t id, dbReference<rBuyer> buyer, dbReference<rProduct> product,
                                   int32_t stamp, int32_t quantity, int64_t price) {
  rContract c;
  c.c_id = id;
  c.c_delivery.stamp = stamp;
  c.c_quantity = quantity;
  c.c_price = price;
  c.buyer = buyer;
  c.product = product;
  // The commit right after the insert closes the transaction, so the next select, the form's
  // included, sees the new contract.
  dbReference<rContract> ref = varnel::insert(c);
  testDatabase().commit();
  return ref;
}

namespace {

// Works for any record type with a contracts array; the ids come out in the array's stored order.
template <class T>
std::vector<varnel::oid_t> contractsOf(dbReference<T> owner) {
  std::vector<varnel::oid_t> ids;
  {
    varnel::varnelCursor<T> cursor;
    cursor.select();
    cursor.positionAt(owner);
    cursor.fetch();
    for (uint32_t i = 0; i < cursor->contracts.length(); i++) ids.push_back(cursor->contracts[i].getOid());
  }
  testDatabase().commit();
  return ids;
}

}  // namespace

std::vector<varnel::oid_t> contractsOfBuyer(dbReference<rBuyer> buyer) { return contractsOf(buyer); }
std::vector<varnel::oid_t> contractsOfProduct(dbReference<rProduct> product) { return contractsOf(product); }

uint32_t contractCount() {
  uint32_t n = 0;
  {
    varnel::varnelCursor<rContract> cursor;
    // select() returns how many records it selected, which here is every contract.
    n = cursor.select();
  }
  testDatabase().commit();
  return n;
}

void insertContractsByButton(TVarnelForm& form, scriptedPrompter& answers, int n) {
  answers.inputAnswers.push_back(QString::number(n));
  // The test's handler is saved and put back afterwards. In between, the progress window's own
  // exec() runs, so the insert loop runs to its end instead of being rejected at once.
  auto previous = answers.onModal;
  answers.onModal = [](QDialog* dialog) { return dialog->exec(); };
  form.contractPage()->c_insertClick();
  answers.onModal = previous;
}

void screenshot(QWidget* widget, const char* name) {
  const QByteArray folder = qgetenv("VARNEL_DEMO_SCREENSHOTS");
  // Without the environment variable this returns before showing anything.
  if (folder.isEmpty()) return;
  widget->show();
  widget->raise();
  // Showing, raising and processing events first lets the widget lay out and paint before grab()
  // takes its picture.
  QCoreApplication::processEvents();
  widget->grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}
