#!/usr/bin/env bash
# Builds the libFuzzer harnesses in sandbox/fuzz with clang (ASan + UBSan) straight from the
# portable sources and runs each for a bounded time on a scratch copy of its seed corpus
# (sandbox/fuzz/corpus/<harness>). scripts/test.sh runs it with a short time per harness; long
# runs (see docs/fuzzing.md) give it more time or a run count.
# Usage: scripts/fuzz.sh [seconds per harness, default 60] [harness...]
#   FUZZ_RUNS=N   stop each harness after N executions instead (the time still bounds it)
#   FUZZ_OUT=dir  where builds, scratch corpora, logs and reproducers go (default build/fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
out=${FUZZ_OUT:-$root/build/fuzz}
mkdir -p "$out/shim"
ln -sfn /usr/include/boost "$out/shim/boost"
cxx=${CXX_FUZZ:-clang++}
# SBX_HOST_WINDOWS: the host family, which CMake defines with the platform side it builds.
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DSBX_HOST_WINDOWS=0 -I"$root/sandbox/src" -isystem "$out/shim")
src=$root/sandbox/src
common=("$src/common/json.cpp" "$src/common/unicode.cpp" "$src/common/boost_json.cpp" "$src/common/port.cpp")
matcher=("$src/core/matcher/matcher.cpp" "$src/core/matcher/ip_address.cpp")
posix=("$src"/platform/*.cpp)
for f in "$src"/platform/posix/*.cpp; do
    # entry.cpp holds the program's main; libFuzzer brings its own.
    [ "${f##*/}" = entry.cpp ] || posix+=("$f")
done
logging=("$src"/core/logging/*.cpp "$src/core/matcher/decision.cpp")
# The decision log's file, with SHA-256 through the platform layer.
log_file=("$src/log/decision_log.cpp" "${posix[@]}" -l:libnettle.a)

sources_for() {
    case $1 in
        fuzz_policy_file) echo "$src/main/policy_file.cpp $src/platform/posix/fs.cpp $src/platform/posix/error.cpp ${common[*]}" ;;
        fuzz_policy_network) echo "$src/core/policy/network_policy.cpp ${matcher[*]} ${common[*]}" ;;
        fuzz_rules_match) echo "${matcher[*]} $src/common/unicode.cpp" ;;
        socks_request_fuzz) echo "$src/proxy/socks5_request.cpp $src/core/matcher/ip_address.cpp $src/common/unicode.cpp" ;;
        http_request_fuzz|http_split_host_port_fuzz)
            echo "$src/proxy/http_request.cpp ${logging[*]} ${matcher[*]} ${common[*]}" ;;
        # It runs the proxy's coroutines, and clang 14 cannot place UBSan's function-type data
        # before a coroutine's split parts ("Cannot represent a difference across sections").
        response_framing_fuzz)
            echo "-fno-sanitize=function $src/proxy/http_exchange.cpp $src/proxy/http_request.cpp ${logging[*]} ${matcher[*]} ${common[*]}" ;;
        http2_request_fuzz)
            echo "$src/proxy/http2_request.cpp $src/proxy/http_request.cpp ${logging[*]} ${matcher[*]} ${common[*]}" ;;
        proxy_handshake_fuzz)
            echo "$src/proxy/proxy_start.cpp $src/core/env/command_line.cpp $src/core/env/child_environment.cpp $src/core/env/environment_block.cpp ${logging[*]} ${matcher[*]} ${common[*]} ${posix[*]} -l:libnettle.a" ;;
        decision_log_fuzz) echo "${log_file[*]} ${logging[*]} ${matcher[*]} ${common[*]}" ;;
        *) echo "unknown" ;;
    esac
}

all=(fuzz_policy_file fuzz_policy_network fuzz_rules_match socks_request_fuzz http_request_fuzz
     http_split_host_port_fuzz proxy_handshake_fuzz decision_log_fuzz response_framing_fuzz
     http2_request_fuzz)
status=0
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    names=("${all[@]}")
fi
runs=()
[ -z "${FUZZ_RUNS:-}" ] || runs=(-runs="$FUZZ_RUNS")
for name in "${names[@]}"; do
    extra=$(sources_for "$name")
    [ "$extra" != unknown ] || { echo "unknown harness $name" >&2; exit 2; }
    corpus_name=${name#fuzz_}
    corpus_name=${corpus_name%_fuzz}
    # Built again only when a source is newer than the harness.
    if [ ! -x "$out/$name" ] || [ -n "$(find "$src" "$root/sandbox/fuzz/$name.cpp" "$root"/sandbox/fuzz/*.hpp -newer "$out/$name" \
            -name '*.[ch]pp' -print -quit)" ]; then
        echo "== building $name"
        # shellcheck disable=SC2086
        if ! "$cxx" "${flags[@]}" "$root/sandbox/fuzz/$name.cpp" $extra -o "$out/$name" -lpthread; then
            status=1
            continue
        fi
    fi
    corpus=$out/corpus/$name
    mkdir -p "$corpus" "$out/findings/$name"
    cp -n "$root/sandbox/fuzz/corpus/$corpus_name"/* "$corpus"/ 2>/dev/null || true
    echo "== running $name for ${seconds}s ${runs[*]}"
    # A crash, leak or timeout fails the script and leaves the input that caused it in
    # $out/findings/<harness>/; the other harnesses still run.
    if ! (cd "$out" && "./$name" -max_total_time="$seconds" "${runs[@]}" -max_len=4096 -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
        "$corpus" > "$out/$name.log" 2>&1); then
        status=1
        grep -E "ERROR|SUMMARY|Test unit written|artifact_prefix" "$out/$name.log" || true
        echo "== $name FAILED: reproducer in $out/findings/$name/ (run: $out/$name FILE), log $out/$name.log"
    fi
    grep -E "^Done|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb" "$out/$name.log" || true
done
exit $status
