#!/usr/bin/env bash
# Runs a Node.js command with its standard output and error in a file, then prints the file
# and returns node's exit code. Under Wine, node.exe cannot write its stdout to a pipe (as
# CTest would give it), but a file works.
# Usage: run-node.sh LOGFILE COMMAND [ARGS...]
set -u
log=$1
shift
mkdir -p "$(dirname "$log")"
"$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
exit "$status"
