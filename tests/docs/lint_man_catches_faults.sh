#!/bin/bash
# The lint check itself must refuse broken pages: each case breaks a copy of
# the page in one way and expects lint_man.sh to fail on it.
set -uo pipefail
here=$(dirname "$0")
page=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
check_refused() {
    local name=$1
    shift
    "$@" <"$page" >"$work/$name.8"
    if cmp -s "$page" "$work/$name.8"; then
        echo "case $name did not change the page"
        failures=$((failures + 1))
        return
    fi
    if bash "$here/lint_man.sh" "$work/$name.8" >"$work/$name.log" 2>&1; then
        echo "not refused: $name"
        failures=$((failures + 1))
    fi
}

check_refused unknown-macro sed '/^\.Sh DESCRIPTION/a .Zz not a macro'
check_refused sections-out-of-order sed -e '/^\.Sh SEE ALSO/,$d' -e '/^\.Sh NAME/i .Sh SEE ALSO\n.Xr kill 1'
check_refused unclosed-list sed '0,/^\.El$/{/^\.El$/d}'
check_refused missing-date sed '/^\.Dd /d'
check_refused unclosed-display sed '0,/^\.Ed$/{/^\.Ed$/d}'

if [ $failures -ne 0 ]; then
    exit 1
fi
echo "every broken page was refused"
