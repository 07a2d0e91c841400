#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; prints the median of each
# measurement and the engine/LMDB ratios of commit latency.
#   BUILD_DIR         build directory (default build/bench)
#   VARNEL_BENCH_DIR  where the database files go (default: inside BUILD_DIR,
#                     i.e. the disk of the checkout; never a memory file system)
#   REPETITIONS       runs of each benchmark (default 9), interleaved at random
#                     so that a change in the machine's load hits every
#                     benchmark alike
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/bench}
reps=${REPETITIONS:-9}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_BENCH=ON -DVARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target varnel_alloc_bench varnel_commit_bench >/dev/null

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
