#!/usr/bin/env bash
# Load run of the area list beside /health on one server, SQLite with 10 000 areas,
# no authentication. Prints requests/s, p50, p99, peak RSS and the server's CPU time
# per request (from /proc/PID/stat), then compares the list's CPU per request with the
# raw count+page pair measured by data_page_bench.
#
#   bench/data/area_load.sh [build-dir] [seconds]
set -euo pipefail
BUILD=${1:-build-data}
SECS=${2:-10}
PORT=${QUENDO_BENCH_PORT:-18471}
DIR=$(mktemp -d /tmp/quendo-area-load.XXXXXX)
SERVER="$BUILD/bench/data/data_area_server"
PAGE_BENCH="$BUILD/bench/data/data_page_bench"
. "$(dirname "$0")/../common/load.sh"
. "$(dirname "$0")/../common/summary.sh"
cleanup() { stop_server; rm -rf "$DIR"; }
trap cleanup EXIT
start_server "$SERVER" "$DIR/area.db" "127.0.0.1:$PORT" 10000

run() {  # name, path, variable
  wrk_run 16 "$2"
  printf '%-32s %10s req/s  p50 %8s  p99 %8s  cpu/request %8s us\n' "$1" "$RPS" "$P50" "$P99" "$CPU_US"
  eval "CPU_$3=$CPU_US"
}

echo "server pid $PID, $SECS s per run, wrk -t2 -c16"
run "GET /health" "/health" health
run "GET /api/v1/areas?current=1&pageSize=10" "/api/v1/areas?current=1&pageSize=10" list
echo "peak RSS: $(peak_rss)"
awk -v l="$CPU_list" -v h="$CPU_health" 'BEGIN {printf "list/health CPU per request: %.2fx\n", l/h}'
RAW= PAGE=
if [ -x "$PAGE_BENCH" ]; then
  RAW_OUT=$("$PAGE_BENCH" --benchmark_filter=Raw --benchmark_min_time=1 --benchmark_color=false 2>/dev/null)
  RAW=$(echo "$RAW_OUT" | awk -F= '/raw_pair_us/ {print $2}')
  PAGE=$(echo "$RAW_OUT" | awk -F= '/raw_page_us/ {print $2}')
  # The floor of a list whose total is cached: /health plus the raw page statement.
  FLOOR=$(awk -v h="$CPU_health" -v p="$PAGE" 'BEGIN {printf "%.1f", h + p}')
  awk -v l="$CPU_list" -v f="$FLOOR" 'BEGIN {printf "list CPU per request %.1f us vs /health + raw page %.1f us: %.2fx (target <= 1.5x)\n", l, f, l/f}'
  awk -v l="$CPU_list" -v r="$RAW" 'BEGIN {printf "list CPU per request %.1f us vs raw count+page %.1f us: %.2fx (target <= 1.5x)\n", l, r, l/r}'
fi
summary_row "GET /api/v1/areas, 10 000 rows, no access steps (CPU us/request)" "$CPU_list" "GET /health" "$CPU_health" "$(summary_ratio "$CPU_list" "$CPU_health")" ""
if [ -n "$RAW" ]; then
  summary_row "GET /api/v1/areas, 10 000 rows, cached total, no access steps (CPU us/request)" "$CPU_list" "/health + raw page statement" "$FLOOR" "$(summary_ratio "$CPU_list" "$FLOOR")" "<= 1.5x"
  summary_row "GET /api/v1/areas, 10 000 rows, no access steps (CPU us/request)" "$CPU_list" "raw count+page statements" "$RAW" "$(summary_ratio "$CPU_list" "$RAW")" "<= 1.5x"
fi
