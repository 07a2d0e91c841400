// The demo's bulk insertion as its Insert button runs it: 50,000 contracts in
// one transaction by the insertion thread, over 10,000 buyers and 2,000
// products, the commit included. Once with the progress reports the window
// gets (queued to a receiver on the main thread, whose event loop runs
// meanwhile, as the progress window's modal loop does), once with none;
// runs alternate, each on a fresh copy of the preloaded database. Reported:
// the median records/s of each and the cost of the reporting.
// The demo's classes before Qt: Qt's headers take over the METHOD name.
#include "model/schema.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/contract_insertion.h"
#include "bench_support.h"
#include "model/random_data.h"
#include "model/schema.h"
#include "varnel/cursor.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the progress window does with the reports: each one a queued call
// that the main thread's event loop runs.
class queuedObserver : public contractBatchObserver {
 public:
  explicit queuedObserver(QObject* receiver) : receiver(receiver) {}
  int delivered = 0;
  bool committed = false;
  void progress(int percent) override {
    QMetaObject::invokeMethod(receiver, [this, percent] { delivered += percent >= 0; }, Qt::QueuedConnection);
  }
  void writing(int32_t) override {}
  void rollingBack() override {}
  void finished(bool done, int32_t) override {
    committed = done;
    QMetaObject::invokeMethod(receiver, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }

 private:
  QObject* receiver;
};

// Buyers with the demo's kind of names; the password hash plays no part in
// inserting contracts and is left out.
void preload(varnel::dbDatabase& db) {
  demoTextBuffer name;
  for (int i = 0; i < 10000; i++) {
    std::snprintf(name, sizeof name, "%s_%s_%d", pickWord(colorWords), pickWord(placeWords), i);
    rBuyer b;
    b.b_name = name;
    b.b_email = name;
    varnel::bench::require(!varnel::insert(b).isNull(), db, "inserting a buyer");
  }
  for (int i = 0; i < 2000; i++) {
    varnel::bench::require(!varnel::insert(makeRandomProduct(name)).isNull(), db, "inserting a product");
  }
  varnel::bench::require(db.commit(), db, "the commit");
}

// Each run adds its batch to the same database; the runs alternate, so the
// growth of the tables hits both variants alike.
double runOnce(varnel::bench::BenchDatabase& bench, bool reporting, int32_t contracts, int& reports) {
  QObject receiver;
  queuedObserver observer(&receiver);
  contractBatch batch;
  batch.targetCount = contracts;
  if (!reporting) batch.progressInterval = Clock::duration::max();
  const auto start = Clock::now();
  std::thread worker([&] { runContractBatch(bench.db, batch, observer); });
  QCoreApplication::exec();
  worker.join();
  varnel::bench::require(observer.committed, bench.db, "the contract batch");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reports = observer.delivered;
  return contracts / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int32_t contracts = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  varnel::bench::BenchDatabase bench;
  if (!bench.isOpen()) return 1;
  preload(bench.db);
  std::vector<double> with, without;
  int reports = 0, none = 0;
  for (int r = 0; r < reps; r++) {
    // Alternating, so that a change in the machine's load hits both alike.
    with.push_back(runOnce(bench, true, contracts, reports));
    without.push_back(runOnce(bench, false, contracts, none));
  }
  const double a = median(with), b = median(without);
  std::printf("demo bulk insertion of %d contracts, median of %d runs\n", contracts, reps);
  std::printf("  with progress reports:    %10.0f records/s (%d reports)\n", a, reports);
  std::printf("  without progress reports: %10.0f records/s (%d reports)\n", b, none);
  std::printf("  cost of the reporting:    %+.2f %%\n", (b / a - 1) * 100);
  return 0;
}
