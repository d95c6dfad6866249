#!/bin/bash
# The Debian package, as an administrator meets it: built the Debian way
# (dpkg-buildpackage) from a copy of the source tree, so that the work tree
# stays clean; checked by lintian; its file list; installed with dpkg -i;
# the installed program run; purged; and nothing of it left.
#
# usage: package-test.sh RESULTS_DIR
# A line per step and one per failed check on standard output; the checks
# passed and the build's, lintian's and dpkg's words go to
# RESULTS_DIR/package.log, whose tail is shown when a check fails. RESULTS_DIR/package.json holds the counts for the test summary.
# Needs root for dpkg -i; exits non-zero when any check failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source_dir=$PWD
results=$(realpath -m "${1:-build/test-results}")
mkdir -p "$results"
log=$results/package.log
: >"$log"
started=$SECONDS
passed=0
failed=0
skipped=0
failures=()
skips=()

pass() {
    echo "---- ok: $1" >>"$log"
    passed=$((passed + 1))
}
fail() {
    echo "   FAIL: $1"
    failed=$((failed + 1))
    failures+=("$1")
    echo "---- FAIL: $1" >>"$log"
}
skip() {
    echo "   skipped: $1"
    skipped=$((skipped + 1))
    skips+=("$1")
}
finish() {
    if [ $failed -ne 0 ]; then
        echo "== package: the last lines of $log:"
        tail -n 30 "$log"
    fi
    python3 - "$results" "$passed" "$failed" "$skipped" $((SECONDS - started)) \
        "${#failures[@]}" "${failures[@]}" "${skips[@]}" <<'EOF'
import json, os, sys
results, passed, failed, skipped, seconds, nfail = sys.argv[1:7]
rest = sys.argv[7:]
nfail = int(nfail)
report = {"stage": "package", "passed": int(passed), "failed": int(failed),
          "skipped": int(skipped), "seconds": float(seconds),
          "failures": [{"name": "package." + f, "status": "Failed"} for f in rest[:nfail]],
          "skips": [{"name": "package." + s, "reason": s} for s in rest[nfail:]]}
with open(os.path.join(results, "package.json"), "w") as out:
    json.dump(report, out, indent=1)
EOF
    printf 'package   %4d passed  %3d failed  %3d skipped  %5d s\n' $passed $failed $skipped $((SECONDS - started))
    [ $failed -eq 0 ]
    exit
}

# dpkg refuses to run while another package manager run holds its lock;
# like the dependency installation, wait for it rather than fail.
dpkg_locked() { # dpkg_locked ARGS...: dpkg, retried while its lock is taken
    local deadline=$((SECONDS + 600)) out
    out=$(mktemp)
    while :; do
        if dpkg "$@" >"$out" 2>&1; then
            cat "$out" >>"$log"
            rm -f "$out"
            return 0
        fi
        if grep -q "lock" "$out" && [ $SECONDS -lt $deadline ]; then
            sleep 5
            continue
        fi
        cat "$out" >>"$log"
        rm -f "$out"
        return 1
    done
}

for tool in dpkg-buildpackage dh lintian fakeroot; do
    if ! command -v "$tool" >/dev/null; then
        fail "$tool is missing (tools/install-test-deps.sh installs it)"
        finish
    fi
done

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
project_version=$(sed -n 's/^project(ravlet VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ "$version" = "$project_version" ]; then
    pass "debian/changelog has the project's version $version"
else
    fail "debian/changelog says $version, CMakeLists.txt $project_version"
fi

if grep -qF "../ravlet_${version}_\$(dpkg --print-architecture).deb" README.md; then
    pass "the README's package command names version $version"
else
    fail "the README's package command does not install ../ravlet_${version}_\$(dpkg --print-architecture).deb"
fi

# A copy of the files a clean clone has, as they are now (and of new ones
# not yet committed, but nothing git ignores), or of the tree without its
# build directories where there is no git.
work=$source_dir/build/package
rm -rf "$work"
copy=$work/ravlet-$version
mkdir -p "$copy"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) |
        tar -C "$copy" -xf -
else
    tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi

echo "== package: building ravlet_${version}_$arch.deb"
if (cd "$copy" && dpkg-buildpackage -us -uc -b) >>"$log" 2>&1; then
    pass "dpkg-buildpackage -us -uc -b"
else
    fail "dpkg-buildpackage -us -uc -b"
    finish
fi
deb=$work/ravlet_${version}_$arch.deb
changes=$work/ravlet_${version}_$arch.changes
if [ ! -f "$deb" ] || [ ! -f "$changes" ]; then
    fail "no $(basename "$deb") and $(basename "$changes") in $work"
    finish
fi

# Errors, warnings and the informational notes count; pedantic ones do not.
if lintian --allow-root --fail-on error,warning,info "$deb" "$changes" >>"$log" 2>&1; then
    pass "lintian: no error, warning or note on the .deb and the .changes"
else
    fail "lintian on the .deb and the .changes"
fi

expected=$(sort <<'EOF'
./usr/sbin/ravlet
./usr/share/bash-completion/completions/ravlet
./usr/share/doc/ravlet/README.md.gz
./usr/share/doc/ravlet/changelog.gz
./usr/share/doc/ravlet/copyright
./usr/share/doc/ravlet/examples/logrotate.conf
./usr/share/doc/ravlet/examples/worker.init
./usr/share/doc/ravlet/examples/worker.service
./usr/share/man/man8/ravlet.8.gz
EOF
)
listed=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
if [ "$listed" = "$expected" ]; then
    pass "the package holds exactly the program, its page, its completion and the examples"
else
    fail "the package's files differ from the expected list: $(diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
fi
depends=$(dpkg-deb -f "$deb" Depends)
if [ -n "$depends" ] && ! grep -qv '^libc6' <<<"$(tr ',' '\n' <<<"$depends" | sed 's/^ *//')"; then
    pass "it depends only on what dpkg-shlibdeps found: $depends"
else
    fail "unexpected dependencies: [$depends]"
fi

if [ "$(id -u)" -ne 0 ]; then
    skip "installing needs root"
    finish
fi
# Outputs are held in variables before they are searched: under pipefail,
# a grep -q that leaves at its first match would make the writer's SIGPIPE
# the pipeline's failure, by chance.
package_installed() {
    local status
    status=$(dpkg-query -W -f='${Status}' ravlet 2>/dev/null) && grep -q "installed" <<<"$status"
}
if package_installed; then
    skip "a ravlet package is installed already; it is the administrator's, left alone"
    finish
fi

echo "== package: installing it with dpkg -i"
if dpkg_locked -i "$deb"; then
    pass "dpkg -i"
else
    fail "dpkg -i"
    finish
fi
installed=$(dpkg -L ravlet | sort)
got=$(/usr/sbin/ravlet --version 2>&1)
if [ "$got" = "ravlet $version" ]; then
    pass "the installed ravlet --version prints [ravlet $version]"
else
    fail "the installed ravlet --version printed [$got]"
fi
page=$(zcat /usr/share/man/man8/ravlet.8.gz 2>/dev/null)
if grep -q '^\.Dt RAVLET 8$' <<<"$page"; then
    pass "the manual page is in section 8"
else
    fail "no manual page at /usr/share/man/man8/ravlet.8.gz"
fi

# An example as the README gives it: a supervised command with an output
# file and both pidfiles, stopped with SIGTERM.
run=$(mktemp -d)
/usr/sbin/ravlet -f -P "$run/job.pid" -p "$run/job.child.pid" -o "$run/job.log" \
    /bin/sh -c 'echo "job started"; exec sleep 600' >>"$log" 2>&1
status=$?
supervisor=$(cat "$run/job.pid" 2>/dev/null)
command=$(cat "$run/job.child.pid" 2>/dev/null)
for _ in $(seq 100); do
    grep -q '^job started$' "$run/job.log" 2>/dev/null && break
    sleep 0.05
done
if [ $status -eq 0 ] && [ -n "$supervisor" ] && grep -q '^job started$' "$run/job.log"; then
    pass "the installed ravlet supervises a command"
else
    fail "the installed ravlet exited $status; pidfile [$supervisor], log [$(head -c 200 "$run/job.log" 2>/dev/null)]"
fi
[ -n "$supervisor" ] && kill -TERM "$supervisor" 2>/dev/null
for _ in $(seq 200); do
    [ -e "$run/job.pid" ] || break
    sleep 0.05
done
if [ ! -e "$run/job.pid" ] && { [ -z "$command" ] || ! kill -0 "$command" 2>/dev/null; }; then
    pass "a SIGTERM stops it and its command"
else
    fail "the supervisor $supervisor or its command $command stayed after SIGTERM"
    [ -n "$supervisor" ] && kill -KILL "$supervisor" 2>/dev/null
    [ -n "$command" ] && kill -KILL "$command" 2>/dev/null
fi
rm -rf "$run"

echo "== package: purging it"
if dpkg_locked --purge ravlet; then
    pass "dpkg --purge"
else
    fail "dpkg --purge"
fi
if package_installed; then
    fail "dpkg still lists ravlet after the purge"
fi
left=""
for path in $installed; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    # Directories other packages share (/usr, /usr/share/man/man8) stay.
    case "$path" in
    /usr/share/doc/ravlet | /usr/share/doc/ravlet/*) ;;
    *) [ -d "$path" ] && continue ;;
    esac
    left="$left $path"
done
if [ -z "$left" ]; then
    pass "nothing of it stays after the purge"
else
    fail "left after the purge:$left"
fi
finish
