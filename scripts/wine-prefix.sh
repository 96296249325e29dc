#!/usr/bin/env bash
# Makes the private Wine prefix the Windows tests run in, once: initialised
# and reporting Windows 10 (Node.js refuses older versions).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$top/build/wineprefix}
export WINEDEBUG=-all
# Without address-space randomization, as cmake/wine-run says why.
norand=()
command -v setarch >/dev/null 2>&1 && norand=(setarch "$(uname -m)" -R)
if [ ! -f "$WINEPREFIX/.sbx-ready" ]; then
  mkdir -p "$WINEPREFIX"
  "${norand[@]}" wineboot -i >/dev/null 2>&1 || true
  "${norand[@]}" wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentVersion /d 10.0 /f >/dev/null 2>&1 || true
  "${norand[@]}" winecfg -v win10 >/dev/null 2>&1 || true
  wineserver -w || true
  touch "$WINEPREFIX/.sbx-ready"
fi
