#!/usr/bin/env bash
# Sets up, builds the native program and shows it at work: a command runs under a policy
# whose proxy lets one local origin through and blocks another, then the decision log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target orvanesandbox
sbx=$top/build/native/bin/orvanesandbox

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Two local origins on their own loopback addresses (127.0.0.1 itself always bypasses the
# proxy), each on a port the system picks.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("'"$1"'",0)); print(s.getsockname()[1])'; }
mkdir -p "$work/allowed" "$work/blocked"
echo "hello from the allowed origin" >"$work/allowed/index.html"
echo "you should not see this" >"$work/blocked/index.html"
allowed_port=$(free_port 127.0.0.2)
blocked_port=$(free_port 127.0.0.3)
python3 -m http.server --bind 127.0.0.2 --directory "$work/allowed" "$allowed_port" >/dev/null 2>&1 &
pids+=($!)
python3 -m http.server --bind 127.0.0.3 --directory "$work/blocked" "$blocked_port" >/dev/null 2>&1 &
pids+=($!)
for target in "127.0.0.2:$allowed_port" "127.0.0.3:$blocked_port"; do
  for _ in $(seq 50); do
    curl -s --noproxy '*' -o /dev/null "http://$target/" && break
    sleep 0.1
  done
done

cat >"$work/policy.json" <<JSON
{
  "sandbox": {"type": "workspace_readwrite", "cwd": "$work", "networkAccess": true},
  "networkPolicy": {
    "default": "deny",
    "allow": ["127.0.0.2"],
    "logging": {"decisionLogPath": "$work/decisions.jsonl"}
  }
}
JSON

echo
echo "== policy"
cat "$work/policy.json"
echo
echo "== run: curl both origins through the sandbox (HOME is a scratch folder)"
set +e
HOME="$work/home" "$sbx" --policy "$work/policy.json" -- sh -c \
  'echo "proxy for the command: $HTTP_PROXY"; for url in "$@"; do echo "-- $url"; curl -s -w " [HTTP %{http_code}]\n" "$url"; done; ssh example.org; echo "ssh (a stub here) exit status $?"; exit 7' \
  example "http://127.0.0.2:$allowed_port/" "http://127.0.0.3:$blocked_port/"
status=$?
set -e
echo "== the sandboxed run exited with $status (the command's own status); its policy file is gone: $(test -e "$work/policy.json" && echo no || echo yes)"
echo
echo "== decision log ($work/decisions.jsonl)"
cat "$work/decisions.jsonl"
echo
echo "== command log"
cat "$work/home/.orvane-sandbox/sandbox_commands.native.log"
