#!/usr/bin/env bash
# Takes pictures of the demo's tabs and dialogs on a private X server and
# saves them in docs/screenshots/. The demo starts on a database filled by
# 'varnel generate', so every tab has something to show; where the report
# is built, the Contract tab's Print runs there too, in that fresh working
# folder with no workbook, as a new user's first Print. The progress window
# and the result window's three modes are saved by the demo's tests, which
# take them at the moment they check. BUILD_DIR names a build to use
# (default build/release, configured and built here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
build="${BUILD_DIR:-build/release}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target varnel_demo varnel_cli demo_app_tests
# The report is built only where its office kit is found.
report=0
if [ -d "$build/tests/demo_report" ]; then
  cmake --build "$build" -j "$(nproc)" --target varnel-report
  report=1
fi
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
# The main window enlarged: the list takes the room, its columns fit.
xdotool windowsize "$(demo_window "$main")" 900 600
sleep 0.5
demo_shot "$main" "$out/buyer-tab-enlarged.png"
xdotool windowsize "$(demo_window "$main")" 535 381
sleep 0.5
demo_keys "$main" ctrl+Tab
demo_shot "$main" "$out/product-tab.png"
demo_keys "$main" alt+i
demo_shot "Insert Product" "$out/insert-product-dialog.png"
demo_keys "Insert Product" Escape
demo_keys "$main" ctrl+Tab
demo_shot "$main" "$out/contract-tab.png"
# The selection dialogs, from the tab's Select Product and Select Buyer.
demo_click "$main" 465 193
demo_shot "Product List" "$out/select-product-dialog.png"
demo_keys "Product List" Escape
demo_window_gone "Product List"
demo_click "$main" 465 219
demo_shot "Select Buyer" "$out/select-buyer-dialog.png"
demo_keys "Select Buyer" Escape
demo_window_gone "Select Buyer"
# Print from this fresh folder: the preview once the office has started
# and filled the copied workbook (its first start takes a while).
if [ "$report" = 1 ]; then
  demo_keys "$main" alt+p
  for i in $(seq 1 1200); do
    xdotool search --onlyvisible --name "$(demo_title_pattern "Print Preview")" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1
  demo_shot "Print Preview" "$out/report-preview.png"
  demo_keys "Print Preview" Escape
  demo_window_gone "Print Preview"
  [ -s contract.xls ] || { echo "Print made no workbook in the working folder" >&2; exit 1; }
fi
demo_keys "$main" ctrl+Tab
demo_shot "$main" "$out/query-tab.png"
demo_keys "$main" ctrl+Tab
demo_shot "Confirm" "$out/exit-question.png"
demo_keys "Confirm" Return
demo_shot "About" "$out/about-box.png"
demo_keys "About" Return
wait "$pid"
cd "$root"
demo_stop_xvfb

# The test-taken pictures: offscreen for the demo's windows; the report's
# busy window, which may be up too briefly to catch here, on Xvfb by the
# report's test that prints from an empty working folder.
VARNEL_DEMO_SCREENSHOTS="$out" QT_QPA_PLATFORM=offscreen HOME="$work" \
  "$build/tests/demo_app/demo_app_tests" InsertionTest cancelRollsTheBatchBack >/dev/null
VARNEL_DEMO_SCREENSHOTS="$out" QT_QPA_PLATFORM=offscreen HOME="$work" \
  "$build/tests/demo_app/demo_app_tests" QueryTabTest >/dev/null
if [ "$report" = 1 ]; then
  HOME="$work" bash demo/report/take_screenshot.sh "$build" "$work/preview.png" "$out/report-busy.png" >/dev/null
fi
echo "pictures saved in $out"
ls "$out"
