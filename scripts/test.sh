#!/usr/bin/env bash
# The test command: installs what is missing, builds every preset and runs every test:
# native, the Windows build under Wine, and the native build under ASan + UBSan.
# Usage: scripts/test.sh [preset...]   (default: native windows asan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

presets=("$@")
((${#presets[@]})) || presets=(native windows asan)

status=0
for p in "${presets[@]}"; do
  echo "== $p: configure and build"
  if [ "$p" = windows ]; then
    bash scripts/wine-prefix.sh
    # One wineserver for the whole run: without it every test program pays Wine's start-up.
    WINEPREFIX="$top/build/wineprefix" wineserver -p 900 || true
  fi
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)"
  echo "== $p: tests"
  ctest --preset "$p" -j 2 || status=1
done
WINEPREFIX="$top/build/wineprefix" wineserver -k 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "== some tests failed"
fi
exit "$status"
