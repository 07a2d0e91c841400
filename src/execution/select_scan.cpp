// Parallel scan of a table's rows. The result is defined by the plain split
// (worker w tests rows w, w + n, ... into a private selection; the caller
// joins or merges them), but following every link in each worker made the
// walk, not the test, the cost. So the row list is walked once, from both
// of its ends at once, each walker filing its matches under the worker that
// owns the row's number; the caller then assembles each worker's selection
// in row order.
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "execution/cursor_access.h"
#include "execution/fast_condition.h"
#include "execution/select.h"
#include "execution/evaluator.h"
#include "platform/sync.h"
#include "storage/engine.h"

namespace varnel {

namespace {

constexpr uint32_t toTheEnd = std::numeric_limits<uint32_t>::max();

struct ScanJob {
  dbEngine* engine;
  const dbExprNode* condition;
  const dbTableDefinition* table;
  const char* parameterBase;
  const sortKey* keys;
  const dbFastCondition* fast;  // shared: read-only while the workers run
  unsigned workers;
  std::atomic<bool> stop{false};
  // Rows of the table no walker has taken yet, on a line of its own: both
  // walkers take from it.
  alignas(64) std::atomic<uint32_t> unclaimed{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  // The error the failing worker reported, recorded on its own thread:
  // the calling thread takes it over with the failure.
  int failureKind = dbNoError;
  std::string failureText;

  void fail() {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!failure) {
      failure = std::current_exception();
      failureKind = engine->lastError();
      failureText = engine->lastErrorMessage();
    }
    stop = true;
  }
  void rethrowFailure() const {
    if (!failure) return;
    if (failureKind != dbNoError) engine->recordError(failureKind, failureText);
    std::rethrow_exception(failure);
  }
};

// Runs task(i) for i in 0 .. n - 1, each on its own thread (the last on the
// calling one); the first exception is kept in the job and stops the rest.
template <typename Task>
void runEach(ScanJob& job, unsigned n, Task task) {
  struct Arg {
    ScanJob* job;
    Task* task;
    unsigned i;
  };
  auto body = [](void* p) {
    auto* a = static_cast<Arg*>(p);
    try {
      (*a->task)(a->i);
    } catch (...) {
      a->job->fail();
    }
  };
  std::vector<Arg> args(n);
  for (unsigned i = 0; i < n; i++) args[i] = {&job, &task, i};
  std::unique_ptr<dbThread[]> threads(new dbThread[n > 1 ? n - 1 : 0]);
  for (unsigned i = 0; i + 1 < n; i++) threads[i].start(body, &args[i]);
  body(&args[n - 1]);
  for (unsigned i = 0; i + 1 < n; i++) threads[i].join();
}

// Rows a walker takes from the job's unclaimed count at a time: small
// beside a scan, large enough that the shared count is rarely touched.
constexpr uint32_t claimBatch = 1024;

// One stretch of the row list: rows from `start` in `direction`, the first
// of them row number `firstNumber`, as many as the walker claims.
struct Walk {
  oid_t start;
  dbRowWalk::Direction direction;
  uint32_t firstNumber;
  std::vector<std::vector<oid_t>> matches;  // by owning worker, in walk order
  uint32_t walked = 0;
  oid_t last = 0;    // the last row walked
  oid_t beyond = 0;  // the row after it in walk direction (0 at the end)
};

// Takes up to claimBatch of the rows no walker has claimed yet; 0 when none
// are left.
uint32_t claimRows(std::atomic<uint32_t>& unclaimed) {
  uint32_t left = unclaimed.load(std::memory_order_relaxed);
  while (left != 0 &&
         !unclaimed.compare_exchange_weak(left, left - std::min(left, claimBatch), std::memory_order_relaxed)) {
  }
  return std::min(left, claimBatch);
}

// The two walks run at once and their Walk objects lie side by side: the
// loop keeps what it updates on every row in locals, storing it once at the
// end, so the two cores do not pass one cache line back and forth.
void walkRows(ScanJob& job, Walk& walk) {
  dbEngine& engine = *job.engine;
  const unsigned n = job.workers;
  std::vector<std::vector<oid_t>> matches(n);
  unsigned owner = walk.firstNumber % n;
  dbRowWalk row(engine, walk.start, walk.direction);
  const bool forward = walk.direction == dbRowWalk::forward;
  uint32_t walked = 0;
  uint32_t claimed = 0;
  oid_t last = 0;
  while (row.current() != 0 && !job.stop.load(std::memory_order_relaxed)) {
    if (walked == claimed) {
      const uint32_t more = claimRows(job.unclaimed);
      if (more == 0) break;
      claimed += more;
    }
    const oid_t id = row.current();
    bool match = job.fast->ready() ? job.fast->test(engine.recordAddress(id))
                                   : testRecord(engine, job.condition, id, job.table, job.parameterBase);
    if (match) matches[owner].push_back(id);
    last = id;
    walked++;
    row.next();
    if (forward) {
      owner = owner + 1 == n ? 0 : owner + 1;
    } else {
      owner = owner == 0 ? n - 1 : owner - 1;
    }
  }
  walk.matches = std::move(matches);
  walk.walked = walked;
  walk.last = last;
  walk.beyond = row.current();
}

// Walks every row once: forward from the first row and backward from the
// last at once, each walker claiming rows as it goes, so that the walks
// meet wherever the faster one got to (a worker thread that starts late or
// shares its core takes fewer rows instead of holding up the select). The
// walks are trusted only when they meet exactly; a row count that disagrees
// with the list (which a sound file never has) falls back to one walk from
// the start.
std::vector<Walk> walkAllRows(ScanJob& job) {
  const dbTableDefinition* def = job.table;
  const uint32_t rows = def->nRows;
  std::vector<Walk> walks;
  if (rows >= 2 && def->lastRow != 0) {
    job.unclaimed = rows;
    walks.push_back({def->firstRow, dbRowWalk::forward, 0, {}});
    walks.push_back({def->lastRow, dbRowWalk::backward, rows - 1, {}});
    runEach(job, 2, [&](unsigned i) { walkRows(job, walks[i]); });
    const Walk& front = walks[0];
    const Walk& back = walks[1];
    if (job.failure || (front.walked + back.walked == rows && front.beyond == back.last)) {
      return walks;
    }
    walks.clear();
  }
  job.unclaimed = toTheEnd;
  walks.push_back({def->firstRow, dbRowWalk::forward, 0, {}});
  walkRows(job, walks[0]);
  job.rethrowFailure();
  return walks;
}

// Worker w's selection of the plain split: its matches in row order.
template <typename Sink>
void forEachMatch(const std::vector<Walk>& walks, unsigned w, Sink sink) {
  for (const Walk& walk : walks) {
    const std::vector<oid_t>& ids = walk.matches[w];
    if (walk.direction == dbRowWalk::forward) {
      for (oid_t id : ids) sink(id);
    } else {
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) sink(*it);
    }
  }
}

// Reading position in one worker's sorted selection; consumed segments are
// freed at once. The ids of a sorted selection name records all over the
// file, each read two dependent misses (index entry, then record): the
// input keeps its current record and asks early for the entries and the
// records of the ids ahead of it.
struct MergeInput {
  static constexpr uint32_t entriesAhead = 16;
  static constexpr uint32_t recordsAhead = 8;

  dbEngine& engine;
  dbSelection* selection;
  uint32_t offset = 0;
  const char* record = nullptr;  // of the current id

  bool done() const { return selection->head == nullptr; }
  oid_t id() const { return selection->head->ids[offset]; }
  void start() {
    if (done()) return;
    for (uint32_t k = 0; k < recordsAhead; k++) engine.prefetchIndexEntry(idAhead(k));
    read();
  }
  void advance() {
    if (++offset == selection->head->used) {
      selection->removeSegment(selection->head);
      offset = 0;
    }
    if (!done()) read();
  }

 private:
  void read() {
    engine.prefetchIndexEntry(idAhead(entriesAhead));
    engine.prefetchRecord(idAhead(recordsAhead));
    record = engine.recordAddress(id());
  }
  // The id k places on, 0 past the end (looked for in the next segment too).
  oid_t idAhead(uint32_t k) const {
    const dbSelection::segment* seg = selection->head;
    uint32_t at = offset + k;
    if (at < seg->used) return seg->ids[at];
    at -= seg->used;
    return seg->next != nullptr && at < seg->next->used ? seg->next->ids[at] : 0;
  }
};

void mergeSorted(dbEngine& engine, dbSelection& to, dbSelection* selections, unsigned n, const sortKey* keys) {
  std::vector<MergeInput> inputs;
  for (unsigned w = 0; w < n; w++) inputs.push_back({engine, &selections[w]});
  for (MergeInput& in : inputs) in.start();
  while (true) {
    MergeInput* best = nullptr;
    for (MergeInput& in : inputs) {
      if (in.done()) continue;
      // Strictly smaller only: on equal records the lower worker stays.
      if (best == nullptr || compareRecords(in.record, best->record, keys) < 0) best = &in;
    }
    if (best == nullptr) break;
    to.add(best->id());
    best->advance();
  }
}

}  // namespace

void parallelScan(dbEngine& engine, dbAnyCursor& cursor, const dbExprNode* condition, const sortKey* keys,
                  unsigned threads) {
  if (threads < 1) threads = 1;
  if (threads > 64) threads = 64;
  ScanJob job;
  job.engine = &engine;
  job.condition = condition;
  job.table = tableDefinitionOf(engine, cursor.getTable());
  job.parameterBase = dbCursorAccess::parameterBase(cursor);
  job.keys = keys;
  dbFastCondition fast;
  if (condition != nullptr && condition->code != opNone) fast.prepare(condition, job.parameterBase);
  job.fast = &fast;
  job.workers = threads;

  std::vector<Walk> walks = walkAllRows(job);
  job.rethrowFailure();

  if (keys == nullptr) {
    dbSelection& selection = dbCursorAccess::selection(cursor);
    for (unsigned w = 0; w < threads; w++) forEachMatch(walks, w, [&](oid_t id) { selection.add(id); });
    return;
  }
  // Each worker's selection is sorted on a thread of its own, then merged.
  std::unique_ptr<dbSelection[]> selections(new dbSelection[threads]);
  runEach(job, threads, [&](unsigned w) {
    forEachMatch(walks, w, [&](oid_t id) { selections[w].add(id); });
    sortSelection(engine, selections[w], keys);
  });
  job.rethrowFailure();
  mergeSorted(engine, dbCursorAccess::selection(cursor), selections.get(), threads, keys);
}

}  // namespace varnel
