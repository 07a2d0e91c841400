#!/usr/bin/env bash
# Takes pictures of the demo's tabs and dialogs on a private X server and
# saves them in docs/screenshots/. The demo starts on a database filled by
# 'varnel generate', so every tab has something to show. BUILD_DIR names a
# build to use (default build/release, configured and built here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
build="${BUILD_DIR:-build/release}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target varnel_demo varnel_cli
demo="$root/$build/demo/app/varnel-demo"
tool="$root/$build/tools/varnel"
out="$root/docs/screenshots"
mkdir -p "$out"

. scripts/demo_x11.sh
work=$(mktemp -d)
demo_start_xvfb
trap 'demo_stop_xvfb; rm -rf "$work"' EXIT
cd "$work"
"$tool" generate varnel.mem --buyers 300 --products 80 --contracts 2000 --seed 7 >/dev/null

main="Varnel Demo (Varnel Technology Company)"
QT_QPA_PLATFORM=xcb "$demo" &
pid=$!
demo_shot "$main" "$out/buyer-tab.png"
demo_shot "Hiints" "$out/guide-window.png"
demo_keys "$main" alt+i
demo_shot "Insert Buyer" "$out/insert-buyer-dialog.png"
demo_keys "Insert Buyer" Return
demo_shot "Varnel Demo" "$out/message-box.png"
demo_keys "Varnel Demo" Return
demo_shot "$main" "$out/buyer-tab-inserted.png"
demo_keys "$main" ctrl+Tab
demo_shot "$main" "$out/product-tab.png"
demo_keys "$main" alt+i
demo_shot "Insert Product" "$out/insert-product-dialog.png"
demo_keys "Insert Product" Escape
demo_keys "$main" ctrl+Tab
demo_shot "$main" "$out/contract-tab.png"
demo_keys "$main" ctrl+Tab
demo_shot "$main" "$out/query-tab.png"
demo_keys "$main" ctrl+Tab
demo_shot "Confirm" "$out/exit-question.png"
demo_keys "Confirm" Return
demo_shot "About" "$out/about-box.png"
demo_keys "About" Return
wait "$pid"
echo "pictures saved in $out"
ls "$out"
