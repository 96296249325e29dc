#!/usr/bin/env bash
# Sets up, builds the native program and shows it at work on an example.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target orvanesandbox
build/native/bin/orvanesandbox --help
