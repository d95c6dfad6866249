#!/bin/bash
# Installs what the tests need, then builds, checks, installs and purges the
# Debian package, and builds and runs every test in three more stages: a
# Release build (with some end-to-end cases again under valgrind),
# a build under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# libFuzzer targets (clang; the kept inputs once, then about a minute each).
#
# Progress stays within one line, or a few rows of marks in a log. A failing
# test's output is printed in full; the run ends with one line per stage and
# the reason each skipped test gave. Build logs, CTest's own output and its
# JUnit reports are kept in build/test-results/, with what apt-get and dpkg
# said (install.log) and the package's build (package.log). Exits non-zero
# when any stage did not build or any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."

results=build/test-results
rm -rf "$results"
mkdir -p "$results"

# What apt-get and dpkg say stays in the log; one line here.
tools/install-test-deps.sh "$results/install.log" || exit 1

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
# The Debian package first: a couple of minutes at most, and its own log.
tools/package-test.sh "$results" || failed=1
for preset in release sanitize fuzz; do
    run_stage "$preset" || failed=1
done
python3 tools/run-ctest.py "$results" --summary package release sanitize fuzz || failed=1
exit $failed
