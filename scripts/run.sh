#!/usr/bin/env bash
# Sets everything up, builds the desktop demo and starts it in a working
# folder of its own (VARNEL_DEMO_DIR, by default ~/varnel-demo, made on the
# first run), where it keeps its database file varnel.mem and, from the first
# report on, the report's workbook contract.xls. With a display
# the demo's window opens; without one the demo runs on a private X server,
# its main window and guide window are saved as pictures, and the script
# says where they are and how to see the demo itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF >/dev/null
# The report's helper and workbook template come with the demo when the
# report is built at all (it needs the office's development headers).
targets=(varnel_demo)
available=$(cmake --build build/release --target help 2>/dev/null || true)
for target in varnel-report contract_template; do
  if grep -qE "(^|[ .:])$target([ :]|$)" <<<"$available"; then targets+=("$target"); fi
done
cmake --build build/release -j "$(nproc)" --target "${targets[@]}"
demo="$root/build/release/demo/app/varnel-demo"
work="${VARNEL_DEMO_DIR:-$HOME/varnel-demo}"
mkdir -p "$work"
cd "$work"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "Starting the Varnel demo in $work"
  exec "$demo"
fi

# No display: run it on Xvfb and show what it looks like.
. "$root/scripts/demo_x11.sh"
demo_start_xvfb
shots="$work/screenshots"
mkdir -p "$shots"
QT_QPA_PLATFORM=xcb "$demo" &
pid=$!
demo_shot "Varnel Demo (Varnel Technology Company)" "$shots/main-window.png"
demo_shot "Hiints" "$shots/guide-window.png"
# Leave by the Exit tab: Yes on "Close application ?", then Close on the About box.
demo_keys "Varnel Demo (Varnel Technology Company)" ctrl+shift+Tab
demo_keys "Confirm" Return
demo_keys "About" Return
wait "$pid"
cat <<MSG

No display here, so the demo ran on a virtual X server (Xvfb). Pictures of it:
  $shots/main-window.png
  $shots/guide-window.png
Its database is $work/varnel.mem.

To use the demo, run this command again where a display is available
(a desktop session, or ssh -X), or start it directly:
  cd "$work" && "$demo"
MSG
