#!/bin/bash
# The logs valgrind writes for every ravlet process of the memcheck cases
# (invoker, supervisor, or a forked child before it executes the command).
#   valgrind_logs.sh empty DIR   before the first case: an empty DIR
#   valgrind_logs.sh check DIR   after the last: fails on any error reported,
#                                and when no ravlet process ran under valgrind
set -uo pipefail
action=$1 logs=$2
case "$action" in
empty)
    rm -rf "$logs" && mkdir -p "$logs"
    ;;
check)
    runs=$(find "$logs" -name 'memcheck.*' 2>/dev/null | wc -l)
    failed=0
    for log in "$logs"/memcheck.*; do
        if [ -s "$log" ]; then
            echo "memcheck: errors in $log:"
            cat "$log"
            failed=1
        fi
    done
    if [ "$runs" -eq 0 ]; then
        echo "memcheck: no ravlet process ran under valgrind"
        failed=1
    fi
    echo "memcheck: $runs ravlet processes checked"
    exit $failed
    ;;
*)
    echo "usage: valgrind_logs.sh empty|check DIR" >&2
    exit 2
    ;;
esac
