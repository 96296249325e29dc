#!/usr/bin/env bash
# Builds the Windows release archive: build/release/orvane-<version>-win32-x64.zip (a folder of
# the same name holding orvanesandbox.exe, orvane_proclist.node and README.md) and beside it
# orvane-<version>-win32-x64.sha256, the SHA-256 sums of the zip and of each file in it.
# Usage: scripts/release-windows.sh   (prints the zip's path last)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
version=$(head -n 1 VERSION)
name=orvane-$version-win32-x64
out=$top/build/release
rm -rf "$out"
mkdir -p "$out"

cmake --preset windows >/dev/null
cmake --build --preset windows --target orvanesandbox orvane_proclist >/dev/null
cmake --install build/windows --prefix "$out/install" --strip >/dev/null

# The archive is one flat folder: the program and the module side by side, and the README.
mkdir "$out/$name"
cp "$out/install/bin/orvanesandbox.exe" "$out/install/bin/orvane_proclist.node" \
   "$out/install/share/doc/orvane/README.md" "$out/$name/"
(cd "$out" && python3 -m zipfile -c "$name.zip" "$name/")
# The package is UNLICENSED (see package.json): there is no license text to ship.
(cd "$out" && sha256sum "$name.zip" "$name"/* >"$name.sha256")
rm -rf "$out/install"
echo "$out/$name.zip"
