#!/bin/sh
# One case of examples/worker.init, run as pid 1 of a pid namespace of its
# own (unshare --pid --fork --mount-proc), where /proc/sys/kernel/ns_last_pid
# chooses the next pid and every process left is killed when this ends.
# Prints "FAIL: ..." for each broken promise and exits 1 when there is one.
#
# usage: worker_init.sh CASE DIR SCRIPT
#   CASE    lifecycle | killed_supervisor | reused_pid | ignores_term
#   DIR     an empty directory; the script's run and log directories and
#           the stand-in worker are made there
#   SCRIPT  the init script, its paths already pointing into DIR
set -u
case_name=$1 dir=$2 script=$3
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pidfile=$dir/run/ravlet.pid
child_pidfile=$dir/run/worker.pid

alive() {
    [ -n "$1" ] && [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
# wait_for TENTHS COMMAND...: polls until it succeeds, at most TENTHS tenths
# of a second.
wait_for() {
    tenths=$1
    shift
    while ! "$@"; do
        [ "$tenths" -le 0 ] && return 1
        tenths=$((tenths - 1))
        sleep 0.1
    done
}
gone() {
    ! alive "$1"
}
first_line() {
    line=''
    [ -r "$1" ] && IFS= read -r line <"$1"
    echo "$line"
}
# run_script ACTION: runs the script, bounded; its output in $out, its
# status in $status.
run_script() {
    out=$(timeout 30 sh "$script" "$1" 2>&1)
    status=$?
    [ $status -eq 124 ] && fail "$1 did not return within 30 s"
}
expect() { # expect ACTION STATUS [OUTPUT]
    run_script "$1"
    [ $status -eq "$2" ] || fail "$1 exited $status, expected $2: $out"
    if [ $# -ge 3 ] && [ "$out" != "$3" ]; then
        fail "$1 printed [$out], expected [$3]"
    fi
}
start_worker() {
    expect start 0
    supervisor=$(first_line "$pidfile")
    worker=$(first_line "$child_pidfile")
    alive "$supervisor" || fail "after start, $pidfile names no running process: [$supervisor]"
    alive "$worker" || fail "after start, $child_pidfile names no running process: [$worker]"
}

# The stand-in worker: a tick a tenth of a second; on SIGTERM it ends, or
# with ignore it goes on.
on_term='exit 0'
[ "$case_name" = ignores_term ] && on_term=''
cat >"$dir/worker" <<EOF
#!/bin/sh
trap '$on_term' TERM
while :; do
    echo tick
    sleep 0.1
done
EOF
chmod 0755 "$dir/worker"

case $case_name in
lifecycle)
    expect status 3 "worker is not running"
    start_worker
    expect status 0 "worker is running"
    # A second start finds it running, and starts nothing.
    expect start 0 "worker is already running"
    [ "$(first_line "$pidfile")" = "$supervisor" ] || fail "a second start replaced the supervisor"
    expect reload 0
    expect stop 0
    gone "$supervisor" || fail "the supervisor runs on after the stop"
    gone "$worker" || fail "the worker runs on after the stop"
    [ -e "$pidfile" ] && fail "the stop left $pidfile"
    expect status 3 "worker is not running"
    expect stop 0
    expect reload 7
    ;;
killed_supervisor | reused_pid)
    start_worker
    kill -KILL "$supervisor"
    wait_for 100 gone "$supervisor" || fail "the supervisor survived SIGKILL"
    wait_for 100 gone "$worker" || fail "the worker outlived its supervisor"
    stranger=''
    if [ "$case_name" = reused_pid ]; then
        # The supervisor's pid, given to a process that is no ravlet.
        tries=0
        while [ "$tries" -lt 20 ]; do
            echo $((supervisor - 1)) >/proc/sys/kernel/ns_last_pid || break
            sleep 300 &
            stranger=$!
            [ "$stranger" = "$supervisor" ] && break
            kill "$stranger"
            stranger=''
            tries=$((tries + 1))
        done
        if [ -z "$stranger" ]; then
            echo "SKIP: could not give pid $supervisor to another process"
            exit 77
        fi
    fi
    expect status 1 "worker is not running, but $pidfile exists"
    expect stop 0
    if [ -n "$stranger" ]; then
        alive "$stranger" || fail "the stop signalled process $stranger, which took the supervisor's pid"
    fi
    start_worker
    [ "$supervisor" != "$stranger" ] || fail "the new supervisor has the stranger's pid"
    expect status 0 "worker is running"
    expect stop 0
    gone "$supervisor" || fail "the supervisor runs on after the stop"
    if [ -n "$stranger" ]; then
        alive "$stranger" || fail "the second stop signalled process $stranger"
    fi
    expect status 3 "worker is not running"
    ;;
ignores_term)
    start_worker
    expect stop 0
    gone "$supervisor" || fail "the supervisor runs on after the stop"
    gone "$worker" || fail "a worker that ignores SIGTERM runs on after the stop"
    [ -e "$pidfile" ] && fail "the stop left $pidfile: the supervisor did not end by itself"
    expect status 3 "worker is not running"
    ;;
*)
    fail "no such case: $case_name"
    ;;
esac
[ $failures -eq 0 ] || exit 1
echo "ok"
