#!/bin/bash
# Rotation by size (-z) and line stamps (-d) measured against a baseline
# ravlet (another build, without them) and against svlogd -tt and s6-log T,
# all in one run, interleaved: each round runs every variant once, in turn,
# so that the machine's drift moves them alike. Every ravlet run is checked
# line by line (for -z, the kept files hold the end of the input).
#
#   bash bench/rotation_run.sh --baseline BIN [--build-dir DIR] [--rounds N] [--lines N]
#
# The table gives the medians over the rounds: wall seconds from the start
# of the relay until it has ended, lines per second, the relay's CPU
# seconds, and its CPU per GB written (the bytes of the lines with their
# stamps); the rows "_removed" add the removal of what the run left (on
# tmpfs, freeing the pages, which -z does for the files it prunes as it
# goes). tmpfs is /dev/shm; the disk is a directory under /var/tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
baseline=""
rounds=5
lines=3000000
len=100
while [ $# -gt 0 ]; do
    case $1 in
    --baseline) baseline=$2; shift ;;
    --build-dir) build=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --lines) lines=$2; shift ;;
    *) echo "usage: bench/rotation_run.sh --baseline BIN [--build-dir DIR] [--rounds N] [--lines N]" >&2; exit 2 ;;
    esac
    shift
done
ravlet=$build/ravlet
tool=$build/tests/benchtool
for program in "$ravlet" "$tool" "$baseline"; do
    [ -x "$program" ] || { echo "bench: missing $program" >&2; exit 1; }
done
svlogd=$(command -v svlogd || true)
s6log=$(command -v s6-log || true)

shm=$(mktemp -d /dev/shm/ravlet-rotation.XXXXXX)
disk=$(mktemp -d /var/tmp/ravlet-rotation.XXXXXX)
results=$shm/results.txt
trap 'rm -rf "$shm" "$disk"' EXIT
: >"$results"
sync

word() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# The kept files of -z in age order, then the current one.
kept_in_order() { # kept_in_order DIR
    find "$1" -maxdepth 1 -name 'out.log.*Z' -type f | sort
    echo "$1/out.log"
}

lost=0
# run_variant NAME WHERE KIND [OPTION ...]: KIND is ravlet, baseline,
# svlogd or s6log; WHERE is shm or disk.
run_variant() {
    local name=$1 where=$2 kind=$3 dir line verdict=ok stamp_len
    shift 3
    dir=$shm/out
    [ "$where" = disk ] && dir=$disk/out
    rm -rf "$dir"
    mkdir -p "$dir"
    sync
    case $kind in
    ravlet) line=$("$tool" relay-ravlet "$ravlet" "$lines" "$len" "$dir/out.log" "$@" 2>/dev/null) ;;
    baseline) line=$("$tool" relay-ravlet "$baseline" "$lines" "$len" "$dir/out.log" "$@" 2>/dev/null) ;;
    svlogd) line=$("$tool" relay-pipe "$lines" "$len" "$svlogd" -tt "$dir") ;;
    s6log) line=$("$tool" relay-pipe "$lines" "$len" "$s6log" n10 s1000000 T "$dir") ;;
    esac
    # The stamp's length, from the first line of the largest file.
    local current=$dir/out.log
    [ "$kind" = svlogd ] || [ "$kind" = s6log ] && current=$dir/current
    stamp_len=$(($(head -n 1 "$dir/$(ls -S "$dir" | head -n 1)" | wc -c) - len))
    case "$kind:$*" in
    svlogd:* | s6log:*) verdict=- ;;
    *-z*)
        local mode=tail
        case " $* " in *" -d "*) mode=tail-stamped ;; esac
        # shellcheck disable=SC2046
        cat $(kept_in_order "$dir") >"$dir/joined"
        "$tool" check "$lines" "$len" "$dir/joined" $mode >/dev/null || verdict=LOST
        ;;
    *-d*) "$tool" check "$lines" "$len" "$current" stamped >/dev/null || verdict=LOST ;;
    *) "$tool" check "$lines" "$len" "$current" >/dev/null || verdict=LOST ;;
    esac
    [ "$verdict" = LOST ] && lost=$((lost + 1))
    rm -f "$dir/joined"
    echo "name=$name round=$round $line stamp=$stamp_len check=$verdict" >>"$results"
    # What it left, removed and timed: the rotation frees the pages of the
    # files it prunes while it runs, and the others' pages go only here.
    local removal secs cpu
    removal=$(/usr/bin/time -f '%e %S %U' rm -rf "$dir" 2>&1)
    secs=$(awk -v a="$(word secs "$line")" -v b="${removal%% *}" 'BEGIN {printf "%.6f", a + b}')
    cpu=$(awk -v a="$(word cpu "$line")" -v r="$removal" 'BEGIN {split(r, t, " "); printf "%.4f", a + t[2] + t[3]}')
    echo "name=${name}_removed round=$round secs=$secs cpu=$cpu lines_per_s=$(awk -v n="$lines" -v s="$secs" 'BEGIN {printf "%.0f", n / s}') stamp=$stamp_len check=$verdict" >>"$results"
}

# The ravlet variants in short rounds, so that a burst of load elsewhere
# on the machine meets a round's variants alike; the other loggers, ten
# times slower, in rounds of their own beside the stamped relay.
for round in $(seq "$rounds"); do
    echo "round $round of $rounds" >&2
    run_variant baseline shm baseline
    run_variant plain shm ravlet
    run_variant rotating shm ravlet -z 1M,10
    run_variant stamped shm ravlet -d
    run_variant stamped_rotating shm ravlet -d -z 1M,10
    run_variant baseline_disk disk baseline
    run_variant rotating_disk disk ravlet -z 1M,10
done
for round in $(seq "$rounds"); do
    echo "loggers, round $round of $rounds" >&2
    run_variant stamped_rotating_beside shm ravlet -d -z 1M,10
    [ -n "$svlogd" ] && run_variant svlogd_tt shm svlogd
    [ -n "$s6log" ] && run_variant s6_log_T shm s6log
done

stat_of() { grep "name=$1 " "$results" | while read -r r; do word "$2" "$r"; done | median; }
# The median over the rounds of VARIANT's rate over BASE's in the same round.
ratio_of() { # ratio_of VARIANT BASE
    local r a b
    for r in $(seq "$rounds"); do
        a=$(grep "name=$1 round=$r " "$results" | while read -r l; do word lines_per_s "$l"; done)
        b=$(grep "name=$2 round=$r " "$results" | while read -r l; do word lines_per_s "$l"; done)
        [ -n "$a" ] && [ -n "$b" ] && awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f\n", a / b}'
    done | median
}
fmt() { awk -v v="$1" -v d="$2" 'BEGIN {printf "%." d "f", v}'; }
{
    echo "| variant | wall s | lines/s | against | rate ratio (per round) | CPU s | CPU s per GB written | check |"
    echo "|---|---:|---:|---|---:|---:|---:|---|"
    for name in baseline plain rotating stamped stamped_rotating baseline_disk rotating_disk \
        baseline_removed rotating_removed baseline_disk_removed rotating_disk_removed \
        stamped_rotating_beside svlogd_tt s6_log_T; do
        grep -q "name=$name " "$results" || continue
        rate=$(stat_of "$name" lines_per_s)
        cpu=$(stat_of "$name" cpu)
        stamp=$(grep "name=$name " "$results" | head -n 1 | while read -r r; do word stamp "$r"; done)
        per_gb=$(awk -v c="$cpu" -v n="$lines" -v l="$len" -v s="$stamp" 'BEGIN {printf "%.3f", c / (n * (l + s) / 1e9)}')
        base=baseline
        case $name in
        *disk) base=baseline_disk ;;
        *disk_removed) base=baseline_disk_removed ;;
        *removed) base=baseline_removed ;;
        svlogd_tt | s6_log_T) base=stamped_rotating_beside ;;
        stamped_rotating_beside) base=stamped_rotating ;;
        esac
        checks=$(grep "name=$name " "$results" | while read -r r; do word check "$r"; done | sort -u | tr '\n' ' ')
        echo "| $name | $(fmt "$(stat_of "$name" secs)" 3) | $(fmt "$rate" 0) | $base |" \
            "$(fmt "$(ratio_of "$name" "$base")" 2) | $(fmt "$cpu" 3) | $per_gb | $checks|"
    done
    echo
    echo "$rounds rounds of $lines lines of $len bytes; $lost ravlet runs lost lines."
} | tee "$build/rotation-results.md"
cp "$results" "$build/rotation-runs.txt"
[ $lost = 0 ]
