#!/usr/bin/env bash
# Builds the libraries that Debian packages only for the host as static libraries for the
# Windows target: nghttp2, from Debian's own source package of the pinned version with
# Debian's patches applied, so that both targets run the same code. The result goes to
# build/deps/nghttp2-mingw (where the windows preset looks for it) with a stamp of the
# version and of this recipe; when the stamp matches, this does nothing.
# Usage: scripts/build-mingw-deps.sh [PREFIX]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(tr -d '[:space:]' <"$top/third_party/nghttp2.version")
prefix=${1:-$top/build/deps/nghttp2-mingw}
stamp=$(printf '%s\n%s' "$version" "$(sha256sum <"$0" | cut -c1-64)")

if [ -f "$prefix/lib/libnghttp2.a" ] && [ "$(cat "$prefix/.version" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi
echo "setup: building nghttp2 $version for mingw in $prefix"
work=$(mktemp -d "${TMPDIR:-/tmp}/sbx-nghttp2.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt downloads as its own unprivileged user

# The source package comes from the archives that serve the pinned binary package, through
# a private source list: the machine's own apt configuration stays as it is.
apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/sources"
     -o Dir::State::Lists="$work/lists" -o Dir::Cache::Archives="$work/archives")
mkdir -p "$work/sources" "$work/lists/partial" "$work/archives/partial"
# "libnghttp2-dev | 1.52.0-1+deb12u3 | http://deb.debian.org/debian bookworm/main amd64 Packages"
apt-cache madison libnghttp2-dev | awk -F' [|] ' -v v="$version" '
  $2 == v { split($3, f, " "); n = split(f[2], sc, "/");
            print "deb-src " f[1] " " sc[1] " " sc[2] }' | sort -u >"$work/sources/deb-src.list"
if [ ! -s "$work/sources/deb-src.list" ]; then
  echo "setup: no apt source offers libnghttp2-dev $version (third_party/nghttp2.version);" \
       "run apt-get update, or move the pin to the version apt-cache policy shows" >&2
  exit 1
fi
apt-get "${apt[@]}" update -qq
# Unpacking applies the Debian patches (dpkg-source -x).
(cd "$work" && apt-get "${apt[@]}" source "nghttp2=$version" >"$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; exit 1; }
grep -E 'applying|dpkg-source: info' "$work/source.log" | sed 's/^/setup: /' || true
src=$(find "$work" -maxdepth 1 -type d -name 'nghttp2-*' | head -n 1)

cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  `# mingw has both clock_gettime (winpthread) and GetTickCount64, and this release's` \
  `# clock_gettime branch then calls a helper that only exists without GetTickCount64:` \
  `# the library builds but fails to link. Windows' own clock it is.` \
  -DHAVE_CLOCK_GETTIME=0 \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
cmake --install "$work/build" >/dev/null
echo "$stamp" >"$prefix/.version"
