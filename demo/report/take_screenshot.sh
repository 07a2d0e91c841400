#!/usr/bin/env bash
# Takes the report preview's screenshot under a virtual X server:
#   demo/report/take_screenshot.sh [BUILD_DIR] [OUTPUT.png]
# It runs the report's round-trip test on the real X platform with a fresh home.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/test}
output=$(realpath -m "${2:-docs/screenshots/report-preview.png}")
mkdir -p "$(dirname "$output")"
VARNEL_REPORT_SCREENSHOT="$output" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build/tests/demo_report/demo_report_tests" reportRoundTrip
echo "saved $output"
