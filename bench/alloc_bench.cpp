// Allocation inside one transaction: space of a small object and of a page,
// and a whole record (id + space + header). Every so often the transaction
// is rolled back, outside the timing, which frees everything it took: the
// file stays at a steady size and the measurement stays on the allocator.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_support.h"
#include "storage/engine.h"
#include "storage/engine_access.h"

namespace varnel::bench {
namespace {

// About 4 MB per transaction, between 1024 and 65536 allocations.
int64_t batchFor(uint32_t size) {
  int64_t n = (int64_t{4} << 20) / size;
  return n < 1024 ? 1024 : n > 65536 ? 65536 : n;
}

template <class Allocate>
void allocationLoop(benchmark::State& state, uint32_t size, Allocate allocate) {
  BenchDatabase b;
  if (!b.isOpen()) {
    state.SkipWithError("cannot open the database");
    return;
  }
  const int64_t batch = batchFor(size);
  int64_t inBatch = 0;
  require(engineOf(b.db).enterTransaction(true), b.db, "entering the transaction");
  for (auto _ : state) {
    benchmark::DoNotOptimize(allocate(b.db, size));
    if (++inBatch == batch) {
      state.PauseTiming();
      require(b.db.rollback(), b.db, "the rollback");
      require(engineOf(b.db).enterTransaction(true), b.db, "entering the transaction");
      inBatch = 0;
      state.ResumeTiming();
    }
  }
  require(b.db.rollback(), b.db, "the rollback");
  state.SetItemsProcessed(state.iterations());
}

void BM_AllocateSpace(benchmark::State& state) {
  allocationLoop(state, static_cast<uint32_t>(state.range(0)),
                 [](varnelDatabase& db, uint32_t size) { return engineOf(db).allocateSpace(size); });
}
BENCHMARK(BM_AllocateSpace)->Arg(16)->Arg(64)->Arg(4096);

void BM_AllocateRecord(benchmark::State& state) {
  allocationLoop(state, static_cast<uint32_t>(state.range(0)), [](varnelDatabase& db, uint32_t size) {
    oid_t id = engineOf(db).allocateRecord(size);
    std::memset(engineOf(db).recordAddress(id) + sizeof(dbRecordHeader), 0x5A, size - sizeof(dbRecordHeader));
    return id;
  });
}
BENCHMARK(BM_AllocateRecord)->Arg(payloadSize);

}  // namespace
}  // namespace varnel::bench

BENCHMARK_MAIN();
