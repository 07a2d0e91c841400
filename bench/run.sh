#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; prints the median of each
# measurement and the engine/LMDB ratios of commit latency.
#   BUILD_DIR         build directory (default build/bench)
#   VARNEL_BENCH_DIR  where the database files go (default: inside BUILD_DIR,
#                     i.e. the disk of the checkout; never a memory file system)
#   REPETITIONS       runs of each benchmark (default 9), interleaved at random
#                     so that a change in the machine's load hits every
#                     benchmark alike
#   BULK_REPETITIONS  runs of each bulk insertion (default 3)
#   VARNEL_BENCH_MILLION=1  also insert 1,000,000 contracts in bulk (minutes)
#   VARNEL_BENCH_DEMO_QUERIES=1  also run the demo's four queries next to SQLite
#                     in memory (1,000,000 contracts: minutes)
#   VARNEL_BENCH_PEERS=1    also run the demo's whole workload next to SQLite and
#                     LMDB (bench/peers/run.sh, 1,000,000 contracts: minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/bench}
reps=${REPETITIONS:-9}
bulk_reps=${BULK_REPETITIONS:-3}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_BENCH=ON -DVARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target varnel_alloc_bench varnel_commit_bench \
  varnel_bulk_insert_bench >/dev/null

scratch=${VARNEL_BENCH_DIR:-$PWD/$build/scratch}
mkdir -p "$scratch"
export VARNEL_BENCH_DIR=$scratch

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
     "kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files:   $scratch on $(df -T "$scratch" | awk 'NR==2 {print $2 " (" $1 ")"}')"

for b in alloc commit; do
  "$build/bench/varnel_${b}_bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$build/${b}.csv" --benchmark_out_format=csv >"$build/${b}.txt"
done

# Median rows of both CSV files: name, wall-clock and CPU time per operation.
awk -F, '
  FNR == 1 || !/_median"/ { next }
  {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/real_time$/, "", name); sub(/^BM_/, "", name)
    ns = $3 * ($5 == "us" ? 1e3 : $5 == "ms" ? 1e6 : $5 == "s" ? 1e9 : 1)
    cpu = $4 * ($5 == "us" ? 1e3 : $5 == "ms" ? 1e6 : $5 == "s" ? 1e9 : 1)
    if (!(name in lat)) order[++n] = name
    lat[name] = ns; cpuns[name] = cpu
  }
  function show(ns) { return ns >= 1e6 ? sprintf("%.3f ms", ns / 1e6) : ns >= 1e3 ? sprintf("%.2f us", ns / 1e3) : sprintf("%.1f ns", ns) }
  END {
    printf "\n%-28s %14s %14s %14s\n", "benchmark (median of runs)", "latency", "cpu", "ops/s"
    # Repetitions run interleaved, so the files list them in any order.
    k = split("AllocateSpace/16 AllocateSpace/64 AllocateSpace/4096 AllocateRecord/64 " \
              "VarnelCommitInsert LmdbCommitInsert SqliteCommitInsert VarnelCommitUpdate LmdbCommitUpdate", known, " ")
    for (i = 1; i <= k; i++) listed[known[i]] = 1
    for (i = 1; i <= n; i++) if (!(order[i] in listed)) known[++k] = order[i]
    for (i = 1; i <= k; i++) {
      m = known[i]
      if (m in lat) printf "%-28s %14s %14s %14.0f\n", m, show(lat[m]), show(cpuns[m]), 1e9 / lat[m]
    }
    printf "(latency: wall-clock time per operation; ops/s = 1 / latency)\n"
    printf "\n"
    split("Insert Update", kinds, " ")
    for (k = 1; k <= 2; k++) {
      v = "VarnelCommit" kinds[k]; l = "LmdbCommit" kinds[k]
      if ((v in lat) && (l in lat) && lat[l] > 0)
        printf "commit %-6s latency varnel/lmdb = %.2f\n", tolower(kinds[k]), lat[v] / lat[l]
    }
    if (("VarnelCommitInsert" in lat) && ("SqliteCommitInsert" in lat))
      printf "commit insert latency varnel/sqlite = %.2f\n", lat["VarnelCommitInsert"] / lat["SqliteCommitInsert"]
  }' "$build/alloc.csv" "$build/commit.csv"

# Bulk insertion: median time of each count, contracts per second, the
# insertion and commit parts, and the engine/SQLite ratios.
"$build/bench/varnel_bulk_insert_bench" --benchmark_repetitions="$bulk_reps" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$build/bulk.csv" --benchmark_out_format=csv >"$build/bulk.txt"
awk -F, '
  /^name,/ { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
  !/_median"/ { next }
  {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/manual_time$/, "", name)
    sub(/\/iterations:1$/, "", name); sub(/^BM_/, "", name)
    split(name, part, "/"); engine = part[1]; n = part[2]
    scale = $col["time_unit"] == "ms" ? 1e-3 : $col["time_unit"] == "us" ? 1e-6 : $col["time_unit"] == "ns" ? 1e-9 : 1
    t[engine, n] = $col["real_time"] * scale; ins[engine, n] = $col["insert_s"]; com[engine, n] = $col["commit_s"]
    cpu[engine, n] = $col["cpu_s"]
    if (!(engine in seenEngine)) { engines[++ne] = engine; seenEngine[engine] = 1 }
    if (!(n in seenN)) { counts[++nn] = n; seenN[n] = 1 }
  }
  END {
    for (i = 2; i <= nn; i++) for (j = i; j > 1 && counts[j - 1] + 0 > counts[j] + 0; j--) {
      x = counts[j]; counts[j] = counts[j - 1]; counts[j - 1] = x
    }
    printf "\n%-30s %9s %9s %12s %9s %9s %9s\n", "bulk insert (median of runs)", "contracts", "total", "contracts/s", "insert", "commit", "cpu"
    for (j = 1; j <= nn; j++) for (i = 1; i <= ne; i++) {
      e = engines[i]; n = counts[j]
      if ((e, n) in t)
        printf "%-30s %9d %8.3fs %12.0f %8.3fs %8.3fs %8.3fs\n", e, n, t[e, n], n / t[e, n], ins[e, n], com[e, n], cpu[e, n]
    }
    printf "(total = insert + commit, wall-clock; cpu: CPU time of the process over both)\n"
    printf "\n"
    for (j = 1; j <= nn; j++) {
      n = counts[j]
      if (("VarnelBulkInsert", n) in t && ("SqliteBulkInsert", n) in t)
        printf "bulk insert %d contracts time varnel/sqlite = %.2f (cpu %.2f)\n", n,
               t["VarnelBulkInsert", n] / t["SqliteBulkInsert", n], cpu["VarnelBulkInsert", n] / cpu["SqliteBulkInsert", n]
      if (("VarnelBulkInsert", n) in t && ("SqliteBulkInsertDemoIndices", n) in t)
        printf "bulk insert %d contracts time varnel/sqlite with the demo indices = %.2f (cpu %.2f)\n", n,
               t["VarnelBulkInsert", n] / t["SqliteBulkInsertDemoIndices", n],
               cpu["VarnelBulkInsert", n] / cpu["SqliteBulkInsertDemoIndices", n]
    }
  }' "$build/bulk.csv"

if [ "${VARNEL_BENCH_PEERS:-0}" = 1 ]; then
  echo
  BUILD_DIR=$build VARNEL_BENCH_DIR=$scratch bash bench/peers/run.sh
fi

# The demo's own bulk insertion, progress reports on and off; with
# VARNEL_BENCH_DEMO_QUERIES=1 also its four queries next to SQLite in memory
# (1,000,000 contracts: minutes).
if cmake --build "$build" -j 2 --target varnel_demo_insertion_bench >/dev/null 2>&1; then
  echo
  "$build/bench/varnel_demo_insertion_bench"
fi
if [ "${VARNEL_BENCH_DEMO_QUERIES:-0}" = 1 ]; then
  cmake --build "$build" -j 2 --target varnel_demo_queries_bench >/dev/null
  echo
  "$build/bench/varnel_demo_queries_bench"
fi
