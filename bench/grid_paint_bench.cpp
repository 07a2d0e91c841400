// Painting one screenful of the demo's Buyer grid (name order) and Product
// grid (table order) over 100,000 records each, at the top, the middle and
// the end of the list, right after the top was painted: every cell is read
// through the grid's cursor as it is drawn. Also the cursor's jump from the
// first row to the last in table order, plain and with the demo's seekable
// cursor.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/demo_database.h"
#include "app/prompter.h"
#include "app/seekable_cursor.h"
#include "app/string_grid.h"
#include "app/buyer_page.h"
#include "app/product_page.h"
#include "app/varnel_form.h"
#include "model/random_data.h"

namespace {

// A fixture that could not be built has nothing to measure.
void requireDone(bool ok, const varnel::dbDatabase& db, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark stopped: %s failed: %s\n", what, db.lastErrorMessage().c_str());
  std::exit(1);
}


constexpr int recordCount = 100000;

// Answers nothing: the benchmark shows no modal window.
class silentPrompter : public demoPrompter {
 public:
  void message(QWidget*, const QString&, const QString&) override {}
  bool confirm(QWidget*, const QString&) override { return false; }
};

struct gridFixture {
  QTemporaryDir dir;
  silentPrompter answers;
  TDemoDatabase database;
  std::unique_ptr<TVarnelForm> form;

  gridFixture() {
    QDir::setCurrent(dir.path());
    setPrompter(&answers);
    form = std::make_unique<TVarnelForm>(database);
    // A fixed stored hash: hashing 100,000 passwords is not what is measured.
    const char* hash = "$6$bench$0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < recordCount; i++) {
      demoTextBuffer name, email, product;
      demoPasswordBuffer password;
      rBuyer b;
      std::snprintf(name, sizeof name, "%s_%s_%s_%s", pickWord(colorWords), pickWord(materialWords),
                    pickWord(garmentWords), pickWord(placeWords));
      std::snprintf(email, sizeof email, "%s@%s.%s", pickWord(colorWords), pickWord(materialWords),
                    pickWord(placeWords));
      (void)password;
      b.b_name = name;
      b.b_passwd = hash;
      b.b_email = email;
      b.b_money = 100000;
      requireDone(!varnel::insert(b).isNull() && !varnel::insert(makeRandomProduct(product)).isNull(),
                             database, "inserting a buyer and a product");
    }
    requireDone(database.commit(), database, "the commit");
    form->pageControl()->setCurrentIndex(1);
    form->pageControl()->setCurrentIndex(0);
    // Showing the tab leaves the grid's row count; preparing the view sets it.
    form->buyerPage()->prepareBuyerView();
    form->show();
  }
  ~gridFixture() {
    form.reset();
    setPrompter(nullptr);
  }
};

// Made on first use, destroyed before the application object.
std::unique_ptr<gridFixture> theFixture;

gridFixture& fixture() {
  if (!theFixture) theFixture = std::make_unique<gridFixture>();
  return *theFixture;
}

void paintAt(TStringGrid* grid, int topRow, QImage& image) {
  grid->setTopRow(topRow);
  grid->viewport()->render(&image);
}

void paintScreenful(benchmark::State& state, int tab) {
  gridFixture& f = fixture();
  f.form->pageControl()->setCurrentIndex(tab);
  TStringGrid* grid = tab == 0 ? f.form->buyerPage()->s_StringGrid : f.form->productPage()->p_StringGrid;
  QImage image(grid->viewport()->size(), QImage::Format_RGB32);
  const int rows = grid->rowCount() - 1;
  const int visible = grid->visibleRowCount();
  const int where[] = {1, rows / 2, rows - visible + 1};
  const int topRow = where[state.range(0)];
  int cells = 0;
  auto draw = grid->drawCell;
  grid->drawCell = [&](QPainter* p, int c, int r, const QRect& rect, bool focused) {
    cells++;
    draw(p, c, r, rect, focused);
  };
  for (auto _ : state) {
    state.PauseTiming();
    paintAt(grid, 1, image);
    cells = 0;
    state.ResumeTiming();
    paintAt(grid, topRow, image);
  }
  grid->drawCell = draw;
  state.counters["cells"] = cells;
}

void BM_BuyerGridScreenful(benchmark::State& state) { paintScreenful(state, 0); }
void BM_ProductGridScreenful(benchmark::State& state) { paintScreenful(state, 1); }
BENCHMARK(BM_BuyerGridScreenful)->ArgName("top0_middle1_end2")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProductGridScreenful)->ArgName("top0_middle1_end2")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

template <class Cursor>
void BM_TableOrderFirstToLast(benchmark::State& state) {
  gridFixture& f = fixture();
  Cursor products;
  const uint32_t count = products.select();
  requireDone(count != 0, f.database, "selecting the products");
  for (auto _ : state) {
    benchmark::DoNotOptimize(products.seek(0));
    benchmark::DoNotOptimize(products.seek(count - 1));
  }
}
BENCHMARK(BM_TableOrderFirstToLast<varnel::varnelCursor<rProduct>>)->Name("BM_TableOrderFirstToLast/plain")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableOrderFirstToLast<seekableCursor<rProduct>>)->Name("BM_TableOrderFirstToLast/seekable")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theFixture.reset();
  return 0;
}
