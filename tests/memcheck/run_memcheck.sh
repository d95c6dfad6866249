#!/bin/bash
# Runs end-to-end tests with ravlet under valgrind's memcheck and fails on
# any error it reports, in any ravlet process (invoker, supervisor, or a
# forked child before it executes the command).
# Usage: run_memcheck.sh VALGRIND LOG_DIR TEST_BINARY GTEST_FILTER [BINARY FILTER]...
# libc's final clean-up is left out: it clears environ, which would make the
# copy of the environment the process title code keeps look lost.
set -uo pipefail
valgrind=$1 logs=$2
shift 2
rm -rf "$logs"
mkdir -p "$logs"
export RAVLET_TEST_WRAPPER="$valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --run-libc-freeres=no --trace-children=no -q --log-file=$logs/memcheck.%p"
failed=0
while [ $# -ge 2 ]; do
    if ! "$1" --gtest_filter="$2"; then
        echo "memcheck: $(basename "$1") failed under valgrind"
        failed=1
    fi
    shift 2
done
runs=$(find "$logs" -name 'memcheck.*' | wc -l)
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
