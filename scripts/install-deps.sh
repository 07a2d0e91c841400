#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12.
# Idempotent: does nothing when every package is already present.
set -euo pipefail
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          liblmdb-dev libsqlite3-dev libedit-dev libcrypt-dev clang libclang-rt-14-dev ccache
          # the desktop demo: Qt 6 Widgets and PDF, a real X server for its window tests
          qt6-base-dev qt6-pdf-dev libgl-dev xvfb xauth xdotool x11-utils imagemagick
          fonts-dejavu-core fonts-liberation2
          # the demo's spreadsheet report
          libreoffice-calc libreoffice-core libreofficekit-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
