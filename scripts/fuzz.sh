# Builds the libFuzzer harnesses in sandbox/fuzz through the fuzz preset (clang, each harness
# on the layer it feeds, ASan + UBSan) and runs each for a bounded time on a scratch copy of its
# seed corpus (sandbox/fuzz/corpus/<harness>). scripts/test.sh runs it with a short time per
# harness; long runs (see docs/fuzzing.md) give it more time or a run count.
# Usage: scripts/fuzz.sh [seconds per harness, default 60] [harness...]
#   FUZZ_RUNS=N   stop each harness after N executions instead (the time still bounds it)
#   FUZZ_OUT=dir  where builds, scratch corpora, logs and reproducers go (default build/fuzz)
#   CXX_FUZZ=c++  another clang++ than the one on PATH
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
out=${FUZZ_OUT:-$root/build/fuzz}
mkdir -p "$out"
# The preset's build folder is FUZZ_OUT itself: the harnesses land at $out/<harness>.
build=$(cd "$out" && pwd)
if [ ! -f "$build/build.ninja" ]; then
    configure=(cmake --preset fuzz -B "$build")
    [ -z "${CXX_FUZZ:-}" ] || configure+=(-DCMAKE_CXX_COMPILER="$CXX_FUZZ")
    if ! (cd "$root" && "${configure[@]}") > "$out/configure.log" 2>&1; then
        cat "$out/configure.log" >&2
        exit 1
    fi
fi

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
    case " ${all[*]} " in
        *" $name "*) ;;
        *) echo "unknown harness $name" >&2; exit 2 ;;
    esac
    corpus_name=${name#fuzz_}
    corpus_name=${corpus_name%_fuzz}
    # Built again only when one of its sources or its layers' changed (ninja decides).
    plan=$(ninja -C "$build" -n "$name" 2>&1 || true)
    if [[ $plan != *"ninja: no work to do"* ]]; then
        echo "== building $name"
        if ! log=$(cmake --build "$build" --target "$name" 2>&1); then
            printf '%s\n' "$log" >&2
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
