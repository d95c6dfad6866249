#!/bin/bash
# Installs what the tests need, then builds and runs every test in three
# stages: a Release build (with some end-to-end cases again under valgrind),
# a build under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# libFuzzer targets (clang; the kept inputs once, then about a minute each).
#
# Progress stays within one line, or a few rows of marks in a log. A failing
# test's output is printed in full; the run ends with one line per stage and
# the reason each skipped test gave. Build logs, CTest's own output and its
# JUnit reports are kept in build/test-results/. Exits non-zero when any
# stage did not build or any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."

tools/install-test-deps.sh || exit 1

results=build/test-results
rm -rf "$results"
mkdir -p "$results"

run_stage() {
    local preset=$1 started=$SECONDS
    local log=$results/$preset.build.log
    echo "== $preset: building"
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1; then
        # The compiler's words, without the progress lines around them.
        grep -v '^\[ *[0-9]*%\]' "$log"
        echo "== $preset: the build failed (whole log: $log)"
        python3 tools/run-ctest.py "$results" --not-built "$preset" "$log"
        return 1
    fi
    echo "== $preset: built in $((SECONDS - started)) s; testing"
    python3 tools/run-ctest.py "$results" "$preset"
}

failed=0
for preset in release sanitize fuzz; do
    run_stage "$preset" || failed=1
done
python3 tools/run-ctest.py "$results" --summary release sanitize fuzz || failed=1
exit $failed
