#!/usr/bin/env bash
# Makes the private Wine prefix the Windows tests run in, once: initialised
# and reporting Windows 10 (Node.js refuses older versions).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$top/build/wineprefix}
export WINEDEBUG=-all
# Through the tests' own runner, so that these start as every Windows program of theirs does.
wine_run="$top/cmake/wine-run"
if [ ! -f "$WINEPREFIX/.sbx-ready" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine_run" wineboot.exe -i >/dev/null 2>&1 || true
  "$wine_run" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentVersion /d 10.0 /f >/dev/null 2>&1 || true
  "$wine_run" winecfg.exe -v win10 >/dev/null 2>&1 || true
  wineserver -w || true
  touch "$WINEPREFIX/.sbx-ready"
fi
