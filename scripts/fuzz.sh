#!/usr/bin/env bash
# Builds the libFuzzer harnesses in sandbox/fuzz with clang (ASan + UBSan) straight from the
# portable sources and runs each for a bounded time on a scratch copy of its seed corpus.
# Not part of CI. Usage: scripts/fuzz.sh [seconds per harness, default 60] [harness...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
out=${FUZZ_OUT:-$root/build/fuzz}
mkdir -p "$out/shim"
ln -sfn /usr/include/boost "$out/shim/boost"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/sandbox/src" -isystem "$out/shim")
src=$root/sandbox/src
common=("$src/common/json.cpp" "$src/common/unicode.cpp" "$src/common/boost_json.cpp")
matcher=("$src/network/matcher/matcher.cpp" "$src/network/matcher/ip_address.cpp")

sources_for() {
    case $1 in
        fuzz_policy_file) echo "$src/main/policy_file.cpp $src/platform/posix/fs.cpp $src/platform/posix/error.cpp ${common[*]}" ;;
        fuzz_policy_network) echo "$src/network/policy/network_policy.cpp ${matcher[*]} ${common[*]}" ;;
        fuzz_rules_match) echo "${matcher[*]} $src/common/unicode.cpp" ;;
        *) echo "" ;;
    esac
}

status=0
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    names=(fuzz_policy_file fuzz_policy_network fuzz_rules_match)
fi
for name in "${names[@]}"; do
    extra=$(sources_for "$name")
    [ -n "$extra" ] || { echo "unknown harness $name" >&2; exit 2; }
    echo "== building $name"
    # shellcheck disable=SC2086
    "$cxx" "${flags[@]}" "$root/sandbox/fuzz/$name.cpp" $extra -o "$out/$name"
    corpus=$out/corpus/$name
    mkdir -p "$corpus"
    cp -n "$root/sandbox/fuzz/corpus/${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
    echo "== running $name for ${seconds}s"
    # A finding is written to $out/crash-* and fails the script; the other harnesses still run.
    if ! (cd "$out" && "./$name" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        "$corpus" > "$out/$name.log" 2>&1); then
        status=1
        grep -E "ERROR|SUMMARY|Test unit written" "$out/$name.log" || true
    fi
    grep -E "^Done|stat::number_of_executed_units|stat::new_units_added" "$out/$name.log" || true
done
exit $status
