#!/usr/bin/env bash
# The release checks: packs the npm package and builds the Windows archive with their scripts,
# then tests both as a host developer and a user would get them. Needs the native and the
# windows builds (the scripts bring them up to date) and the Wine prefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
bash scripts/wine-prefix.sh
export ORVANE_PACKAGE ORVANE_ARCHIVE
ORVANE_PACKAGE=$(bash scripts/pack-proclist.sh | tail -n 1)
ORVANE_ARCHIVE=$(bash scripts/release-windows.sh | tail -n 1)
cd tests/release
PYTHONDONTWRITEBYTECODE=1 exec python3 -m unittest -v test_package test_archive
