// Parallel scan of a table's rows: each worker tests every n-th row into a
// private selection; the caller joins or merges them afterwards.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "execution/fast_condition.h"
#include "execution/select.h"
#include "varnel/evaluator.h"
#include "varnel/platform/sync.h"

namespace varnel {

namespace {

struct ScanJob {
  dbDatabase* db;
  const dbExprNode* condition;
  const dbTableDefinition* table;
  const char* parameterBase;
  const sortKey* keys;
  const dbFastCondition* fast;  // shared: read-only while the workers run
  unsigned workers;
  std::unique_ptr<dbSelection[]> selections;
  std::atomic<bool> stop{false};
  std::mutex failureMutex;
  std::exception_ptr failure;
};

struct WorkerArg {
  ScanJob* job;
  unsigned worker;
};

void scanRows(ScanJob& job, unsigned w) {
  dbDatabase& db = *job.db;
  dbSelection& out = job.selections[w];
  dbRowWalk row(db, job.table->firstRow);
  for (unsigned i = 0; i < w && row.current() != 0; i++) row.next();
  while (row.current() != 0 && !job.stop.load(std::memory_order_relaxed)) {
    const oid_t id = row.current();
    bool match = job.fast->ready() ? job.fast->test(db.recordAddress(id))
                                   : testRecord(db, job.condition, id, job.table, job.parameterBase);
    if (match) out.add(id);
    for (unsigned i = 0; i < job.workers && row.current() != 0; i++) row.next();
  }
  if (job.keys != nullptr && !job.stop.load(std::memory_order_relaxed)) sortSelection(db, out, job.keys);
}

void runWorker(void* arg) {
  auto* a = static_cast<WorkerArg*>(arg);
  try {
    scanRows(*a->job, a->worker);
  } catch (...) {
    std::lock_guard<std::mutex> lock(a->job->failureMutex);
    if (!a->job->failure) a->job->failure = std::current_exception();
    a->job->stop = true;
  }
}

// Moves the whole chain of `from` to the end of `to`.
void appendChain(dbSelection& to, dbSelection& from) {
  if (from.head == nullptr) return;
  if (to.tail == nullptr) {
    to.head = from.head;
  } else {
    to.tail->next = from.head;
    from.head->prev = to.tail;
  }
  to.tail = from.tail;
  to.rowCount += from.rowCount;
  from.head = from.tail = from.current = nullptr;
  from.rowCount = from.offset = 0;
}

// Reading position in one worker's sorted selection; consumed segments are
// freed at once.
struct MergeInput {
  dbSelection* selection;
  uint32_t offset = 0;

  bool done() const { return selection->head == nullptr; }
  oid_t id() const { return selection->head->ids[offset]; }
  void advance() {
    if (++offset == selection->head->used) {
      selection->removeSegment(selection->head);
      offset = 0;
    }
  }
};

void mergeSorted(dbDatabase& db, dbSelection& to, ScanJob& job) {
  std::vector<MergeInput> inputs;
  for (unsigned w = 0; w < job.workers; w++) inputs.push_back({&job.selections[w]});
  while (true) {
    MergeInput* best = nullptr;
    const char* bestRecord = nullptr;
    for (MergeInput& in : inputs) {
      if (in.done()) continue;
      const char* record = db.recordAddress(in.id());
      // Strictly smaller only: on equal records the lower worker stays.
      if (best == nullptr || compareRecords(record, bestRecord, job.keys) < 0) {
        best = &in;
        bestRecord = record;
      }
    }
    if (best == nullptr) break;
    to.add(best->id());
    best->advance();
  }
}

}  // namespace

void parallelScan(dbDatabase& db, dbAnyCursor& cursor, const dbExprNode* condition, const sortKey* keys,
                  unsigned threads) {
  if (threads < 1) threads = 1;
  if (threads > 64) threads = 64;
  ScanJob job;
  job.db = &db;
  job.condition = condition;
  job.table = tableDefinitionOf(db, cursor.table);
  job.parameterBase = cursor.parameterBase;
  job.keys = keys;
  dbFastCondition fast;
  if (condition != nullptr && condition->code != opNone) fast.prepare(condition, cursor.parameterBase);
  job.fast = &fast;
  job.workers = threads;
  job.selections.reset(new dbSelection[threads]);

  std::vector<WorkerArg> args(threads);
  std::unique_ptr<dbThread[]> workers(new dbThread[threads - 1]);
  for (unsigned w = 0; w < threads; w++) args[w] = {&job, w};
  for (unsigned w = 0; w + 1 < threads; w++) workers[w].start(&runWorker, &args[w]);
  runWorker(&args[threads - 1]);
  for (unsigned w = 0; w + 1 < threads; w++) workers[w].join();
  if (job.failure) std::rethrow_exception(job.failure);

  if (keys == nullptr) {
    for (unsigned w = 0; w < threads; w++) appendChain(cursor.selection, job.selections[w]);
  } else {
    mergeSorted(db, cursor.selection, job);
  }
}

}  // namespace varnel
