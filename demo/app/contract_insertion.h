// The bulk insertion of random contracts as one transaction, run by a
// worker thread of its own. Nothing here touches a window: the worker tells
// its observer what happens, and the observer hands that on to whoever owns
// the windows.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace varnel {
class dbDatabase;
}

// How a batch ended: committed whole, rolled back on Cancel, or rolled back
// because the engine failed (an insertion, or the commit).
enum class batchEnd { committed, cancelled, failed };

// Each notice does nothing unless overridden, so an observer takes only
// the ones it shows.
class contractBatchObserver {
 public:
  virtual ~contractBatchObserver() = default;
  // The bar's new position, 0..99; reported only when it changed and at
  // most once per `contractBatch::progressInterval`.
  virtual void progress(int percent);
  // The batch ran to its end and is being written ("Writing N records.").
  virtual void writing(int32_t inserted);
  // Cancel or a failure was seen; the batch is being rolled back.
  virtual void rollingBack();
  // The transaction has ended and the thread has detached; `inserted`
  // contracts were made (and are stored only when committed).
  virtual void finished(batchEnd end, int32_t inserted);
};

struct contractBatch {
  std::atomic<int32_t> targetCount{0};
  // 1 while the insertion may go on; 0 once Cancel was asked for. A Cancel
  // takes effect after the contract being inserted.
  std::atomic<int32_t> running{1};
  std::chrono::steady_clock::duration progressInterval = std::chrono::milliseconds(40);
};

// The bar position of contract i of n (integer percentage, never past 99
// during the loop; 64-bit, so any count works).
int batchPercent(int32_t i, int32_t n);

// The worker's routine: attaches to db, selects buyers, products and
// contracts (the buyer and product cursors walk their tables, wrapping
// around), inserts until the target, a Cancel or the first failed
// insertion, commits or rolls back, and detaches. There must be at least
// one buyer and one product. The batch never goes on past a failure: the
// rest would land in a transaction of its own.
void runContractBatch(varnel::dbDatabase& db, contractBatch& batch, contractBatchObserver& observer);
