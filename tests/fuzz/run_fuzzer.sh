#!/bin/bash
# Fuzzes one target for a bounded time: run_fuzzer.sh BINARY WORK_DIR
# SEED_DIR DICT SECONDS. Starts from the seeds and what earlier runs found in
# WORK_DIR; a crash leaves its input in WORK_DIR and fails the run.
set -euo pipefail
binary=$1 work=$2 seeds=$3 dict=$4 seconds=$5
mkdir -p "$work"
dict_arg=()
if [ -f "$dict" ]; then
    dict_arg=(-dict="$dict")
fi
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "${dict_arg[@]}" "$work" "$seeds"
