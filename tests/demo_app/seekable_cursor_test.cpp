// The grids' cursor jumps to remembered rows instead of walking: it must land
// on the same record as a plain walk, and forget what it remembered when the
// table changes under a new select; in a selection it steps from the row it
// stands on.
#include <QTest>
#include <algorithm>
#include <random>
#include <vector>

#include "app/demo_database.h"
#include "app/seekable_cursor.h"
#include "varnel/query.h"
#include "app/varnel_form.h"
#include "demo_app_support.h"
#include "model/random_data.h"

using varnel::varnelCursor;

namespace {

std::vector<varnel::oid_t> tableOrder() {
  return readEach<rProduct>([](varnelCursor<rProduct>& products) { return products.getOid(); });
}

}  // namespace

class SeekableCursorTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void landsWhereAWalkLands();
  void forgetsRowsAfterTheTableChanged();
  void seeksASelectionLikeAWalk();
};

void SeekableCursorTest::landsWhereAWalkLands() {
  auto&& [folder, answers, form] = scratchForm({.products = 3000});
  const std::vector<varnel::oid_t> ids = tableOrder();
  seekableCursor<rProduct> cursor;
  QCOMPARE(cursor.select(), 3000u);
  std::mt19937 random(5);
  for (int i = 0; i < 2000; i++) {
    const uint32_t pos = random() % 3000;
    const rProduct* p = cursor.seek(pos);
    QVERIFY(p != nullptr);
    QCOMPARE(cursor.getOid(), ids[pos]);
    QCOMPARE(cursor.getPosition(), pos);
    QCOMPARE(cursor.currentReference().getOid(), ids[pos]);
  }
  QVERIFY(cursor.rememberedCount() > 5);
  QVERIFY(cursor.seek(3000) == nullptr);
  QVERIFY(cursor.seek(2999) != nullptr);
  QCOMPARE(cursor.getOid(), ids.back());
  QVERIFY(cursor.seek(0) != nullptr);
  QCOMPARE(cursor.getOid(), ids.front());
}

void SeekableCursorTest::forgetsRowsAfterTheTableChanged() {
  auto&& [folder, answers, form] = scratchForm({.products = 2000});
  seekableCursor<rProduct> cursor;
  cursor.select();
  for (uint32_t pos = 0; pos < 2000; pos += 100) cursor.seek(pos);
  QVERIFY(cursor.rememberedCount() > 0);
  // Remove every third product, as another window might, and select again.
  {
    varnelCursor<rProduct> products(varnel::dbCursorForUpdate);
    products.select();
    int i = 0;
    while (products.getOid() != 0) {
      if (i++ % 3 == 0) {
        products.remove();
        if (products.getOid() != 0) products.fetch();
      } else if (products.next() == nullptr) {
        break;
      }
    }
    testDatabase().commit();
  }
  QCOMPARE(cursor.rememberedCount(), size_t{0});  // the commit reset the cursor
  const std::vector<varnel::oid_t> ids = tableOrder();
  QCOMPARE(cursor.select(), static_cast<uint32_t>(ids.size()));
  for (uint32_t pos = 0; pos < ids.size(); pos += 37) {
    QVERIFY(cursor.seek(pos) != nullptr);
    QCOMPARE(cursor.getOid(), ids[pos]);
  }
}

// A selected list is read row after row, forwards and backwards, with jumps
// of every size between: each seek lands where a walk along it lands.
void SeekableCursorTest::seeksASelectionLikeAWalk() {
  auto&& [folder, answers, form] = scratchForm({.products = 2500});
  varnel::dbQuery query;
  query = "p_price >= 0 order by p_name";
  std::vector<varnel::oid_t> ids;
  {
    varnelCursor<rProduct> walk;
    if (walk.select(query) > 0) {
      do ids.push_back(walk.getOid());
      while (walk.next() != nullptr);
    }
  }
  QCOMPARE(ids.size(), size_t{2500});
  QVERIFY(ids != tableOrder());
  seekableCursor<rProduct> cursor;
  QCOMPARE(cursor.select(query), 2500u);
  std::vector<uint32_t> order;
  for (uint32_t pos = 0; pos < 2500; pos++) order.push_back(pos);
  for (uint32_t pos = 2500; pos-- > 0;) order.push_back(pos);
  std::mt19937 random(11);
  for (int i = 0; i < 500; i++) {
    const uint32_t from = random() % 2500, step = 1 + random() % (i % 2 == 0 ? 300 : 2500);
    order.push_back(from);
    order.push_back(from + step < 2500 ? from + step : from - std::min(from, step));
  }
  for (const uint32_t pos : order) {
    const rProduct* p = cursor.seek(pos);
    QVERIFY(p != nullptr);
    QCOMPARE(cursor.getOid(), ids[pos]);
    QCOMPARE(cursor.getPosition(), pos);
  }
  QVERIFY(cursor.seek(2500) == nullptr);
  QVERIFY(cursor.seek(2499) != nullptr);
  QCOMPARE(cursor.getOid(), ids.back());
}

std::unique_ptr<QObject> makeSeekableCursorTest() { return std::make_unique<SeekableCursorTest>(); }

#include "seekable_cursor_test.moc"
