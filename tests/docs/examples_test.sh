#!/bin/bash
# Every example of the README, the manual page and examples/, taken from the
# documents themselves and run as written, as root, against stand-in
# commands; then what the text around each example promises is checked.
#
# It runs in namespaces of its own: a mount namespace with fresh file
# systems over /tmp, /run, /var/log, /usr/local and /dev, a network
# namespace with only a loopback device, and a pid namespace whose first
# process reaps the detached supervisors and records their exit statuses, as
# init would. What the examples write lands only there, and when the test
# ends the kernel ends every process left in the namespace.
#
# The examples name fixed paths (/run/job.pid, /usr/local/bin/worker,
# /var/log/worker/, port 8080), so each check runs as a part of its own, in
# a mount and network namespace of its own again, with its own /run,
# /var/log, /usr/local/bin, /dev (where /dev/log is the socket of a small
# logger of the part's own) and loopback device; the parts run side by side.
# They share the program under test in /usr/local/sbin, the examples taken
# from the documents, and the statuses the first process records.
#
# usage: examples_test.sh SOURCE_DIR RAVLET
#        examples_test.sh --inside SOURCE_DIR RAVLET    (in the namespaces)
#        examples_test.sh --part NAME CHECK...          (one part, from there)
set -uo pipefail
here=$(dirname "$(realpath "$0")")
mode=${1:-}

if [ "$mode" != --inside ] && [ "$mode" != --part ]; then
    source_dir=$(realpath "$1")
    ravlet=$(realpath "$2")
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: the examples run as root (they write /run and /var/log, and switch users)"
        exit 77
    fi
    if ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
        echo "SKIP: no private mount, network and pid namespaces here (unshare refused)"
        exit 77
    fi
    exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
        python3 "$here/examples_init.py" /tmp/examples/init-status \
        bash "$0" --inside "$source_dir" "$ravlet"
fi

# What every part shares, under /tmp (which no part covers).
top=/tmp/examples
init_status=$top/init-status
blocks=$top/blocks
source_dir=$top/source
script=$top/examples_test.sh
# One line per failed check and one per example taken up, from every part.
failures_file=$top/failures
claimed_file=$top/claimed

fail() {
    local message="$*"
    echo "FAIL: $message"
    # One line each, whatever the message quotes.
    echo "${message//$'\n'/ }" >>"$failures_file"
}
note() {
    echo "-- $*"
}

# ---- The namespaces' file systems -------------------------------------------

# A /dev of the calling namespace's own: the usual devices, and room for a
# /dev/log. Needs a fresh /run.
fresh_dev() {
    mkdir /run/dev
    mount -t tmpfs -o mode=0755 tmpfs /run/dev
    for node in null zero full random urandom tty; do
        touch "/run/dev/$node"
        mount --bind "/dev/$node" "/run/dev/$node"
    done
    ln -s /proc/self/fd /run/dev/fd
    ln -s /proc/self/fd/0 /run/dev/stdin
    ln -s /proc/self/fd/1 /run/dev/stdout
    ln -s /proc/self/fd/2 /run/dev/stderr
    mkdir -m 1777 /run/dev/shm
    mount --move /run/dev /dev
}
# The loopback device up (SIOCSIFFLAGS: IFF_UP | IFF_LOOPBACK | IFF_RUNNING).
loopback_up() {
    python3 -c 'import fcntl, socket, struct
fcntl.ioctl(socket.socket(), 0x8914, struct.pack("16sH22x", b"lo", 0x1 | 0x8 | 0x40))'
}

# set_up_namespace SOURCE_DIR RAVLET: the file systems every part shares,
# with a copy of the source tree and the program under test installed where
# the examples look for it. Called where set -e holds, not in a test.
set_up_namespace() {
    set -e
    mount -t tmpfs -o mode=0755 tmpfs /run
    mount -t tmpfs -o mode=0755 tmpfs /usr/local
    mkdir /usr/local/bin /usr/local/sbin
    # Copied before /tmp is covered, in case any of them lives there: the
    # program, the source tree and this script, which the parts run.
    install -m 0755 "$2" /usr/local/sbin/ravlet
    mkdir /run/source
    tar -C "$1" --exclude='./build*' --exclude=./.git -cf - . | tar -C /run/source -xf -
    cp "$0" /run/examples_test.sh
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mkdir -p "$top"
    mv /run/source "$source_dir"
    mv /run/examples_test.sh "$script"
    mount -t tmpfs -o mode=0755 tmpfs /var/log
    fresh_dev
    loopback_up
    : >"$failures_file"
    : >"$claimed_file"
    set +e
}

# own_paths: what the examples write, private to the part (it runs in a
# mount namespace of its own). Called where set -e holds, not in a test.
own_paths() {
    set -e
    mount -t tmpfs -o mode=0755 tmpfs /run
    mount -t tmpfs -o mode=0755 tmpfs /var/log
    mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
    fresh_dev
    loopback_up
    set +e
}

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Every process a part learns of, killed by its pid when the part ends.
tracked=()
track() {
    local pid
    for pid in "$@"; do
        [ -n "$pid" ] && tracked+=("$pid")
    done
}
# track_with_children PID: the process and the children it has now.
track_with_children() {
    local child
    track "$1"
    for child in $(children_of "$1"); do
        track "$child"
    done
}
sweep() {
    local pid
    for pid in "${tracked[@]}"; do
        kill -KILL "$pid" 2>/dev/null
    done
    tracked=()
}

# ---- Waiting and reading ----------------------------------------------------

# wait_for SECONDS DESCRIPTION COMMAND...: polls the command until it
# succeeds; fails with the description at the deadline.
wait_for() {
    local seconds=$1 what=$2 deadline
    shift 2
    deadline=$((SECONDS + seconds))
    until "$@"; do
        if [ $SECONDS -ge $deadline ]; then
            fail "timed out after ${seconds}s waiting for $what"
            return 1
        fi
        sleep 0.02
    done
}

# The first line of a file, or nothing; never fails.
first_line() {
    local line=''
    [ -r "$1" ] && { IFS= read -r line <"$1"; } 2>/dev/null
    echo "$line"
}
alive() {
    [ -n "$1" ] && [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
gone() {
    ! alive "$1"
}
parent_of() {
    sed -n 's/^PPid:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null
}
uid_of() {
    sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null
}
title_of() {
    tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null
}
# The living children of a process.
children_of() {
    local entry
    for entry in /proc/[0-9]*; do
        [ "$(parent_of "${entry#/proc/}")" = "$1" ] && alive "${entry#/proc/}" && echo "${entry#/proc/}"
    done
}
contains() {
    [ -r "$1" ] && grep -q -e "$2" "$1"
}
count_of() {
    if [ -r "$1" ]; then grep -c -e "$2" "$1"; else echo 0; fi
}
has_count() { # has_count FILE PATTERN COUNT
    [ "$(count_of "$1" "$2")" -eq "$3" ]
}
file_exists() {
    [ -e "$1" ]
}
file_missing() {
    [ ! -e "$1" ]
}

# status_of PID: the exit status init recorded for a detached process.
recorded_status() {
    grep -q "^$1 " "$init_status" 2>/dev/null
}
status_of() {
    wait_for 15 "process $1 to end" recorded_status "$1" || {
        echo none
        return
    }
    sed -n "s/^$1 //p" "$init_status" | tail -n 1
}
expect_status() { # expect_status PID STATUS WHAT
    local got
    got=$(status_of "$1")
    [ "$got" = "$2" ] || fail "$3: exited with status $got, expected $2"
}

# Whole lines only, and the tick numbers of the stand-ins with none missing
# or repeated: the concatenation of files in rotation order.
check_ticks() { # check_ticks WHAT FILE...
    local what=$1 file
    shift
    for file in "$@"; do
        if [ ! -f "$file" ]; then
            fail "$what: no $file"
            continue
        fi
        if [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ]; then
            fail "$what: $file does not end with a whole line"
        fi
        if grep -v -E -e '^(job|worker|myservice) (started|warning|stopping|saved)' -e '^tick [0-9]+$' \
            "$file" >"$work/odd-lines"; then
            fail "$what: $file has lines no stand-in wrote: $(head -c 300 "$work/odd-lines")"
        fi
    done
    local numbers expected
    numbers=$(cat "$@" | sed -n 's/^tick //p')
    [ -n "$numbers" ] || {
        fail "$what: no tick lines in $*"
        return
    }
    expected=$(seq "$(head -n 1 <<<"$numbers")" "$(tail -n 1 <<<"$numbers")")
    [ "$numbers" = "$expected" ] || fail "$what: tick lines lost or repeated across $*"
}

# ---- The examples, out of the documents -------------------------------------

# README: the ```sh blocks. The manual page: the literal displays, with the
# roff escapes for a backslash and a zero-width space undone.
extract_blocks() {
    mkdir -p "$blocks"
    awk -v dir="$blocks" '
        /^```sh$/ { n++; file = sprintf("%s/readme.%02d", dir, n); inside = 1; printf "" > file; next }
        /^```$/ && inside { inside = 0; close(file); next }
        inside { print > file }
    ' "$source_dir/README.md"
    awk -v dir="$blocks" '
        /^\.Bd -literal/ { n++; file = sprintf("%s/man.%02d", dir, n); inside = 1; printf "" > file; next }
        /^\.Ed$/ && inside { inside = 0; close(file); next }
        inside { print > file }
    ' "$source_dir/man/ravlet.8"
    sed -i -e 's/\\e/\\/g' -e 's/\\&//g' "$blocks"/man.*
    # The examples name the packaged binary, which here is the one under test.
    sed -i 's|/usr/sbin/ravlet|/usr/local/sbin/ravlet|g' "$blocks"/man.* "$blocks"/readme.*
}

# find_block VARIABLE readme|man PATTERN: sets the variable to the file of
# the one example that matches the pattern, and counts that example as
# tested.
find_block() {
    local matches
    matches=$(grep -l -e "$3" "$blocks/$2".* 2>/dev/null)
    if [ "$(echo "$matches" | sed '/^$/d' | wc -l)" -ne 1 ]; then
        fail "expected one $2 example matching [$3], found: $(echo $matches)"
        return 1
    fi
    echo "$matches" >>"$claimed_file"
    printf -v "$1" '%s' "$matches"
}
# The block's commands, one per line, continuation lines joined.
logical_lines() {
    sed -e ':a' -e '/\\$/{N;s/\\\n */ /;ba' -e '}' "$1" | sed '/^$/d'
}
# run_line DIR NAME LINE: runs one command line of an example in DIR, with
# the stand-in terminal as its standard input; keeps its output under NAME
# and returns its status.
run_line() {
    local dir=$1 name=$2 line=$3
    (cd "$dir" && timeout 60 bash -c "$line") <"$work/typed" >"$work/$name.out" 2>"$work/$name.err"
}
# expect_lines COUNT WHAT: the example read into "lines" has COUNT commands.
expect_lines() {
    if [ ${#lines[@]} -ne "$1" ]; then
        fail "$2: expected $1 commands, found ${#lines[@]}"
        return 1
    fi
}
expect_started() { # expect_started NAME STATUS
    if [ "$2" -ne 0 ]; then
        fail "$1: the example's ravlet exited $2: $(head -c 500 "$work/$1.err")"
        return 1
    fi
}

# ---- Stand-ins --------------------------------------------------------------

# A long-running command that logs its stop: it prints a tick every 50 ms
# on standard output and a warning every tenth tick on standard error, and
# on SIGTERM writes two last lines and exits 0. With "notify" it says that
# it is ready after its third tick, in the protocol of sd_notify(3), to the
# socket in its NOTIFY_SOCKET, having made PATH.ready just before.
write_stand_in() { # write_stand_in PATH NAME [ignore-term|notify]
    local on_term="echo \"$2 stopping\"; sleep 0.2; echo \"$2 saved\"; exit 0" ready=':'
    [ "${3:-}" = ignore-term ] && on_term=''
    [ "${3:-}" = notify ] && ready="[ \$n -ne 3 ] || { : >\"\$0.ready\"; python3 -c \"\$tell\"; }"
    rm -f "$1.ready"
    cat >"$1" <<EOF
#!/bin/sh
trap '$on_term' TERM
tell='import array, os, socket
address = os.environ["NOTIFY_SOCKET"]
address = "\\0" + address[1:] if address[0] == "@" else address
# As systemd-notify: a pipe sent along, and its close awaited, so that the
# sender lives until the supervisor has looked at who it is.
r, w = os.pipe()
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [w]))]
s.sendmsg([b"READY=1"], rights, 0, address)
os.close(w)
os.read(r, 1)'
echo "$2 started \$*"
echo "$2 warning at start" >&2
n=0
while :; do
    n=\$((n + 1))
    echo "tick \$n"
    [ \$((n % 10)) -eq 0 ] && echo "$2 warning at tick \$n" >&2
    $ready
    sleep 0.05
done
EOF
    chmod 0755 "$1"
}

# A logger of the test's own on /dev/log: one line per datagram, with its
# newlines escaped.
logger_pid=''
start_logger() {
    python3 -c '
import os, socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
server.bind("/dev/log")
os.chmod("/dev/log", 0o666)
with open(sys.argv[1], "ab", buffering=0) as records:
    while True:
        records.write(server.recv(65536).replace(b"\n", b"\\n") + b"\n")
' "$work/syslog" &
    logger_pid=$!
    # Killed by the sweep, without a word from the shell.
    disown "$logger_pid"
    track "$logger_pid"
    wait_for 10 "the logger's /dev/log" test -S /dev/log
}

# stop_by_pidfile PIDFILE: SIGTERM to the supervisor, and wait until its
# pidfile is gone.
stop_by_pidfile() {
    local pid
    pid=$(first_line "$1")
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    wait_for 15 "$1 to go away" file_missing "$1"
}

# ---- README -----------------------------------------------------------------

# Installing as the README says, in a copy of the source tree. The part's
# own /usr/local takes the installation, and the other parts keep the
# program under test in theirs.
readme_install() {
    local block
    find_block block readme 'cmake --install' || return
    note "README: build and install"
    mount -t tmpfs -o mode=0755 tmpfs /usr/local || {
        fail "README install: no /usr/local of its own"
        return
    }
    if ! (cd "$source_dir" && timeout 250 bash -e "$block") >"$work/install.log" 2>&1; then
        fail "README install commands failed: $(tail -n 20 "$work/install.log")"
    fi
    [ -x /usr/local/sbin/ravlet ] || fail "README install: no /usr/local/sbin/ravlet"
    if grep -q '[.]symtab' <<<"$(readelf -S /usr/local/sbin/ravlet 2>/dev/null)"; then
        fail "README install: --strip left the symbol table in /usr/local/sbin/ravlet"
    fi
    cmp -s /usr/local/share/man/man8/ravlet.8 "$source_dir/man/ravlet.8" ||
        fail "README install: no manual page at /usr/local/share/man/man8/ravlet.8"
    cmp -s /usr/local/share/bash-completion/completions/ravlet "$source_dir/completions/ravlet" ||
        fail "README install: no completion at /usr/local/share/bash-completion/completions/ravlet"
    /usr/local/sbin/ravlet >/dev/null 2>"$work/installed.err"
    [ $? -eq 1 ] && grep -q '^usage: ravlet' "$work/installed.err" ||
        fail "README install: the installed ravlet does not print its usage"
}

readme_demo() {
    local block
    find_block block readme 'bash examples/demo.sh' || return
    note "README: the demo"
    if ! (cd "$source_dir" && timeout 250 bash -e "$block") >"$work/demo.out" 2>&1; then
        fail "the demo failed: $(tail -n 20 "$work/demo.out")"
        return
    fi
    for expected in 'relayed output:' 'line 3 from pid' 'to stderr' 'pidfiles left: 0' \
        'last line: *stopping on SIGTERM'; do
        contains "$work/demo.out" "$expected" || fail "the demo did not show [$expected]: $(cat "$work/demo.out")"
    done
}

readme_test_command() {
    local block
    find_block block readme 'bash tools/test.sh' || return
    note "README: the test command is what runs this test; not run from here"
}

readme_package() {
    local block
    find_block block readme 'dpkg-buildpackage -us -uc -b' || return
    note "README: the package command is the test command's package stage; not run from here"
}

readme_direct() {
    local block dir=$work/direct status
    find_block block readme 'ravlet -c -f' || return
    note "README: direct mode with -c"
    mkdir -p "$dir"
    printf 'a,1\nb,2\nc,3\n' >"$dir/data.csv"
    cat >"$dir/long-job" <<'EOF'
#!/bin/sh
# Where it ran and what it read, into a file beside itself.
[ "$1" = --input ] || exit 2
{ pwd; wc -l <"$2"; } >"$0.result.tmp" && mv "$0.result.tmp" "$0.result"
EOF
    chmod 0755 "$dir/long-job"
    run_line "$dir" direct "$(logical_lines "$block")"
    status=$?
    expect_started direct $status || return
    wait_for 10 "long-job to run" file_exists "$dir/long-job.result"
    [ "$(cat "$dir/long-job.result" 2>/dev/null | tr '\n' ' ')" = "/ 3 " ] ||
        fail "direct mode: long-job ran in [$(head -n 1 "$dir/long-job.result")] and read [$(tail -n 1 "$dir/long-job.result")] lines, expected / and 3"
}

readme_supervised() {
    local block dir=$work/job lines supervisor child second status saw_empty=no content
    find_block block readme 'ravlet -f -r -P /run/job.pid -p /run/job.child.pid' || return
    note "README: supervised with restart, then a stop"
    mkdir -p "$dir"
    write_stand_in "$dir/job" job
    mapfile -t lines < <(logical_lines "$block")
    expect_lines 3 "README supervised example" || return

    run_line "$dir" supervised "${lines[0]}"
    status=$?
    supervisor=$(first_line /run/job.pid)
    child=$(first_line /run/job.child.pid)
    track "$supervisor" "$child"
    expect_started supervised $status || return
    # Filled the moment ravlet returns.
    alive "$supervisor" || fail "supervised: /run/job.pid holds [$supervisor], no running process"
    alive "$child" || fail "supervised: /run/job.child.pid holds [$child], no running process"
    [ "$(parent_of "$child")" = "$supervisor" ] || fail "supervised: the command $child is not the supervisor's child"
    grep -qF "./job[$child]" <<<"$(title_of "$supervisor")" ||
        fail "supervised: the supervisor's title is [$(title_of "$supervisor")], expected ./job[$child]"
    wait_for 10 "the job's first lines in /var/log/job.log" contains /var/log/job.log '^tick 1$'
    contains /var/log/job.log '^job warning at start$' || fail "supervised: standard error is not in the log"

    # A restart one second after the command ends; in between the child
    # pidfile names no process.
    kill -KILL "$child"
    local deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ]; do
        content=$(first_line /run/job.child.pid)
        [ -z "$content" ] && saw_empty=yes
        [ -n "$content" ] && [ "$content" != "$child" ] && break
        sleep 0.01
    done
    second=$content
    track "$second"
    [ -n "$second" ] && [ "$second" != "$child" ] || fail "supervised: no restart within 10 s"
    alive "$second" || fail "supervised: the restarted command [$second] is not running"
    [ $saw_empty = yes ] || fail "supervised: the child pidfile kept naming $child after it had ended"
    wait_for 10 "the restarted job's lines" has_count /var/log/job.log '^job started' 2

    # The stop: the kill and the wait, as written.
    run_line "$dir" supervised-kill "${lines[1]}" || fail "supervised: [${lines[1]}] failed: $(cat "$work/supervised-kill.err")"
    run_line "$dir" supervised-wait "${lines[2]}" || fail "supervised: [${lines[2]}] failed or timed out"
    gone "$second" || fail "supervised: the supervisor pidfile was gone while the command still ran"
    file_missing /run/job.child.pid || fail "supervised: /run/job.child.pid is left behind"
    contains /var/log/job.log '^job saved$' || fail "supervised: the command's last lines are not in the log: $(tail -n 3 /var/log/job.log)"
    expect_status "$supervisor" 0 "supervised: the supervisor after a stop"
    [ "$(count_of /var/log/job.log '^job started')" -eq 2 ] || fail "supervised: the command was restarted after the stop"
}

readme_syslog() {
    local block dir=$work/syslog-job supervisor status
    find_block block readme 'ravlet -f -P /run/job.pid -l local3' || return
    note "README: syslog, standard error only; the logger comes later"
    mkdir -p "$dir"
    write_stand_in "$dir/job" job
    # No logger yet.
    run_line "$dir" syslog "$(logical_lines "$block")"
    status=$?
    supervisor=$(first_line /run/job.pid)
    track_with_children "$supervisor"
    expect_started syslog $status || return
    grep -qx 'ravlet: syslog: /dev/log: No such file or directory' "$work/syslog.err" ||
        fail "syslog without a logger: no 'ravlet: syslog: /dev/log: No such file or directory' warning, stderr was [$(head -c 300 "$work/syslog.err")]"
    start_logger
    # local3.err is 19 * 8 + 3; the tag carries the supervisor's pid.
    wait_for 10 "a warning of the job in the logger started later" \
        contains "$work/syslog" "^<155>.*job\[$supervisor\]: job warning at tick"
    stop_by_pidfile /run/job.pid
    expect_status "$supervisor" 0 "syslog: the supervisor after a stop"
    if contains "$work/syslog" ': tick [0-9]'; then
        fail "syslog with -m 2: standard output was relayed too"
    fi
}

readme_rotation() {
    local block dir=$work/rotate lines supervisor status
    find_block block readme 'ravlet -f -H -P /run/job.pid' || return
    note "README: log rotation with -H"
    mkdir -p "$dir"
    write_stand_in "$dir/job" job
    rm -f /var/log/job.log
    mapfile -t lines < <(logical_lines "$block")
    expect_lines 3 "README rotation example" || return
    run_line "$dir" rotation "${lines[0]}"
    status=$?
    supervisor=$(first_line /run/job.pid)
    track_with_children "$supervisor"
    expect_started rotation $status || return
    wait_for 10 "ticks in /var/log/job.log" contains /var/log/job.log '^tick 5$'
    run_line "$dir" rotation-mv "${lines[1]}" || fail "rotation: [${lines[1]}] failed"
    run_line "$dir" rotation-hup "${lines[2]}" || fail "rotation: [${lines[2]}] failed"
    wait_for 10 "a new /var/log/job.log with ticks" contains /var/log/job.log '^tick'
    [ "$(stat -c %a /var/log/job.log 2>/dev/null)" = 600 ] || fail "rotation: the new log's mode is $(stat -c %a /var/log/job.log)"
    alive "$supervisor" || fail "rotation: the supervisor did not survive SIGHUP"
    stop_by_pidfile /run/job.pid
    expect_status "$supervisor" 0 "rotation: the supervisor after a stop"
    check_ticks rotation /var/log/job.log.1 /var/log/job.log
}

readme_user() {
    local block
    find_block block readme 'ravlet -f -u www-data -t web' || return
    note "README: a web server as www-data"
    run_web_server readme-user "$block" /run/web.pid '' web
}

# run_web_server NAME BLOCK SUPERVISOR_PIDFILE CHILD_PIDFILE TITLE
run_web_server() {
    local name=$1 block=$2 pidfile=$3 child_pidfile=$4 title=$5 supervisor child status www
    www=$(getent passwd www-data | cut -d: -f3)
    if [ -z "$www" ]; then
        fail "$name: no user www-data on this machine"
        return
    fi
    rm -f /var/log/web.log
    run_line "$work" "$name" "$(logical_lines "$block")"
    status=$?
    supervisor=$(first_line "$pidfile")
    child=$(children_of "$supervisor")
    track "$supervisor" "$child"
    expect_started "$name" $status || return
    if [ -n "$child_pidfile" ]; then
        [ "$(first_line "$child_pidfile")" = "$child" ] || fail "$name: $child_pidfile does not name the server $child"
    fi
    [ "$(uid_of "$child")" = "$www" ] || fail "$name: the server runs as uid $(uid_of "$child"), not www-data"
    [ "$(uid_of "$supervisor")" = 0 ] || fail "$name: the supervisor is not root's"
    [ "$(readlink "/proc/$child/fd/0")" = /dev/null ] ||
        fail "$name: the server's standard input is $(readlink "/proc/$child/fd/0"), not /dev/null"
    grep -qF "${title}[$child]" <<<"$(title_of "$supervisor")" || fail "$name: title [$(title_of "$supervisor")]"
    wait_for 20 "the server to answer on 127.0.0.1:8080" python3 -c '
import urllib.request
urllib.request.urlopen("http://127.0.0.1:8080/", timeout=2).read()' 2>/dev/null
    wait_for 10 "the request in /var/log/web.log" contains /var/log/web.log '"GET / HTTP/1.1" 200'
    contains /var/log/web.log 'Serving HTTP on 127.0.0.1 port 8080' ||
        fail "$name: the server's standard output did not reach the log: $(head -c 300 /var/log/web.log)"
    [ "$(stat -c '%U %a' /var/log/web.log)" = 'root 600' ] || fail "$name: the log is $(stat -c '%U %a' /var/log/web.log)"
    stop_by_pidfile "$pidfile"
    gone "$child" || fail "$name: the server still runs after the stop"
    expect_status "$supervisor" 0 "$name: the supervisor after a stop"
}

readme_buffering() {
    local block dir=$work/buffering lines status report tally
    find_block block readme 'stdbuf -oL' || return
    note "README: line buffering for buffered programs"
    mkdir -p "$dir"
    # ./report: a program of the C library's buffered output that writes a
    # line and then waits for more input; ./tally.py: one of Python's.
    mkfifo "$dir/report.in"
    printf '#!/bin/sh\nexec sed "s/^/report: /" report.in\n' >"$dir/report"
    printf 'import time\nprint("tally ready")\ntime.sleep(600)\n' >"$dir/tally.py"
    chmod 0755 "$dir/report"
    mapfile -t lines < <(logical_lines "$block")
    expect_lines 2 "README buffering example" || return
    # The test holds the other end of report's input, so sed waits on.
    exec 9<>"$dir/report.in"
    echo ready >&9
    run_line "$dir" buffering-report "${lines[0]}"
    status=$?
    report=$(first_line /run/report.pid)
    track_with_children "$report"
    expect_started buffering-report $status
    run_line "$dir" buffering-tally "${lines[1]}"
    status=$?
    tally=$(first_line /run/tally.pid)
    track_with_children "$tally"
    expect_started buffering-tally $status
    wait_for 10 "report's line in /var/log/report.log" contains /var/log/report.log '^report: ready$'
    wait_for 10 "tally's line in /var/log/tally.log" contains /var/log/tally.log '^tally ready$'
    stop_by_pidfile /run/report.pid
    stop_by_pidfile /run/tally.pid
    exec 9>&-
    expect_status "$report" 0 "buffering: report's supervisor after a stop"
    expect_status "$tally" 0 "buffering: tally's supervisor after a stop"
}

# ---- The manual page --------------------------------------------------------

man_worker() {
    local block lines supervisor child status
    find_block block man 'ravlet -f -R 5' || return
    write_stand_in /usr/local/bin/worker worker
    mapfile -t lines < <(logical_lines "$block")
    expect_lines 3 "manual worker example" || return

    note "manual: a worker with a restart delay, stopped while it runs"
    rm -f /var/log/worker.log
    run_line "$work" worker "${lines[0]}"
    status=$?
    supervisor=$(first_line /run/worker.pid)
    child=$(first_line /run/worker.child.pid)
    track "$supervisor" "$child"
    expect_started worker $status || return
    wait_for 10 "the worker's lines" contains /var/log/worker.log '^tick 1$'
    contains /var/log/worker.log '^worker started --verbose$' || fail "worker: not started with --verbose"
    run_line "$work" worker-kill "${lines[1]}" || fail "worker: [${lines[1]}] failed"
    run_line "$work" worker-wait "${lines[2]}" || fail "worker: [${lines[2]}] failed or timed out"
    gone "$child" || fail "worker: the supervisor pidfile was gone while the worker still ran"
    contains /var/log/worker.log '^worker saved$' || fail "worker: the worker's last lines are not in the log"
    expect_status "$supervisor" 0 "worker: the supervisor after a stop"

    note "manual: the same worker, stopped during the restart delay"
    run_line "$work" worker-again "${lines[0]}"
    status=$?
    supervisor=$(first_line /run/worker.pid)
    child=$(first_line /run/worker.child.pid)
    track "$supervisor" "$child"
    expect_started worker-again $status || return
    kill -KILL "$child"
    wait_for 10 "the killed worker to be reaped" gone "$child"
    run_line "$work" worker-kill "${lines[1]}" || fail "worker: [${lines[1]}] failed"
    run_line "$work" worker-wait "${lines[2]}" || fail "worker: [${lines[2]}] failed or timed out"
    expect_status "$supervisor" 0 "worker: the supervisor stopped during the restart delay"
    [ "$(count_of /var/log/worker.log '^worker started')" -eq 2 ] ||
        fail "worker: the worker was started again after a stop during the delay"
}

man_syslog() {
    local block supervisor status
    find_block block man '-l local3 -s err -T worker' || return
    note "manual: syslog, standard error only"
    write_stand_in /usr/local/bin/worker worker
    [ -n "$logger_pid" ] || start_logger
    run_line "$work" man-syslog "$(logical_lines "$block")"
    status=$?
    supervisor=$(first_line /run/worker.pid)
    track_with_children "$supervisor"
    expect_started man-syslog $status || return
    wait_for 10 "the worker's warning in the logger" \
        contains "$work/syslog" "^<155>.*worker\[$supervisor\]: worker warning at start"
    stop_by_pidfile /run/worker.pid
    expect_status "$supervisor" 0 "manual syslog: the supervisor after a stop"
}

# The unit's settings, continuation lines joined.
unit_setting() { # unit_setting BLOCK NAME
    logical_lines "$1" | sed -n "s/^$2=//p"
}
# start_unit BLOCK NAME: does what the service manager does for the start.
start_unit() {
    local block=$1 name=$2 start status
    mkdir -p "/run/$(unit_setting "$block" RuntimeDirectory)" "/var/log/$(unit_setting "$block" LogsDirectory)"
    read -ra start <<<"$(unit_setting "$block" ExecStart)"
    "${start[@]}" </dev/null >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    unit_main=$(first_line "$(unit_setting "$block" PIDFile)")
    unit_worker=$(first_line /run/worker/worker.pid)
    track "$unit_main" "$unit_worker"
    if [ $status -ne 0 ]; then
        fail "$name: ExecStart exited $status: $(head -c 300 "$work/$name.err")"
        return 1
    fi
    alive "$unit_main" || fail "$name: PIDFile names [$unit_main], no running process"
    wait_for 10 "the unit's worker lines" contains /var/log/worker/output.log '^tick 3$'
}

man_unit() {
    local block status reload
    find_block block man '^Type=forking$' || return
    note "manual: the systemd unit, started, reloaded and stopped as the service manager does"
    write_stand_in /usr/local/bin/worker worker
    [ "$(unit_setting "$block" Type)" = forking ] || fail "unit: not Type=forking"
    [ "$(unit_setting "$block" KillMode)" = mixed ] || fail "unit: KillMode is not mixed"
    start_unit "$block" unit || return
    # ExecReload, with $MAINPID as the service manager fills it in.
    mv /var/log/worker/output.log /var/log/worker/output.log.1
    reload=$(unit_setting "$block" ExecReload)
    bash -c "${reload//\$MAINPID/$unit_main}" || fail "unit: ExecReload [$reload] failed"
    wait_for 10 "a new output.log after the reload" contains /var/log/worker/output.log '^tick'
    # The stop with KillMode=mixed: SIGTERM to the main process alone.
    kill -TERM "$unit_main"
    expect_status "$unit_main" 0 "unit: the main process after the stop (the unit would be failed)"
    gone "$unit_worker" || fail "unit: the main process ended while the worker still ran"
    file_missing /run/worker/ravlet.pid || fail "unit: PIDFile left behind"
    contains /var/log/worker/output.log '^worker saved$' || fail "unit: the worker's last lines are not in the log"
    check_ticks unit /var/log/worker/output.log.1 /var/log/worker/output.log
}

man_init_stop() {
    local block unit
    find_block block man '^stop() {' || return
    find_block unit man '^Type=forking$' || return
    # The unit block was claimed by man_unit; it is only read here.
    note "manual: the init-script stop, a worker that stops on SIGTERM"
    write_stand_in /usr/local/bin/worker worker
    rm -rf /var/log/worker
    start_unit "$unit" init-stop || return
    timeout 60 sh -c ". '$block'; stop" || fail "init stop: the stop failed or did not return"
    file_missing /run/worker/ravlet.pid || fail "init stop: the supervisor pidfile is still there"
    gone "$unit_worker" || fail "init stop: returned while the worker still ran"
    contains /var/log/worker/output.log '^worker saved$' || fail "init stop: the worker's last lines are not in the log"
    expect_status "$unit_main" 0 "init stop: the supervisor"

    # -k 3 ends it before start-stop-daemon's KILL, pidfiles removed.
    note "manual: the init-script stop, a worker that ignores SIGTERM"
    write_stand_in /usr/local/bin/worker worker ignore-term
    start_unit "$unit" init-stop-ignoring || return
    timeout 60 sh -c ". '$block'; stop" || fail "init stop: the stop of a worker that ignores SIGTERM failed or did not return"
    file_missing /run/worker/ravlet.pid || fail "init stop: the supervisor pidfile is still there"
    file_missing /run/worker/worker.pid || fail "init stop: the child pidfile is still there"
    gone "$unit_worker" || fail "init stop: a worker that ignores SIGTERM still runs after the stop"
    expect_status "$unit_main" 1 "init stop: the supervisor at its stop timeout"
    write_stand_in /usr/local/bin/worker worker
}

man_logrotate() {
    local block unit status
    find_block block man 'postrotate' || return
    find_block unit man '^Type=forking$' || return
    note "manual: the logrotate stanza, run by logrotate twice"
    write_stand_in /usr/local/bin/worker worker
    rm -rf /var/log/worker
    start_unit "$unit" logrotate || return
    mkdir -p "$work/logrotate"
    cp "$block" "$work/logrotate/worker.conf"
    chmod 0644 "$work/logrotate/worker.conf"
    run_logrotate "manual stanza" "$work/logrotate/worker.conf" /var/log/worker/output.log
    stop_by_pidfile /run/worker/ravlet.pid
    expect_status "$unit_main" 0 "logrotate: the supervisor after a stop"
    zcat /var/log/worker/output.log.2.gz >"$work/logrotate/worker.2" || fail "manual stanza: output.log.2.gz is not gzip"
    check_ticks "manual stanza" "$work/logrotate/worker.2" /var/log/worker/output.log.1 \
        /var/log/worker/output.log
}

# run_logrotate WHAT CONF LOG: two forced rotations with lines in between.
run_logrotate() {
    local what=$1 conf=$2 log=$3 round
    for round in 1 2; do
        wait_for 10 "lines in $log before rotation $round" contains "$log" '^tick'
        if ! logrotate -s "$work/logrotate/state" -f "$conf" >"$work/logrotate/run.log" 2>&1; then
            fail "$what: logrotate failed: $(cat "$work/logrotate/run.log")"
        fi
        wait_for 10 "a new $log after rotation $round" contains "$log" '^tick'
    done
    file_exists "$log.1" || fail "$what: no $log.1"
    file_exists "$log.2.gz" || fail "$what: no $log.2.gz (compress, delaycompress)"
}

man_user() {
    local block
    find_block block man 'ravlet -u www-data' || return
    note "manual: a web server as www-data, with -c -f -r"
    run_web_server man-user "$block" /run/web.pid /run/web.child.pid /usr/bin/python3
}

# ---- -F: the hosts that watch the process they started ---------------------

# foreground_host WHAT RUN_SCRIPT PROGRAM STATUS DOWN UP: a service directory
# whose run script is the example, under its real supervisor; "{svc}" in the
# commands stands for the directory. The host must show one ravlet for good,
# take it down with the worker's last lines logged and status 0, and start
# it again.
foreground_host() {
    local what=$1 script=$2 program=$3 status_cmd=$4 down=$5 up=$6
    local svc host first second log=/var/log/worker/output.log
    note "$what"
    if ! command -v "$program" >/dev/null; then
        fail "$what: $program is not installed"
        return
    fi
    write_stand_in /usr/local/bin/worker worker
    mkdir -p /var/log/worker
    rm -f "$log"
    svc=$work/sv-$program
    rm -rf "$svc"
    mkdir -p "$svc"
    cp "$script" "$svc/run"
    chmod 0755 "$svc/run"
    printf '#!/bin/sh\necho "$1" >>%s/finished\n' "$svc" >"$svc/finish"
    chmod 0755 "$svc/finish"
    "$program" "$svc" </dev/null >"$work/$program.out" 2>&1 &
    host=$!
    disown "$host"
    track "$host"
    watched() {
        local shown
        shown=$(${status_cmd//\{svc\}/$svc} 2>/dev/null)
        case $shown in
        run:*) shown=${shown#*(pid } && echo "${shown%%)*}" ;;
        [0-9]*) echo "$shown" ;;
        esac
    }
    # The host shows a ravlet other than $1 (may be empty) as running.
    shows_ravlet() {
        local pid
        pid=$(watched)
        [ -n "$pid" ] && [ "$pid" != "${1:-}" ] && alive "$pid" &&
            [ "$(readlink "/proc/$pid/exe")" = /usr/local/sbin/ravlet ]
    }
    wait_for 10 "$what: the host to show ravlet running" shows_ravlet || return
    first=$(watched)
    track "$first"
    wait_for 10 "$what: the worker's lines" contains "$log" '^tick 3$' || return
    [ "$(watched)" = "$first" ] || fail "$what: the host started ravlet again"
    [ "$(count_of "$log" '^worker started')" -eq 1 ] || fail "$what: the worker was started more than once"
    ${down//\{svc\}/$svc} || fail "$what: [$down] failed"
    wait_for 10 "$what: ravlet to end on the host's stop" gone "$first"
    wait_for 10 "$what: the host's finish script" file_exists "$svc/finished"
    [ "$(first_line "$svc/finished")" = 0 ] || fail "$what: ravlet ended with status $(first_line "$svc/finished"), not 0"
    contains "$log" '^worker saved$' || fail "$what: the worker's last lines are not in the log"
    ${up//\{svc\}/$svc} || fail "$what: [$up] failed"
    wait_for 10 "$what: ravlet to run again" shows_ravlet "$first"
    second=$(watched)
    track "$second"
    [ "$second" != "$first" ] || fail "$what: no new ravlet after [$up]"
    wait_for 10 "$what: the worker started again" has_count "$log" '^worker started' 2
    kill -TERM "$host"
    wait_for 10 "$what: the host to end" gone "$host"
    wait_for 10 "$what: the service to end with its host" gone "$second"
}

foreground_runit() { # foreground_runit readme|man
    local block from=$1 label
    find_block block "$from" '^# runit:' || return
    label=manual
    [ "$from" = readme ] && label=README
    foreground_host "$label: the runit run script under runsv" "$block" runsv \
        'sv status {svc}' 'sv down {svc}' 'sv up {svc}'
}
# The README's and the manual's run scripts, each a part of its own.
foreground_runit_readme() { foreground_runit readme; }
foreground_runit_man() { foreground_runit man; }

man_foreground_s6() {
    local block
    find_block block man '^# s6:' || return
    foreground_host "manual: the s6 run script under s6-supervise" "$block" s6-supervise \
        's6-svstat -o pid {svc}' 's6-svc -d {svc}' 's6-svc -u {svc}'
}

# The log service that -z and -d replace, shown for comparison.
man_log_service() {
    local block
    find_block block man 'svlogd -tt' || return
    note "manual: the runit and s6 log service, shown for comparison; not run from here"
}

# The run script that keeps its own log (-z, -d) under runsv: the job's
# lines in ./current of the service directory, each stamped, its last ones
# there too after the host's stop.
man_foreground_own_log() {
    local block svc host first what="manual: the run script that keeps its own log, under runsv"
    local stamp='[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9][.][0-9]\{6\}[+-][0-9][0-9]:[0-9][0-9]'
    find_block block man '^# runit or s6:' || return
    note "$what"
    svc=$work/sv-own-log
    rm -rf "$svc"
    mkdir -p "$svc"
    cp "$block" "$svc/run"
    chmod 0755 "$svc/run"
    write_stand_in "$svc/job" job
    runsv "$svc" </dev/null >"$work/runsv-own-log.out" 2>&1 &
    host=$!
    disown "$host"
    track "$host"
    wait_for 10 "$what: stamped ticks in ./current" contains "$svc/current" "^$stamp tick 3\$" || return
    first=$(sed -n 's/^run: [^(]*(pid \([0-9]*\)).*/\1/p' <<<"$(sv status "$svc")")
    [ "$(readlink "/proc/$first/exe")" = /usr/local/sbin/ravlet ] || fail "$what: runsv does not watch ravlet"
    contains "$svc/current" "^$stamp job warning at start\$" || fail "$what: standard error is not in ./current, stamped"
    sv down "$svc" || fail "$what: [sv down] failed"
    wait_for 10 "$what: ravlet to end on the host's stop" gone "$first"
    contains "$svc/current" "^$stamp job saved\$" || fail "$what: the job's last lines are not in ./current"
    kill -TERM "$host"
    wait_for 10 "$what: runsv to end" gone "$host"
}

# A Type=exec unit: its ExecStart is the main process, started and then
# stopped as the service manager does (KillMode=mixed: SIGTERM to it alone).
man_foreground_unit() {
    local block start main status reload
    find_block block man '^Type=exec$' || return
    note "manual: the Type=exec unit, started, reloaded and stopped as the service manager does"
    [ "$(unit_setting "$block" KillMode)" = mixed ] || fail "exec unit: KillMode is not mixed"
    write_stand_in /usr/local/bin/worker worker
    rm -rf /var/log/worker
    mkdir -p "/var/log/$(unit_setting "$block" LogsDirectory)"
    read -ra start <<<"$(unit_setting "$block" ExecStart)"
    "${start[@]}" </dev/null >"$work/exec-unit.out" 2>"$work/exec-unit.err" &
    main=$!
    track "$main"
    wait_for 10 "the exec unit's worker lines" contains /var/log/worker/output.log '^tick 3$' || return
    alive "$main" || fail "exec unit: the main process ended while the service runs"
    mv /var/log/worker/output.log /var/log/worker/output.log.1
    reload=$(unit_setting "$block" ExecReload)
    bash -c "${reload//\$MAINPID/$main}" || fail "exec unit: ExecReload [$reload] failed"
    wait_for 10 "a new output.log after the reload" contains /var/log/worker/output.log '^tick'
    kill -TERM "$main"
    wait "$main"
    status=$?
    [ $status -eq 0 ] || fail "exec unit: the main process ended with $status after the stop"
    contains /var/log/worker/output.log '^worker saved$' || fail "exec unit: the worker's last lines are not in the log"
    check_ticks "exec unit" /var/log/worker/output.log.1 /var/log/worker/output.log
}

# A listener in the place of systemd's notification socket, at PATH: one
# line per message in LOG, READY=1 marked with whether MARK existed then.
start_notify_listener() { # start_notify_listener PATH LOG MARK
    python3 -c '
import os, socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
server.bind(sys.argv[1])
with open(sys.argv[2], "a") as log:
    while True:
        message = server.recv(4096).decode()
        if message == "READY=1":
            message += " after the worker" if os.path.exists(sys.argv[3]) else " before the worker"
        log.write(message + "\n")
        log.flush()
' "$@" &
    listener_pid=$!
    disown "$listener_pid"
    track "$listener_pid"
    wait_for 10 "the notification listener's socket" test -S "$1"
}

# The Type=notify unit: systemd-analyze verify finds nothing to say of it
# where it is installed, and its ExecStart, run as the service manager
# does with NOTIFY_SOCKET set, says READY=1 once the worker says so, then
# STOPPING=1 at the stop.
man_notify_unit() {
    local block unit start main status ready_secs timeout log=$work/notify.log
    find_block block man '^Type=notify$' || return
    note "manual: the Type=notify unit, verified, started and stopped as the service manager does"
    [ "$(unit_setting "$block" KillMode)" = mixed ] || fail "notify unit: KillMode is not mixed"
    read -ra start <<<"$(unit_setting "$block" ExecStart)"
    ready_secs=$(sed -n 's/.* -N \([0-9]*\) .*/\1/p' <<<"${start[*]}")
    timeout=$(unit_setting "$block" TimeoutStartSec)
    if [ -z "$ready_secs" ] || [ "${timeout:-0}" -le "$ready_secs" ]; then
        fail "notify unit: TimeoutStartSec=$timeout is not longer than -N $ready_secs"
    fi
    write_stand_in /usr/local/bin/worker worker notify
    if command -v systemd-analyze >/dev/null; then
        unit=$work/worker-notify.service
        cp "$block" "$unit"
        if ! systemd-analyze verify --man=no "$unit" >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
            fail "notify unit: systemd-analyze verify: $(head -c 500 "$work/verify.out")"
        fi
    else
        note "notify unit: systemd-analyze is not installed (Debian package systemd); not verified"
    fi
    rm -rf /var/log/worker "$log"
    mkdir -p "/var/log/$(unit_setting "$block" LogsDirectory)"
    start_notify_listener /run/notify.sock "$log" /usr/local/bin/worker.ready
    NOTIFY_SOCKET=/run/notify.sock "${start[@]}" </dev/null >"$work/notify-unit.out" 2>"$work/notify-unit.err" &
    main=$!
    track "$main"
    wait_for 10 "READY=1 from the notify unit's main process" contains "$log" '^READY=1' || return
    [ "$(head -n 1 "$log")" = "READY=1 after the worker" ] ||
        fail "notify unit: the service manager heard [$(head -n 1 "$log")] first"
    contains /var/log/worker/output.log '^tick 3$' || fail "notify unit: ready before the worker ran"
    kill -TERM "$main"
    wait "$main"
    status=$?
    [ $status -eq 0 ] || fail "notify unit: the main process ended with $status after the stop"
    wait_for 10 "STOPPING=1 at the stop" contains "$log" '^STOPPING=1$'
    [ "$(count_of "$log" '^READY=1')" -eq 1 ] || fail "notify unit: READY=1 came more than once"
    contains /var/log/worker/output.log '^worker saved$' || fail "notify unit: the worker's last lines are not in the log"
    write_stand_in /usr/local/bin/worker worker
}

s6_down() {
    [ "$(s6-svstat -o up "$1" 2>/dev/null)" = false ]
}

# The s6 service directory with notification-fd, under a real s6-supervise:
# s6-svwait -U returns once the worker has said it is ready.
man_foreground_s6_ready() {
    local block svc host svwait fd status log=/var/log/worker/output.log
    find_block block man '^# s6 with readiness:' || return
    note "manual: the s6 run script with notification-fd, under s6-supervise and s6-svwait -U"
    if ! command -v s6-supervise >/dev/null || ! command -v s6-svwait >/dev/null; then
        fail "s6 with readiness: s6-supervise or s6-svwait is not installed"
        return
    fi
    fd=$(sed -n 's/.* -U \([0-9]*\) .*/\1/p' "$block")
    grep -q "notification-fd holding $fd\$" "$block" ||
        fail "s6 with readiness: the comment does not name the -U descriptor $fd"
    write_stand_in /usr/local/bin/worker worker notify
    mkdir -p /var/log/worker
    rm -f "$log"
    svc=$work/sv-s6-ready
    rm -rf "$svc"
    mkdir -p "$svc"
    cp "$block" "$svc/run"
    chmod 0755 "$svc/run"
    echo "$fd" >"$svc/notification-fd"
    s6-supervise "$svc" </dev/null >"$work/s6-ready.out" 2>&1 &
    host=$!
    disown "$host"
    track "$host"
    wait_for 10 "s6-supervise's control directory" test -p "$svc/supervise/control" || return
    s6-svwait -U -t 20000 "$svc" &
    svwait=$!
    wait "$svwait"
    status=$?
    [ $status -eq 0 ] || fail "s6 with readiness: s6-svwait -U ended with $status"
    file_exists /usr/local/bin/worker.ready || fail "s6 with readiness: up and ready before the worker said so"
    [ "$(s6-svstat -o ready "$svc")" = true ] || fail "s6 with readiness: s6-svstat does not show it ready"
    s6-svc -d "$svc" || fail "s6 with readiness: s6-svc -d failed"
    wait_for 10 "s6 with readiness: the service down" s6_down "$svc"
    contains "$log" '^worker saved$' || fail "s6 with readiness: the worker's last lines are not in the log"
    kill -TERM "$host"
    wait_for 10 "s6 with readiness: s6-supervise to end" gone "$host"
    write_stand_in /usr/local/bin/worker worker
}

# The entry point's command line, run as the first process of a pid
# namespace of its own, as a container runtime would.
man_foreground_container() {
    local block words main status
    find_block block man '^ENTRYPOINT \[' || return
    note "manual: the container entry point, as pid 1 of a namespace of its own"
    write_stand_in /usr/local/bin/worker worker
    rm -rf /var/log/worker
    mkdir -p /var/log/worker
    mapfile -t words < <(python3 -c 'import json, sys
print("\n".join(json.loads(sys.stdin.read().split("ENTRYPOINT", 1)[1])))' <"$block")
    [ "${words[0]}" = /usr/local/sbin/ravlet ] && [ "${words[1]}" = -F ] ||
        fail "container: the entry point is not ravlet -F: ${words[*]}"
    unshare --pid --fork --mount-proc "${words[@]}" </dev/null >"$work/container.out" 2>"$work/container.err" &
    main=$!
    track "$main"
    wait_for 10 "the container's worker lines" contains /var/log/worker/output.log '^tick 3$' || return
    # The runtime's stop: SIGTERM to the container's first process.
    kill -TERM "$(children_of "$main")"
    wait "$main"
    status=$?
    [ $status -eq 0 ] || fail "container: ended with $status after the stop: $(head -c 300 "$work/container.err")"
    contains /var/log/worker/output.log '^worker saved$' || fail "container: the worker's last lines are not in the log"
}

# ---- examples/ --------------------------------------------------------------

examples_logrotate() {
    local conf=$source_dir/examples/logrotate.conf start supervisor status
    note "examples/logrotate.conf, with the service started as its comment says"
    # The command in the comment, continuation lines joined.
    start=$(sed -n 's/^#     //p' "$conf" | sed -e ':a' -e '/\\$/{N;s/\\\n */ /;ba' -e '}')
    grep -q '^ravlet .*-P /run/myservice/ravlet.pid' <<<"$start" || {
        fail "examples/logrotate.conf: no start command found in its comment: [$start]"
        return
    }
    write_stand_in /usr/local/bin/myservice myservice
    mkdir -p /run/myservice /var/log/myservice "$work/logrotate"
    rm -f "$work/logrotate/state"
    run_line "$work" myservice "$start"
    status=$?
    supervisor=$(first_line /run/myservice/ravlet.pid)
    track_with_children "$supervisor"
    expect_started myservice $status || return
    cp "$conf" "$work/logrotate/myservice.conf"
    chmod 0644 "$work/logrotate/myservice.conf"
    run_logrotate examples/logrotate.conf "$work/logrotate/myservice.conf" /var/log/myservice/output.log
    stop_by_pidfile /run/myservice/ravlet.pid
    expect_status "$supervisor" 0 "examples/logrotate.conf: the supervisor after a stop"
    zcat /var/log/myservice/output.log.2.gz >"$work/logrotate/myservice.2" ||
        fail "examples/logrotate.conf: output.log.2.gz is not gzip"
    check_ticks examples/logrotate.conf "$work/logrotate/myservice.2" \
        /var/log/myservice/output.log.1 /var/log/myservice/output.log
}

# The examples the package installs, with the program under test where they
# name the packaged /usr/sbin/ravlet.
examples_unit() {
    local unit=$work/worker.service manual reload
    note "examples/worker.service, started, reloaded and stopped as the service manager does"
    sed 's|/usr/sbin/ravlet|/usr/local/sbin/ravlet|' "$source_dir/examples/worker.service" >"$unit"
    # The manual page shows the same unit.
    find_block manual man '^Type=forking$' || return
    diff <(sed -n '/^\[Unit\]$/,$p' "$unit") "$manual" >"$work/unit.diff" ||
        fail "examples/worker.service differs from the manual's unit: $(head -c 300 "$work/unit.diff")"
    write_stand_in /usr/local/bin/worker worker
    rm -rf /var/log/worker
    start_unit "$unit" example-unit || return
    mv /var/log/worker/output.log /var/log/worker/output.log.1
    reload=$(unit_setting "$unit" ExecReload)
    bash -c "${reload//\$MAINPID/$unit_main}" || fail "examples/worker.service: ExecReload [$reload] failed"
    wait_for 10 "a new output.log after the reload" contains /var/log/worker/output.log '^tick'
    kill -TERM "$unit_main"
    expect_status "$unit_main" 0 "examples/worker.service: the main process after the stop"
    gone "$unit_worker" || fail "examples/worker.service: the main process ended while the worker still ran"
    check_ticks examples/worker.service /var/log/worker/output.log.1 /var/log/worker/output.log
}

examples_init() {
    local script=$work/worker.init supervisor worker status
    note "examples/worker.init: start, status, reload, stop, status"
    sed 's|^RAVLET=/usr/sbin/ravlet$|RAVLET=/usr/local/sbin/ravlet|' "$source_dir/examples/worker.init" >"$script"
    grep -q '^RAVLET=/usr/local/sbin/ravlet$' "$script" || fail "examples/worker.init: no RAVLET=/usr/sbin/ravlet line"
    write_stand_in /usr/local/bin/worker worker
    rm -rf /var/log/worker /run/worker
    [ -n "$logger_pid" ] || start_logger
    timeout 60 sh "$script" start >"$work/init-start.out" 2>&1
    status=$?
    supervisor=$(first_line /run/worker/ravlet.pid)
    worker=$(first_line /run/worker/worker.pid)
    track "$supervisor" "$worker"
    [ $status -eq 0 ] || fail "examples/worker.init start exited $status: $(head -c 300 "$work/init-start.out")"
    alive "$worker" || fail "examples/worker.init: /run/worker/worker.pid names no running worker"
    [ "$(stat -c '%U %a' /run/worker)" = 'root 755' ] || fail "examples/worker.init: /run/worker is $(stat -c '%U %a' /run/worker)"
    [ "$(timeout 10 sh "$script" status)" = "worker is running" ] || fail "examples/worker.init status while running"
    wait_for 10 "the worker's lines" contains /var/log/worker/output.log '^tick 3$'
    mv /var/log/worker/output.log /var/log/worker/output.log.1
    timeout 10 sh "$script" reload || fail "examples/worker.init reload failed"
    wait_for 10 "a new output.log after the reload" contains /var/log/worker/output.log '^tick'
    timeout 60 sh "$script" stop || fail "examples/worker.init stop failed or did not return"
    file_missing /run/worker/ravlet.pid || fail "examples/worker.init: the supervisor pidfile is still there"
    gone "$worker" || fail "examples/worker.init: the stop returned while the worker still ran"
    expect_status "$supervisor" 0 "examples/worker.init: the supervisor after the stop"
    timeout 10 sh "$script" status >/dev/null
    [ $? -eq 3 ] || fail "examples/worker.init status after the stop is not 3"
    check_ticks examples/worker.init /var/log/worker/output.log.1 /var/log/worker/output.log
    # -S: the worker's lines and the run's end reach syslog, with the tag.
    wait_for 10 "the worker's lines in the logger" contains "$work/syslog" "worker\[$supervisor\]: tick"
    wait_for 10 "the run-end line in the logger, at daemon.notice" \
        contains "$work/syslog" "^<29>.*worker\[$supervisor\]: command exited with status 0; stopping"
}

# ---- Run them all -----------------------------------------------------------

# One part: its own paths, a directory of its own for what the checks keep,
# and its processes swept when it ends.
if [ "$mode" = --part ]; then
    part=$2
    shift 2
    work=$top/$part
    mkdir -p "$work"
    # What a terminal would have given the command as its standard input.
    echo "typed on the invoker's terminal" >"$work/typed"
    trap sweep EXIT
    # A mount that fails ends the part (set -e), which the test reports.
    own_paths
    for check in "$@"; do
        "$check"
    done
    note "part $part: $SECONDS s"
    exit 0
fi

# A step that fails ends the test here (set -e).
set_up_namespace "$2" "$3"
extract_blocks

# The parts, each a few checks in order; a part whose checks depend on each
# other (the same paths, one after another) keeps them together.
parts=(
    "install readme_install"
    "demo readme_demo"
    "direct readme_test_command readme_package readme_direct"
    "supervised readme_supervised"
    "syslog readme_syslog"
    "rotation readme_rotation"
    "user readme_user"
    "buffering readme_buffering"
    "worker man_worker"
    "man-syslog man_syslog"
    "unit man_unit"
    "init-stop man_init_stop"
    "logrotate man_logrotate"
    "man-user man_user"
    "runit-readme foreground_runit_readme"
    "runit-man foreground_runit_man"
    "s6 man_foreground_s6"
    "s6-ready man_foreground_s6_ready"
    "own-log man_log_service man_foreground_own_log"
    "notify-unit man_notify_unit"
    "exec-unit man_foreground_unit"
    "container man_foreground_container"
    "examples-logrotate examples_logrotate"
    "examples-unit examples_unit"
    "examples-init examples_init"
)

part_pids=()
for entry in "${parts[@]}"; do
    read -ra words <<<"$entry"
    unshare --mount --net --propagation private \
        bash "$script" --part "${words[@]}" >"$top/${words[0]}.log" 2>&1 &
    part_pids+=($!)
done
for at in "${!parts[@]}"; do
    read -ra words <<<"${parts[$at]}"
    wait "${part_pids[$at]}"
    status=$?
    cat "$top/${words[0]}.log"
    [ $status -eq 0 ] || fail "part ${words[0]} ended with status $status"
done

# Every example was taken up by one of the checks above.
claimed=$(cat "$claimed_file")
for block in "$blocks"/*; do
    grep -qxF "$block" <<<"$claimed" ||
        fail "an example is not tested: $(basename "$block"): $(head -n 1 "$block")"
done

failures=$(wc -l <"$failures_file")
if [ "$failures" -ne 0 ]; then
    echo "$failures example checks failed"
    exit 1
fi
echo "every example of the README, the manual page and examples/ works as written"
