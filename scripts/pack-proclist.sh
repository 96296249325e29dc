#!/usr/bin/env bash
# Builds the npm package of the process-list module with `npm pack`:
# build/package/orvane-proclist-<version>.tgz, holding the module prebuilt for linux-x64 (the
# native build) and win32-x64 (the mingw build) under prebuilds/, its loader, types and README.
# Usage: scripts/pack-proclist.sh   (prints the tarball's path last)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
version=$(head -n 1 VERSION)
out=$top/build/package
stage=$out/stage
rm -rf "$stage" "$out/install"
mkdir -p "$stage"

# The module as each build installs it (stripped), then into the prebuildify layout.
for preset in native windows; do
  case $preset in
    native) platform=linux-x64 ;;
    windows) platform=win32-x64 ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target orvane_proclist >/dev/null
  cmake --install "build/$preset" --prefix "$out/install/$preset" --component orvane_proclist --strip >/dev/null
  mkdir -p "$stage/prebuilds/$platform"
  find "$out/install/$preset" -name orvane_proclist.node -exec cp {} "$stage/prebuilds/$platform/" \;
  test -f "$stage/prebuilds/$platform/orvane_proclist.node"
done

cp proclist/package/index.js proclist/package/index.d.ts proclist/package/README.md "$stage/"
node -e '
  const fs = require("fs");
  const [template, target, version] = process.argv.slice(1);
  const pkg = { name: undefined, version, ...JSON.parse(fs.readFileSync(template, "utf8")) };
  fs.writeFileSync(target, JSON.stringify(pkg, null, 2) + "\n");
' proclist/package/package.json "$stage/package.json" "$version"

rm -f "$out"/orvane-proclist-*.tgz
(cd "$stage" && npm pack --pack-destination "$out" --loglevel=error >/dev/null)
echo "$out/orvane-proclist-$version.tgz"
