#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (engine instrumented, ASan+UBSan)
# and runs each for a bounded time: FUZZ_SECONDS per target (default 60;
# FUZZ_FILE_SECONDS for the damaged-file target, after its seeds).
# A crash, hang (10 s per input) or leak fails the script; the offending
# input is left in build/fuzz/artifacts.
# Each run starts from a fixed -seed (FUZZ_SEED, default 1) and stops after
# a fixed number of inputs at the latest, so that on a fresh build directory
# it tries the same inputs in the same order on any machine: a slower one
# stops earlier, on the same path. Set FUZZ_RUNS=-1 for time alone.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
seed=${FUZZ_SEED:-1}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEL_FUZZ=ON -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz --target query_fuzz select_fuzz file_fuzz -j "$(nproc)"
mkdir -p build/fuzz/artifacts
run() {
  local name=$1 binary=$2 maxlen=$3 seeds=$4 runs=$5
  shift 5
  local corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "fuzzing $name for ${seconds}s"
  "$binary" "$corpus" "$seeds" -max_total_time="$seconds" -runs="${FUZZ_RUNS:-$runs}" -seed="$seed" -max_len="$maxlen" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/"$name"- "$@" \
    >"build/fuzz/$name.log" 2>&1 || { tail -60 "build/fuzz/$name.log"; echo "$name failed"; exit 1; }
  grep -E "stat::number_of_executed_units|Done" "build/fuzz/$name.log" | tail -2
}
run query build/fuzz/tests/query/fuzz/query_fuzz 512 tests/query/fuzz/seeds 800000
run select build/fuzz/tests/execution/fuzz/select_fuzz 256 tests/execution/fuzz/seeds 600000
# The damaged-file fuzzer: every seed (each a damage once found and mended)
# is replayed on its own first, then mutated for FUZZ_FILE_SECONDS (default
# 60, 0 replays only).
echo "replaying the damaged-file seeds"
build/fuzz/tests/storage/fuzz/file_fuzz -runs=0 tests/storage/fuzz/seeds >build/fuzz/file-seeds.log 2>&1 ||
  { tail -60 build/fuzz/file-seeds.log; echo "file seeds failed"; exit 1; }
file_seconds=${FUZZ_FILE_SECONDS:-60}
if [ "$file_seconds" != 0 ]; then
  seconds=$file_seconds run file build/fuzz/tests/storage/fuzz/file_fuzz 180 tests/storage/fuzz/seeds 6000
fi
