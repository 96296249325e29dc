#!/usr/bin/env bash
# Measures the proxy with the shared loopback harness, beside a direct connection and the
# peer proxies (tinyproxy and Squid for HTTP, Dante and microsocks for SOCKS5), all in one
# run so that the ratios share the machine's state. Run it on a quiet machine: no builds,
# tests or other benchmarks beside it.
#
#   scripts/bench-proxy.sh [--wine] [--no-peers] [--out FILE] [NAME=PROGRAM ...] [-- HARNESS-OPTIONS]
#
# NAME=PROGRAM adds one build of the proxy (several give before/after in one run); without
# any, the preset's own build is measured as "orvanesandbox". With --wine the programs are
# Windows executables, run under Wine in the build's prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bench=${PROXY_BENCH_DIR:-$here/../shared/bench}

wine=0 peers=1 out=
programs=()
while (($#)); do
  case $1 in
    --wine) wine=1 ;;
    --no-peers) peers=0 ;;
    --out) out=$(realpath -m "$2"); shift ;;
    --) shift; break ;;
    *=*) programs+=("$1") ;;
    *) echo "bench-proxy: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if ((${#programs[@]} == 0)); then
  if ((wine)); then
    programs=("orvanesandbox=$here/build/windows/bin/orvanesandbox.exe")
  else
    programs=("orvanesandbox=$here/build/native/bin/orvanesandbox")
  fi
fi

if ((peers)); then
  missing=()
  for p in tinyproxy squid dante-server microsocks; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "bench-proxy: installing ${missing[*]}"
    # The packages try to start system services; nothing here uses them.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=()
for entry in "${programs[@]}"; do
  name=${entry%%=*}
  program=$(realpath "${entry#*=}")
  if ((wine)); then
    # The harness starts PROGRAM --run-proxy ...; under Wine that is the runner plus the .exe.
    printf '#!/usr/bin/env bash\nexec %q %q "$@"\n' "$here/cmake/wine-run" "$program" >"$work/$name"
    chmod +x "$work/$name"
    program=$work/$name
  fi
  targets+=("$name:program=$program")
done
if ((peers)); then
  targets+=("tinyproxy:http=18080,exec=tinyproxy -d -c peers/tinyproxy.conf"
            "squid:http=13128,exec=squid -N -f peers/squid.conf"
            "danted:socks=11080,exec=danted -f peers/danted.conf"
            "microsocks:socks=11081,exec=sh -c 'exec microsocks -i 127.0.0.1 -p 11081 2>/dev/null'")
fi

if ((wine)); then
  bash "$here/scripts/wine-prefix.sh" >/dev/null
fi
cd "$bench"
./proxy-bench ${out:+--out "$out"} "$@" "${targets[@]}"
