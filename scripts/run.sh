#!/usr/bin/env bash
# Sets everything up, builds the varnel tool and shows a short end-to-end run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
tool=build/release/tools/varnel
demo=$(mktemp -d)/demo.mem
set -x
"$tool" create "$demo" --initial-size 1048576 --index-capacity 524288
"$tool" info "$demo"
"$tool" recover "$demo"
