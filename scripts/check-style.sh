#!/usr/bin/env bash
# The tree's habits, checked by the test command:
#   - every C++ source and header is as clang-format leaves it (.clang-format);
#   - every layer of the sandbox is clean under clang-tidy (.clang-tidy), read with the
#     native build's compile commands: the host's platform side only, since those are the
#     native build's.
# Both tools are Debian's clang 14 (the versioned names, so that a newer default never
# reformats the tree under us). Fix formatting with: scripts/check-style.sh --fix
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=clang-format-14
tidy=clang-tidy-14

if [ "${1:-}" = --fix ]; then
    git ls-files -z '*.cpp' '*.hpp' '*.h' ':!:third_party/*' | xargs -0 "$format" -i
    exit 0
fi

status=0
echo "== style: clang-format"
mapfile -d '' sources < <(git ls-files -z '*.cpp' '*.hpp' '*.h' ':!:third_party/*')
if ! "$format" --dry-run --Werror "${sources[@]}"; then
    echo "style: files above are not formatted (scripts/check-style.sh --fix)" >&2
    status=1
fi

echo "== style: clang-tidy on the layers"
build=$root/build/native
if [ ! -f "$build/compile_commands.json" ]; then
    cmake --preset native >/dev/null
fi
mapfile -d '' layers < <(git ls-files -z 'sandbox/src/*.cpp' ':!:sandbox/src/platform/win32/*' \
    ':!:sandbox/src/platform/testing/win32/*')
if ! printf '%s\0' "${layers[@]}" |
        xargs -0 -n 4 -P "$(nproc)" "$tidy" -p "$build" --quiet 2>/dev/null; then
    echo "style: clang-tidy found the problems above" >&2
    status=1
fi
exit "$status"
