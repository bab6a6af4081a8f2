#!/usr/bin/env bash
# The area list at 10 000 and at 1 000 000 rows, with the totals cache and without it
# (every request counts), side by side in one run. Prints the server's CPU time per list
# request (from /proc/PID/stat) and the ratios the cache is held to: 1 000 000 rows
# within 1.5x of 10 000, and at 10 000 at most a third of the uncached figure.
#
#   bench/data/totals_load.sh [build-dir] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-8}
PORT=${QUENDO_BENCH_PORT:-18472}
SERVER="$BUILD/bench/data/data_area_server"
DIR=${QUENDO_TOTALS_BENCH_DIR:-/tmp/quendo-totals-bench}  # kept: seeding a million rows takes a while
mkdir -p "$DIR"
. "$(dirname "$0")/../common/load.sh"
. "$(dirname "$0")/../common/summary.sh"
trap stop_server EXIT

measure() {  # rows, totals-max-age -> prints CPU us per list request
  start_server "$SERVER" "$DIR/areas-$1.db" "127.0.0.1:$PORT" "$1" "$2"
  wrk_run 8 "/api/v1/areas?current=1&pageSize=10"
  stop_server
  echo "$CPU_US"
  printf '  (%s req/s, p99 %s)' "$RPS" "$P99" >&2
}

echo "GET /api/v1/areas?current=1&pageSize=10, SQLite, $SECS s per run, wrk -t2 -c8"
printf '%-28s' "10 000 rows, counting:" >&2;    U10=$(measure 10000 0);     echo " $U10 us/request" >&2
printf '%-28s' "10 000 rows, cached:" >&2;      C10=$(measure 10000 60);    echo " $C10 us/request" >&2
printf '%-28s' "1 000 000 rows, counting:" >&2; U1M=$(measure 1000000 0);   echo " $U1M us/request" >&2
printf '%-28s' "1 000 000 rows, cached:" >&2;   C1M=$(measure 1000000 60);  echo " $C1M us/request" >&2
awk -v a="$C1M" -v b="$C10" 'BEGIN {printf "cached, 1 000 000 vs 10 000 rows: %.2fx (target <= 1.5x)\n", a/b}'
awk -v a="$C10" -v b="$U10" 'BEGIN {printf "10 000 rows, cached vs counting: %.2fx (target <= 0.33x)\n", a/b}'
summary_row "area list, 1 000 000 rows, cached total (CPU us/request)" "$C1M" "10 000 rows, cached" "$C10" "$(summary_ratio "$C1M" "$C10")" "<= 1.5x"
summary_row "area list, 10 000 rows, cached total (CPU us/request)" "$C10" "10 000 rows, counting" "$U10" "$(summary_ratio "$C10" "$U10")" "<= 0.33x"
summary_row "area list, 1 000 000 rows, cached total (CPU us/request)" "$C1M" "1 000 000 rows, counting" "$U1M" "$(summary_ratio "$C1M" "$U1M")" ""
