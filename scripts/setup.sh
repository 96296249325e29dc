#!/usr/bin/env bash
# Installs what the build and the tests need, once. Safe to run again: it only
# installs what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

debs=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine wine64
      libboost1.81-dev libcli11-dev googletest libgtest-dev libbenchmark-dev
      nettle-dev curl python3
      bubblewrap  # kernel network confinement on Linux (bwrap --unshare-net)
      clang libclang-rt-14-dev  # the fuzz harnesses: clang's libFuzzer and sanitizer runtimes
      clang-format-14 clang-tidy-14  # scripts/check-style.sh, one pinned version
      python3-h2  # the HTTP/2 client of the end-to-end tests
      dpkg-dev)  # unpacks the source packages that scripts/build-mingw-deps.sh builds
# HTTP/2 (nghttp2): the library and its command-line clients at the version pinned in
# third_party/nghttp2.version, the same one the Windows build compiles from source.
nghttp2_version=$(tr -d '[:space:]' <"$here/third_party/nghttp2.version")
pinned=(libnghttp2-dev nghttp2-client)
# Node.js and npm come with the machine; Debian's packages only when they are missing.
command -v node >/dev/null 2>&1 || debs+=(nodejs)
command -v npm >/dev/null 2>&1 || debs+=(npm)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${pinned[@]}"; do
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$p" 2>/dev/null)" = "install ok installed $nghttp2_version" ] ||
    missing+=("$p=$nghttp2_version")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# What Debian packages only for the host, built for the Windows target.
bash "$here/scripts/build-mingw-deps.sh"

# npm packages (node-addon-api, node-api-headers, the Windows node.exe) from the lock file.
if [ -f "$here/package-lock.json" ]; then
  if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
