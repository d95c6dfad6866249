#!/bin/bash
# Installs what the tests need, then builds and runs every test: once in a
# Release build and once under AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-test-deps.sh

for preset in release sanitize; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

# libFuzzer targets (clang): the kept inputs once, then about a minute each.
echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz
