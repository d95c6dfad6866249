#!/bin/bash
# Installs the build into a temporary DESTDIR under the usual prefixes and
# checks that exactly the program (in sbin: it is a system administration
# tool), its manual page and its bash completion arrive, in their places, and
# work from there; with --strip the program arrives without its symbol table.
set -uo pipefail
build_dir=$1
source_dir=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The section list is read whole before it is searched: grep -q leaves at
# the first match, and a readelf still writing would die of SIGPIPE, which
# pipefail turns into "no symbol table".
has_symbols() {
    local sections
    sections=$(readelf -S "$1") && grep -q '[.]symtab' <<<"$sections"
}
built=$(find "$build_dir" -maxdepth 1 -name ravlet -type f)
[ -x "$built" ] || fail "no ravlet in $build_dir"
has_symbols "$built" || fail "the built $built has no symbol table, so --strip cannot be told apart"

for prefix in /usr/local /usr /opt/ravlet; do
    for strip in "" --strip; do
        dest=$work/root$(echo "$prefix" | tr / _)$strip
        # shellcheck disable=SC2086
        if ! DESTDIR=$dest cmake --install "$build_dir" --prefix "$prefix" $strip >"$work/install.log" 2>&1; then
            fail "cmake --install --prefix $prefix $strip failed:"
            cat "$work/install.log"
            continue
        fi
        root=$dest$prefix
        expected=$(printf '%s\n' "$root/sbin/ravlet" "$root/share/man/man8/ravlet.8" \
            "$root/share/bash-completion/completions/ravlet" | sort)
        got=$(find "$dest" -type f | sort)
        [ "$got" = "$expected" ] || fail "prefix $prefix $strip installed [$(echo $got)], expected [$(echo $expected)]"

        [ -x "$root/sbin/ravlet" ] || fail "$root/sbin/ravlet is not executable"
        if [ -n "$strip" ]; then
            has_symbols "$root/sbin/ravlet" && fail "--strip installed $root/sbin/ravlet with its symbol table"
        else
            cmp -s "$root/sbin/ravlet" "$built" || fail "$root/sbin/ravlet differs from the built program"
        fi
        cmp -s "$root/share/man/man8/ravlet.8" "$source_dir/man/ravlet.8" || fail "installed manual page differs"
        cmp -s "$root/share/bash-completion/completions/ravlet" "$source_dir/completions/ravlet" ||
            fail "installed completion differs"

        # The installed program runs: without a command it prints its usage
        # and exits with status 1.
        "$root/sbin/ravlet" >"$work/out" 2>"$work/err"
        status=$?
        [ $status -eq 1 ] || fail "installed ravlet without arguments exited $status"
        grep -q '^usage: ravlet ' "$work/err" || fail "installed ravlet printed no usage text"

        # The installed page renders, and the installed completion registers.
        rendered=$(MANPATH=$work mandoc -Thtml "$root/share/man/man8/ravlet.8")
        grep -q 'id="SYNOPSIS"' <<<"$rendered" || fail "installed manual page does not render"
        bash -c "source '$root/share/bash-completion/completions/ravlet' && complete -p ravlet" \
            >"$work/complete" 2>&1 || fail "installed completion does not load: $(cat "$work/complete")"
        grep -q -- '-F _ravlet ravlet' "$work/complete" || fail "installed completion registers [$(cat "$work/complete")]"
    done
done

if [ $failures -ne 0 ]; then
    exit 1
fi
echo "install: every prefix has the program, its manual page and its completion"
