#!/bin/bash
# Fails when mandoc finds anything at warning level or above in a manual
# page. Style notes are printed but do not fail: the ones left are about
# cross-references to pages that are not installed on this machine.
set -uo pipefail
page=$1

# An empty manual path, so the result does not depend on which pages and
# databases this machine has.
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT

messages=$(MANPATH=$empty mandoc -Tlint -W warning "$page" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$messages" ]; then
    echo "mandoc -Tlint found problems in $page (status $status):"
    echo "$messages"
    exit 1
fi
MANPATH=$empty mandoc -Tlint -W style "$page" 2>&1 | grep -v 'referenced manual not found' || true
echo "$page: clean"
