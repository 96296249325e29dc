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
      clang-format-14 clang-tidy-14)  # scripts/check-style.sh, one pinned version
# Node.js and npm come with the machine; Debian's packages only when they are missing.
command -v node >/dev/null 2>&1 || debs+=(nodejs)
command -v npm >/dev/null 2>&1 || debs+=(npm)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages (node-addon-api, node-api-headers, the Windows node.exe) from the lock file.
if [ -f "$here/package-lock.json" ]; then
  if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
