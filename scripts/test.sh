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
  [ "$p" = windows ] && bash scripts/wine-prefix.sh
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)"
  echo "== $p: tests"
  ctest --preset "$p" -j 2 || status=1
done
if [ "$status" -ne 0 ]; then
  echo "== some tests failed"
fi
exit "$status"
