#!/usr/bin/env bash
# A user's session with the built demo, as a separate process on a private X
# server: keys only (mnemonics, tab switching, Return and Escape in the
# dialogs). Inserts buyers and products, then contracts through the progress
# window, prints a contract from this fresh working folder (where the report
# is built), runs a query and closes its result window, leaves by the Exit
# tab, then checks the database file and its row counts with the varnel tool.
# Arguments: the demo program, the varnel tool, the repository root, and 1
# when the demo was built with its report.
set -euo pipefail
demo=$1
tool=$2
root=$3
report=${4:-0}
. "$root/scripts/demo_x11.sh"
work=$(mktemp -d)
trap 'demo_stop_xvfb; rm -rf "$work"' EXIT
demo_start_xvfb
trap 'demo_stop_xvfb; rm -rf "$work"' EXIT
cd "$work"

main="Varnel Demo (Varnel Technology Company)"
QT_QPA_PLATFORM=xcb "$demo" &
pid=$!
demo_window "$main" >/dev/null
demo_window "Hiints" >/dev/null

# Alt+I opens the insert dialog; Escape cancels it and nothing happens.
demo_keys "$main" alt+i
demo_keys "Insert Buyer" Escape
demo_window_gone "Insert Buyer"
# Again, with 25 typed over the offered 100.
demo_keys "$main" alt+i
demo_keys "Insert Buyer" ctrl+a 2 5 Return
demo_keys "Varnel Demo" Return
demo_window_gone "Varnel Demo"

# The Product tab, and the 100 products offered.
demo_keys "$main" ctrl+Tab
demo_keys "$main" alt+i
demo_keys "Insert Product" Return
demo_keys "Varnel Demo" Return
demo_window_gone "Varnel Demo"

# The Contract tab: 300 contracts typed over the offered 50000; the
# progress window stays until the insertion thread has finished and its
# message is answered.
demo_keys "$main" ctrl+Tab
demo_keys "$main" alt+i
demo_keys "Insert Contract" ctrl+a 3 0 0 Return
demo_window "Insert record progress" >/dev/null
demo_keys "Done" Return
demo_window_gone "Done"
demo_window_gone "Insert record progress"

# Print: in a working folder with no workbook the template is copied in;
# the busy window shows while the office starts and fills it, then the
# preview, which Escape closes.
if [ "$report" = 1 ]; then
  [ ! -e contract.xls ] || { echo "the working folder is not fresh" >&2; exit 1; }
  # The busy window may be up for well under a second when the office's
  # files are cached, so a watcher polls for it without pause meanwhile.
  seen="$work.busy"
  (
    until xdotool search --onlyvisible --name "$(demo_title_pattern "Contract report")" >/dev/null 2>&1; do :; done
    touch "$seen"
  ) &
  watcher=$!
  demo_keys "$main" alt+p
  # A cold office takes many seconds to start.
  for i in $(seq 1 1200); do
    xdotool search --onlyvisible --name "$(demo_title_pattern "Print Preview")" >/dev/null 2>&1 && break
    sleep 0.1
  done
  # A watcher that saw the window is about to end on its own.
  for i in $(seq 1 20); do
    kill -0 "$watcher" 2>/dev/null || break
    sleep 0.1
  done
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  busy_seen=0
  [ ! -e "$seen" ] || busy_seen=1
  rm -f "$seen"
  [ "$busy_seen" = 1 ] || { echo "no busy window while the report was made" >&2; exit 1; }
  demo_keys "Print Preview" Escape
  demo_window_gone "Print Preview"
  demo_window_gone "Contract report"
  [ -s contract.xls ] || { echo "no workbook copied into the working folder" >&2; exit 1; }
  echo "keyboard session: the report previewed from a fresh folder"
else
  echo "keyboard session: built without the report, Print not tried"
fi

# The Query tab: Answer Expensive with the values offered; Escape closes
# the result window.
demo_keys "$main" ctrl+Tab
demo_keys "$main" alt+a
demo_keys "Query Result List" Escape
demo_window_gone "Query Result List"

# The Exit tab: Escape answers No.
demo_keys "$main" ctrl+Tab
demo_keys "Confirm" Escape
demo_window_gone "Confirm"
# The question put the Query tab back. Backwards over every tab to Exit,
# Yes this time, then Close on the About box.
for tab in Contract Product Buyer Exit; do
  demo_keys "$main" ctrl+shift+Tab
done
demo_keys "Confirm" Return
demo_keys "About" Return
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "the demo ended with status $status" >&2; exit 1; }

"$tool" check varnel.mem
tables=$("$tool" tables varnel.mem)
rows() { printf '%s\n' "$tables" | sed -n "s/^table \"$1\": .*nRows=\\([0-9]*\\).*/\\1/p"; }
[ "$(rows rBuyer)" = 25 ] || { echo "rBuyer rows: $(rows rBuyer), expected 25" >&2; exit 1; }
[ "$(rows rProduct)" = 100 ] || { echo "rProduct rows: $(rows rProduct), expected 100" >&2; exit 1; }
[ "$(rows rContract)" = 300 ] || { echo "rContract rows: $(rows rContract), expected 300" >&2; exit 1; }
echo "keyboard session: 25 buyers, 100 products and 300 contracts stored, file checked"
