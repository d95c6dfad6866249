#!/bin/bash
# Builds ravlet and runs it on an example: a command that prints a few lines
# under supervision, relayed into a log file, then stopped with SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo -j >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

./build/demo/ravlet -P "$work/ravlet.pid" -p "$work/command.pid" -o "$work/output.log" \
    sh -c 'for i in 1 2 3; do echo "line $i from pid $$"; done; echo "to stderr" >&2; exec sleep 60'

echo "supervisor pid: $(cat "$work/ravlet.pid"), command pid: $(cat "$work/command.pid")"
echo "process title:  $(tr '\0' ' ' < /proc/"$(cat "$work/ravlet.pid")"/cmdline)"
for _ in $(seq 100); do
    [ "$(wc -l < "$work/output.log")" -ge 4 ] && break
    sleep 0.05
done
echo "relayed output:"
sed 's/^/    /' "$work/output.log"

kill -TERM "$(cat "$work/ravlet.pid")"
for _ in $(seq 100); do
    [ -e "$work/ravlet.pid" ] || break
    sleep 0.05
done
echo "after SIGTERM:  pidfiles left: $(ls "$work" | grep -c pid || true)"
