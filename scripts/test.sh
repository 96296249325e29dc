#!/usr/bin/env bash
# The test command: installs what is missing, builds every preset and runs every test:
# native, the Windows build under Wine, the native build under ASan + UBSan, the threaded
# parts under ThreadSanitizer, a short run of every fuzz harness ("fuzz": scripts/fuzz.sh,
# which builds the fuzz preset), and the formatting and clang-tidy checks ("style",
# scripts/check-style.sh).
# Usage: scripts/test.sh [preset...]   (default: native windows asan tsan fuzz style)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

presets=("$@")
((${#presets[@]})) || presets=(native windows asan tsan fuzz style)

status=0
failed=()
for p in "${presets[@]}"; do
  if [ "$p" = fuzz ]; then
    # Each harness from its seed corpus for a bounded time; longer runs: docs/fuzzing.md.
    echo "== fuzz: ${FUZZ_SECONDS:-30}s per harness"
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || { status=1; failed+=(fuzz); }
    continue
  fi
  if [ "$p" = style ]; then
    bash scripts/check-style.sh || { status=1; failed+=(style); }
    continue
  fi
  echo "== $p: configure and build"
  if [ "$p" = windows ]; then
    bash scripts/wine-prefix.sh
    # One wineserver for the whole run: without it every test program pays Wine's start-up.
    WINEPREFIX="$top/build/wineprefix" wineserver -p 900 || true
    # Start Wine's own services now, detached from the test's pipes: the first Windows
    # program would otherwise leave them holding its output open, and CTest would wait on it.
    "$top/cmake/wine-run" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
  fi
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)"
  echo "== $p: tests"
  ctest --preset "$p" -j 2 || { status=1; failed+=("$p"); }
done
# The release side needs both builds: the npm package carries both modules.
if [[ " ${presets[*]} " == *" native "* && " ${presets[*]} " == *" windows "* ]]; then
  echo "== release: npm package and Windows archive"
  bash tests/release/run.sh || { status=1; failed+=(release); }
fi
WINEPREFIX="$top/build/wineprefix" wineserver -k 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  # Again at the end, where a log cut short still shows it.
  for p in "${failed[@]}"; do
    if [ -d "build/$p/Testing" ]; then python3 scripts/ctest-failures.py "build/$p"; fi
  done
  echo "== some tests failed: ${failed[*]}"
fi
exit "$status"
