#!/bin/bash
# The benchmark: builds a Release ravlet in build/bench (unless given a
# build), measures the relay against cat, the syslog relay against logger,
# memory, idle wake-ups, start-up latency against start-stop-daemon, the
# restart period and one write per piece against one per read, and prints
# one table. Every relay run is checked line by line; the run fails when
# any line was lost, changed or duplicated.
#
#   bash bench/run.sh                 full run (a few minutes)
#   bash bench/run.sh --smoke         small sizes, for the test suite
#   bash bench/run.sh --build-dir DIR use the programs of an existing build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
build=""
while [ $# -gt 0 ]; do
    case $1 in
    --smoke) smoke=1 ;;
    --build-dir) build=$2; shift ;;
    *) echo "usage: bench/run.sh [--smoke] [--build-dir DIR]" >&2; exit 2 ;;
    esac
    shift
done

if [ -z "$build" ]; then
    build=$root/build/bench
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$(nproc)" --target ravlet benchtool relay_pieces_bench >/dev/null
fi
ravlet=$build/ravlet
tool=$build/tests/benchtool
pieces=$build/tests/relay_pieces_bench
for program in "$ravlet" "$tool"; do
    [ -x "$program" ] || { echo "bench: missing $program" >&2; exit 1; }
done
# A freshly linked binary's pages are dirty in the page cache until written
# back, and would count as the supervisor's private dirty memory.
sync

if [ $smoke = 1 ]; then
    rounds=1
    declare -A count=([20]=20000 [100]=20000 [4000]=2000)
    plot_lengths=""
    syslog_lines=2000
    idle_seconds=1
    startup_trials=3
    restarts=2
    pieces_time=0.01
else
    rounds=3
    declare -A count=([20]=5000000 [50]=4000000 [100]=3000000 [200]=2000000 [500]=1000000
                      [1000]=600000 [2000]=300000 [4000]=150000)
    plot_lengths="20 50 100 200 500 1000 2000 4000"
    syslog_lines=200000
    idle_seconds=10
    startup_trials=30
    restarts=12
    pieces_time=0.3
fi
table_lengths="20 100 4000"

# The relay's output goes to tmpfs, for ravlet and cat alike.
work=$(mktemp -d /dev/shm/ravlet-bench.XXXXXX)
syslog_work=""
cleanup() {
    rm -rf "$work"
    if [ -n "$syslog_work" ]; then
        rm -rf "$syslog_work"
    fi
}
trap cleanup EXIT

lost=0
runs=0
word() { # word KEY TEXT: the value of KEY=value in TEXT
    sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# --- relay against cat, interleaved --------------------------------------
lengths=$table_lengths
if [ -n "$plot_lengths" ]; then
    lengths=$plot_lengths
fi
results=$work/relay.txt
: >"$results"
for round in $(seq $rounds); do
    for len in $lengths; do
        n=${count[$len]}
        for who in ravlet cat; do
            out=$work/out
            rm -f "$out"
            if [ $who = ravlet ]; then
                line=$("$tool" relay-ravlet "$ravlet" "$n" "$len" "$out")
            else
                line=$("$tool" relay-cat "$n" "$len" "$out")
            fi
            runs=$((runs + 1))
            if "$tool" check "$n" "$len" "$out" >/dev/null; then
                verdict=ok
            else
                verdict=LOST
                lost=$((lost + 1))
            fi
            echo "who=$who len=$len round=$round $line check=$verdict" >>"$results"
        done
    done
done
rm -f "$work/out"

stat_of() { # stat_of WHO LEN KEY: median over the rounds
    grep "who=$1 len=$2 " "$results" | while read -r r; do word "$3" "$r"; done | median
}

# --- syslog into a private rsyslogd, against logger -------------------------
syslog_results=""
if [ "$(id -u)" = 0 ] && command -v rsyslogd >/dev/null && command -v unshare >/dev/null; then
    syslog_work=$(mktemp -d /tmp/ravlet-bench-syslog.XXXXXX)
    if syslog_results=$(unshare -m bash "$root/bench/syslog_run.sh" "$syslog_work" "$tool" "$ravlet" \
        "$syslog_lines" 100 1000); then
        :
    else
        echo "bench: the syslog runs failed" >&2
        lost=$((lost + 1))
    fi
    runs=$((runs + $(grep -c . <<<"$syslog_results" || true)))
    lost=$((lost + $(grep -c 'check=LOST' <<<"$syslog_results" || true)))
else
    echo "bench: syslog runs skipped (they need root, rsyslogd and unshare)" >&2
fi

# --- memory and idle wake-ups (a small environment, several starts) --------
memory=$work/memory.txt
: >"$memory"
for i in $(seq $((smoke ? 1 : 5))); do
    secs=1
    if [ "$i" = 1 ]; then
        secs=$idle_seconds
    fi
    env -i PATH=/usr/bin:/bin "$tool" idle "$ravlet" "$secs" "$work" >>"$memory"
done
idle_line=$(head -1 "$memory")
mem_of() { while read -r r; do word "$1" "$r"; done <"$memory" | median; }

# --- start-up latency, restart period, per piece against coalesced ----------
startup=$("$tool" startup "$ravlet" "$startup_trials" "$work")
restart=$("$tool" restart "$ravlet" "$restarts" "$work")
pieces_csv=""
if [ -x "$pieces" ]; then
    pieces_csv=$(RELAY_BENCH_DIR=$work "$pieces" --benchmark_min_time="$pieces_time" \
        --benchmark_format=csv 2>/dev/null)
fi
piece_rate() { # piece_rate NAME LEN: lines per second
    awk -F, -v n="\"$1/$2\"" '$1 == n {printf "%.0f", $7}' <<<"$pieces_csv"
}

# --- the table --------------------------------------------------------------
fmt() { awk -v v="$1" -v d="$2" 'BEGIN {printf "%." d "f", v}'; }
{
    echo "## Relay into a file on tmpfs (median of $rounds interleaved rounds)"
    echo
    echo "| line bytes | lines | ravlet lines/s | cat lines/s | ratio | ravlet MB/s | cat MB/s | ravlet CPU s/M lines | cat CPU s/M lines |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for len in $lengths; do
        rl=$(stat_of ravlet "$len" lines_per_s)
        cl=$(stat_of cat "$len" lines_per_s)
        echo "| $len | ${count[$len]} | $(fmt "$rl" 0) | $(fmt "$cl" 0) | $(awk -v a="$rl" -v b="$cl" 'BEGIN {printf "%.2f", a / b}') |" \
            "$(fmt "$(stat_of ravlet "$len" mb_per_s)" 1) | $(fmt "$(stat_of cat "$len" mb_per_s)" 1) |" \
            "$(fmt "$(stat_of ravlet "$len" cpu_per_mline)" 3) | $(fmt "$(stat_of cat "$len" cpu_per_mline)" 3) |"
    done
    echo
    if [ -n "$syslog_results" ]; then
        echo "## Relay into rsyslogd through /dev/log ($syslog_lines lines per run)"
        echo
        echo "| line bytes | ravlet -S lines/s | logger lines/s | ravlet CPU s/M lines | ravlet: every line whole | logger: every line whole |"
        echo "|---:|---:|---:|---:|---|---|"
        for len in 100 1000; do
            r=$(grep "who=ravlet len=$len " <<<"$syslog_results")
            l=$(grep "who=logger len=$len " <<<"$syslog_results")
            echo "| $len | $(fmt "$(word lines_per_s "$r")" 0) | $(fmt "$(word lines_per_s "$l")" 0) |" \
                "$(fmt "$(word cpu_per_mline "$r")" 3) | $(word check "$r") | $(word check "$l") |"
        done
        echo
    fi
    echo "## The supervisor"
    echo
    echo "| measure | value |"
    echo "|---|---:|"
    echo "| memory, supervising an idle command: RSS / PSS / Private_Dirty (median of $(wc -l <"$memory") starts) |" \
        "$(mem_of rss_kb) / $(mem_of pss_kb) / $(mem_of private_dirty_kb) kB |"
    echo "| context switches while the command was quiet for $(word seconds "$idle_line") s | $(word switches "$idle_line") |"
    for way in ravlet ravlet_supervised start_stop_daemon; do
        echo "| start-up, $way: invoker returned / command running (median of $(word trials "$startup")) |" \
            "$(word ${way}_return_us "$startup") / $(word ${way}_running_us "$startup") µs |"
    done
    echo "| restart period with -R 1 over $(word restarts "$restart") restarts: median (min–max, stdev) |" \
        "$(word median_s "$restart") s ($(word min_s "$restart")–$(word max_s "$restart"), $(word stdev_ms "$restart") ms) |"
    if [ -n "$pieces_csv" ]; then
        for len in 20 100 1000 4000; do
            before=$(piece_rate per_piece "$len")
            after=$(piece_rate coalesced "$len")
            echo "| file sink, $len-byte lines: one write per piece / one per read (lines/s) |" \
                "$before / $after ($(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", a / b}')×) |"
        done
    fi
    echo
    if [ $lost = 0 ]; then
        echo "Every one of the $runs relay runs delivered every line exactly once, whole and in order."
    else
        echo "LOST LINES: $lost of the $runs relay runs did not deliver every line exactly."
    fi
} | tee "$build/bench-results.md"

if [ -n "$plot_lengths" ] && command -v gnuplot >/dev/null; then
    data=$work/plot.dat
    for len in $plot_lengths; do
        echo "$len $(stat_of ravlet "$len" mb_per_s) $(stat_of cat "$len" mb_per_s)"
    done >"$data"
    gnuplot <<EOF
set terminal pngcairo size 800,500 noenhanced
set output "$build/relay_throughput.png"
set title "Relay from a pipe into a file on tmpfs"
set xlabel "line length (bytes)"
set ylabel "throughput (MB/s)"
set xrange [0:*]
set yrange [0:*]
set key bottom right
set grid
plot "$data" using 1:3 with linespoints title "cat", "$data" using 1:2 with linespoints title "ravlet -o"
EOF
    echo "plot: $build/relay_throughput.png"
fi
[ $lost = 0 ]
