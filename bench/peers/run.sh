#!/usr/bin/env bash
# The demo's workload on the engine, SQLite (WAL file and in memory) and
# LMDB in one run: builds the program (Release) and runs it. Arguments go to
# the program, e.g.  bash bench/peers/run.sh --contracts 100000
#   BUILD_DIR         build directory (default build/bench)
#   VARNEL_BENCH_DIR  where the database files go (default: inside BUILD_DIR,
#                     on the checkout's disk; never a memory file system)
# The table goes to standard output, the figures as JSON to
# bench/peers/results.json (--json PATH to change), progress to standard error.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_BENCH=ON -DVARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target varnel_peers_bench >/dev/null
scratch=${VARNEL_BENCH_DIR:-$PWD/$build/scratch}
mkdir -p "$scratch"
VARNEL_BENCH_DIR=$scratch exec "$build/bench/peers/varnel_peers_bench" "$@"
