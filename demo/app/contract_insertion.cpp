/*
 * Inserts random contracts on a worker thread inside one transaction. It attaches the thread,
 * reads all buyers and products, and inserts until it reaches the target, sees a Cancel or hits a
 * failed insert. It then commits or rolls back and detaches. The observer hears writing before a
 * commit and rollingBack before any rollback, including one after a failed commit; finished always
 * comes last.
 */
#include "app/contract_insertion.h"

#include "model/random_data.h"
#include "varnel/cursor.h"
#include "varnel/database.h"

void contractBatchObserver::progress(int) {}
void contractBatchObserver::writing(int32_t) {}
void contractBatchObserver::rollingBack() {}
void contractBatchObserver::finished(batchEnd, int32_t) {}

int batchPercent(int32_t i, int32_t n) {
  // For example, i = 49999 and n = 50000 give 4999900 / 50000 = 99. The product is formed in 64
  // bits so that i * 100 cannot overflow.
  return n <= 0 ? 0 : static_cast<int>(static_cast<int64_t>(i) * 100 / n);
}

void runContractBatch(varnel::dbDatabase& db, contractBatch& batch, contractBatchObserver& observer) {
  db.attachThread();
  int32_t i = 0;
  // The outcome stays cancelled unless the checks after the loop find a failure or a completed
  // run.
  batchEnd end = batchEnd::cancelled;
  {
    // The cursors live in this block so they are destroyed before detachThread.
    varnel::varnelCursor<rBuyer> buyers(varnel::dbCursorForReading, &db);
    varnel::varnelCursor<rProduct> products(varnel::dbCursorForReading, &db);
    varnel::varnelCursor<rContract> contracts(varnel::dbCursorForReading, &db);
    buyers.select();
    products.select();
    int32_t nextContractId = firstContractIdOfBatch(contracts);
    // A select that failed found nothing: there is nothing to insert with.
    bool failed = buyers.rowCount() == 0 || products.rowCount() == 0;

    const int32_t target = batch.targetCount.load(std::memory_order_relaxed);
    int previous = 0;
    auto lastReport = std::chrono::steady_clock::now();
    while (!failed && i < target && batch.running.load(std::memory_order_relaxed) == 1) {
      if (varnel::insert(makeRandomContract(buyers, products, nextContractId)).isNull()) {
        failed = true;
        break;
      }
      // The clock is read only when the bar would move: at most 100 times.
      const int percent = batchPercent(i, target);
      if (percent != previous) {
        previous = percent;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= batch.progressInterval) {
          observer.progress(percent);
          lastReport = now;
        }
      }
      i += 1;
    }
    if (failed) {
      end = batchEnd::failed;
    } else if (batch.running.load(std::memory_order_relaxed) == 1) {
      end = batchEnd::committed;
    }
    if (end == batchEnd::committed) {
      observer.writing(i);
      // A failed commit turns into failed and falls through to the rollback below.
      if (!db.commit()) end = batchEnd::failed;
    }
    if (end != batchEnd::committed) {
      observer.rollingBack();
      db.rollback();
    }
  }
  db.detachThread();
  // The target is overwritten with the count actually made; for example, a Cancel after 1234
  // inserts leaves 1234.
  batch.targetCount.store(i, std::memory_order_relaxed);
  observer.finished(end, i);
}
