#!/bin/bash
# Runs inside a private mount namespace (bench/run.sh starts it with
# `unshare -m`): a private /dev with a system logger of our own on /dev/log,
# so the host's logging is neither used nor disturbed. Relays LINES lines of
# each length through ravlet -S and through logger, checks that every line
# arrived whole, and prints one result line per run.
#   syslog_run.sh WORK BENCHTOOL RAVLET LINES LEN...
set -euo pipefail
work=$1 tool=$2 ravlet=$3 lines=$4
shift 4

mount --make-rprivate /
# Keep the host's device nodes at hand, then lay a fresh /dev over them.
mkdir -p "$work/hostdev"
mount --rbind /dev "$work/hostdev"
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$work/hostdev/$node" "/dev/$node"
done
mkdir /dev/shm /dev/pts
mount --rbind "$work/hostdev/shm" /dev/shm
mount --rbind "$work/hostdev/pts" /dev/pts
ln -s /proc/self/fd /dev/fd

mkdir -p "$work/spool"
cat >"$work/rsyslog.conf" <<EOF
global(workDirectory="$work/spool" maxMessageSize="8192")
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
template(name="msgonly" type="string" string="%msg%\n")
template(name="bytag" type="string" string="$work/%programname%.log")
# The supervisor's own line at the end of the run (notice) is not one of
# the relayed lines (info).
if \$programname startswith "bench_ravlet" and \$syslogseverity-text != "info" then stop
if \$programname startswith "bench_" then {
    action(type="omfile" dynaFile="bytag" template="msgonly")
    stop
}
EOF
rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" &
logger_pid=$!
trap 'kill $logger_pid 2>/dev/null; wait $logger_pid 2>/dev/null || true' EXIT
for _ in $(seq 500); do
    [ -S /dev/log ] && break
    sleep 0.01
done
[ -S /dev/log ] || { echo "rsyslogd did not come up" >&2; exit 1; }

for len in "$@"; do
    for who in ravlet logger; do
        tag="bench_${who}_$len"
        log="$work/$tag.log"
        if [ "$who" = ravlet ]; then
            result=$("$tool" syslog-ravlet "$ravlet" "$lines" "$len" "$log" "$tag")
        else
            result=$("$tool" syslog-logger "$lines" "$len" "$log" "$tag")
        fi
        if check=$("$tool" check "$lines" "$len" "$log" syslog 2>&1); then
            verdict=ok
        else
            verdict="LOST($check)"
        fi
        echo "syslog who=$who len=$len $result check=$verdict"
    done
done
