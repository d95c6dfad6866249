#!/bin/bash
# Installs what the tests need, then builds, checks, installs and purges the
# Debian package, and builds and runs every test in three more stages: a
# Release build (with some end-to-end cases again under valgrind),
# a build under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# libFuzzer targets (clang; the kept inputs once, then about a minute each).
# The lint checks of the Release build (clang-format, clang-tidy, shellcheck,
# whitespace) are a stage of their own, run beside the fuzzers.
#
# Progress stays within one line, or a few rows of marks in a log. A failing
# test's output is printed in full; the run ends with one line per stage and
# the reason each skipped test gave. Build logs, CTest's own output and its
# JUnit reports are kept in build/test-results/, with what apt-get and dpkg
# said (install.log) and the package's build (package.log). Exits non-zero
# when any stage did not build or any test failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

results=build/test-results
rm -rf "$results"
mkdir -p "$results"

# What apt-get and dpkg say stays in the log; one line here.
tools/install-test-deps.sh "$results/install.log" || exit 1

release_built=0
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
    [ "$preset" = release ] && release_built=1
    echo "== $preset: built in $((SECONDS - started)) s; testing"
    python3 tools/run-ctest.py "$results" "$preset"
}

failed=0
# The Debian package first: a couple of minutes at most, and its own log.
tools/package-test.sh "$results" || failed=1
for preset in release sanitize; do
    run_stage "$preset" || failed=1
done
# clang-tidy over the test sources takes minutes of processor time; the
# fuzzers take a fixed minute on four processors, and leave the others
# idle. So the lint stage (the Release build's) runs beside them, its
# words held back until the fuzz stage has printed its own.
lint_pid=""
if [ $release_built -eq 1 ]; then
    python3 tools/run-ctest.py "$results" lint >"$results/lint.out" 2>&1 &
    lint_pid=$!
else
    python3 tools/run-ctest.py "$results" --not-built lint "$results/release.build.log"
fi
run_stage fuzz || failed=1
if [ -n "$lint_pid" ]; then
    wait "$lint_pid" || failed=1
    echo "== lint: run beside the fuzzers"
    cat "$results/lint.out"
fi
python3 tools/run-ctest.py "$results" --summary package release lint sanitize fuzz || failed=1
exit $failed
