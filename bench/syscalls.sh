#!/bin/bash
# What the supervisor asks of the kernel: the system calls it makes per read
# of the pipe while it relays a flood into an output file, and how often an
# idle supervisor wakes up. Only the supervisor is traced; the command and
# the invoker are not.
#
#   bash bench/syscalls.sh [--build-dir DIR] [--megabytes MB] [--idle-seconds S]
#
# DIR defaults to build/release (configured and built when missing). The
# relay run sends MB megabytes (default 200) of 100-byte lines through
# `ravlet -f -o FILE` on tmpfs; strace attaches to the supervisor before the
# first line is written and counts every call until it exits. The idle run
# supervises a command that writes nothing and reads the supervisor's
# context switches from /proc over S seconds (default 10), then counts its
# system calls over the same span with strace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
megabytes=200
idle_seconds=10
while [ $# -gt 0 ]; do
    case $1 in
    --build-dir) build=$2; shift ;;
    --megabytes) megabytes=$2; shift ;;
    --idle-seconds) idle_seconds=$2; shift ;;
    *) echo "usage: bench/syscalls.sh [--build-dir DIR] [--megabytes MB] [--idle-seconds S]" >&2
       exit 2 ;;
    esac
    shift
done
if [ -z "$build" ]; then
    build=$root/build/release
    if [ ! -x "$build/ravlet" ] || [ ! -x "$build/tests/benchtool" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$build" -j8 --target ravlet benchtool >/dev/null
    fi
fi
ravlet=$build/ravlet
tool=$build/tests/benchtool
for program in "$ravlet" "$tool"; do
    [ -x "$program" ] || { echo "syscalls: missing $program" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "syscalls: strace is needed" >&2; exit 1; }

work=$(mktemp -d /dev/shm/ravlet-syscalls.XXXXXX)
supervisor=""
cleanup() {
    if [ -n "$supervisor" ] && kill -0 "$supervisor" 2>/dev/null; then
        kill -TERM "$supervisor" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # wait_for SECONDS COMMAND...: poll until COMMAND succeeds
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        if [ $SECONDS -ge $deadline ]; then
            echo "syscalls: timed out waiting for: $*" >&2
            exit 1
        fi
        sleep 0.01
    done
}
pid_in() { # pid_in FILE: the pid a pidfile holds, once it holds one
    local text
    text=$(cat "$1" 2>/dev/null || true)
    [[ $text =~ ^[0-9]+$ ]] && echo "$text"
}
has_pid() { pid_in "$1" >/dev/null; }
traced() { ! grep -q '^TracerPid:[[:space:]]*0$' "/proc/$1/status"; }
in_ppoll() { # the supervisor sleeps in its wait (ppoll is call 271 on x86-64)
    [[ $(cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null) == 271 ]] &&
        [[ $(cut -d' ' -f3 "/proc/$1/stat") == S ]]
}
calls_of() { # calls_of NAME COUNTS: the calls column of strace -c (also for "total")
    awk -v n="$1" '$NF == n { print $4; found = 1 } END { if (!found) print 0 }' "$2"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f", a / b }'; }
switches_of() {
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n }' "/proc/$1/status"
}

# --- system calls per read while relaying a flood into a file ---------------
lines=$((megabytes * 1000000 / 100))
go=$work/go
"$ravlet" -f -P "$work/relay.pid" -o "$work/relay.out" /bin/sh -c \
    "while [ ! -e '$go' ]; do sleep 0.01; done; exec '$tool' gen $lines 100"
wait_for 10 has_pid "$work/relay.pid"
supervisor=$(pid_in "$work/relay.pid")
strace -c -o "$work/relay.counts" -p "$supervisor" 2>/dev/null &
tracer=$!
wait_for 10 traced "$supervisor"
touch "$go"
wait "$tracer"
supervisor=""
"$tool" check "$lines" 100 "$work/relay.out" >/dev/null ||
    { echo "syscalls: the relay lost or changed lines" >&2; exit 1; }
counts=$work/relay.counts
reads=$(calls_of read "$counts")
total=$(calls_of total "$counts")

# --- wake-ups of an idle supervisor -----------------------------------------
"$ravlet" -f -P "$work/idle.pid" -o "$work/idle.out" /bin/sleep 100000
wait_for 10 has_pid "$work/idle.pid"
supervisor=$(pid_in "$work/idle.pid")
wait_for 10 in_ppoll "$supervisor"
before=$(switches_of "$supervisor")
sleep "$idle_seconds"
after=$(switches_of "$supervisor")
# The call the supervisor sleeps in when strace attaches is not counted; a
# wake-up after the attach is.
timeout -s INT "$idle_seconds" strace -c -o "$work/idle.counts" -p "$supervisor" 2>/dev/null || true
idle_calls=$(calls_of total "$work/idle.counts")
kill -TERM "$supervisor"
wait_for 10 eval "! kill -0 $supervisor 2>/dev/null"
supervisor=""

version=$("$ravlet" --version 2>&1)
echo "## System calls of the supervisor (${version%%$'\n'*})"
echo
echo "relay of $megabytes MB in 100-byte lines into -f -o FILE on tmpfs, strace -c on the supervisor:"
echo
echo "| call | calls | per read |"
echo "|---|---:|---:|"
for call in read write ppoll rt_sigprocmask; do
    n=$(calls_of $call "$counts")
    echo "| $call | $n | $(ratio "$n" "$reads") |"
done
echo "| all calls | ${total:-0} | $(ratio "${total:-0}" "$reads") |"
echo
echo "bytes per read: $(ratio "$((megabytes * 1000000))" "$reads")"
echo
echo "idle supervisor over $idle_seconds s: context switches $((after - before)) (from /proc), system calls ${idle_calls:-0} over the next $idle_seconds s (strace)"
echo
echo "all calls of the relay run:"
sed 's/^/    /' "$counts"
