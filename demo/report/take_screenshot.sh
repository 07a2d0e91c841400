#!/usr/bin/env bash
# Takes the report's screenshots under a virtual X server:
#   demo/report/take_screenshot.sh [BUILD_DIR] [PREVIEW.png] [BUSY.png]
# It runs the report's tests on the real X platform with a fresh home: the
# round trip for the print preview, the report from an empty working folder
# for the window shown while the office fills the workbook.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/test}
output=$(realpath -m "${2:-docs/screenshots/report-preview.png}")
busy=$(realpath -m "${3:-docs/screenshots/report-busy.png}")
mkdir -p "$(dirname "$output")" "$(dirname "$busy")"
VARNEL_REPORT_SCREENSHOT="$output" VARNEL_BUSY_SCREENSHOT="$busy" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build/tests/demo_report/demo_report_tests" reportRoundTrip freshFolderReport
echo "saved $output and $busy"
