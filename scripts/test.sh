#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build, then the whole
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer, the
# engine's suites under ThreadSanitizer, then the fuzz targets for a bounded
# time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FAULT_HOOKS=ON -DVARNEL_BUILD_BENCH=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_FAULT_HOOKS=ON -DVARNEL_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
# The engine's threaded code (locks, delayed commit, parallel scans, shared
# compilers) under ThreadSanitizer; the tool and demo tests add nothing there.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FAULT_HOOKS=ON -DVARNEL_TSAN=ON
cmake --build build/tsan -j "$jobs" --target platform_tests storage_tests schema_tests query_tests execution_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" -E _NOT_BUILT
# The query compiler and evaluator under libFuzzer, for a bounded time.
bash scripts/fuzz.sh
echo "all tests passed"
