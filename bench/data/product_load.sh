#!/usr/bin/env bash
# Load run of the product list (10 000 products in 100 categories, SQLite, no
# authentication), unfiltered and filtered by status and area, beside /health, once with
# the totals cache and once counting every total. Prints requests/s, p50, p99 and the
# server's CPU time per request (from /proc/PID/stat), then the ratios the list is held
# to: against the raw count + page + category statements measured by data_product_bench
# (target <= 1.5x), and filtered against unfiltered (target <= 1.2x).
#
# ROWS=100000 runs the lists over more products (the raw statements are measured at
# 10 000, so their ratios are printed at that size only).
#
#   [ROWS=n] bench/data/product_load.sh [build-dir] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-8}
ROWS=${ROWS:-10000}
PORT=${QUENDO_BENCH_PORT:-18473}
DIR=$(mktemp -d /tmp/quendo-product-load.XXXXXX)
SERVER="$BUILD/bench/data/data_product_server"
PAGE_BENCH="$BUILD/bench/data/data_product_bench"
LIST="/api/v1/products?current=1&pageSize=10"
FILTER="status=enabled&areaId=3"
. "$(dirname "$0")/../common/load.sh"
. "$(dirname "$0")/../common/summary.sh"
cleanup() { stop_server; rm -rf "$DIR"; }
trap cleanup EXIT

run() {  # label, path, variable
  wrk_run 8 "$2"
  printf '  %-28s %10s req/s  p50 %8s  p99 %8s  cpu/request %8s us\n' "$1" "$RPS" "$P50" "$P99" "$CPU_US"
  eval "$3=$CPU_US"
}

echo "$ROWS products in 100 categories, SQLite, $SECS s per run, wrk -t2 -c8"
for mode in cached counting; do
  age=60
  [ "$mode" = counting ] && age=0
  start_server "$SERVER" "$DIR/products.db" "127.0.0.1:$PORT" "$ROWS" "$age"
  echo "totals $mode (server pid $PID):"
  run "GET /health" "/health" H
  run "GET products" "$LIST" L
  run "GET products?$FILTER" "$LIST&$FILTER" F
  echo "  peak RSS: $(peak_rss)"
  stop_server
  eval "L_$mode=$L F_$mode=$F"
done

# The raw statements per request: with the count (what a list costs when its total is
# counted) and without it (what it costs while the cached total holds).
raw() { echo "$RAW_OUT" | awk -F= -v k="raw_product_$1_us" '$1 == k {print $2}'; }
RAW_OUT=
[ -x "$PAGE_BENCH" ] && [ "$ROWS" = 10000 ] && RAW_OUT=$("$PAGE_BENCH" --benchmark_filter=Raw --benchmark_min_time=1 --benchmark_color=false 2>/dev/null)
ratio() {  # label, server us, raw us, target
  local target=${4# (target }
  [ -n "$3" ] && summary_row "product list: $1 (CPU us/request)" "$2" "raw libsqlite3" "$3" "$(summary_ratio "$2" "$3")" "${target%)}"
  [ -n "$3" ] && awk -v l="$1" -v s="$2" -v r="$3" -v t="$4" \
    'BEGIN {printf "  %-58s %7.1f us vs raw %7.1f us: %.2fx%s\n", l, s, r, s/r, t}'
  return 0
}
[ -n "$RAW_OUT" ] && echo "server CPU per request against the raw libsqlite3 statements of the same list:"
ratio "list, every total counted / count+page+categories" "$L_counting" "$(raw unfiltered)" " (target <= 1.5x)"
ratio "filtered list, every total counted / the same filtered" "$F_counting" "$(raw filtered)" ""
ratio "list, cached total / count+page+categories" "$L_cached" "$(raw unfiltered)" " (target <= 1.5x)"
ratio "list, cached total / page+categories" "$L_cached" "$(raw unfiltered_nocount)" ""
ratio "filtered list, cached total / page+categories" "$F_cached" "$(raw filtered_nocount)" ""
for mode in cached counting; do
  eval "l=\$L_$mode f=\$F_$mode"
  awk -v f="$f" -v l="$l" -v m="$mode" 'BEGIN {printf "filtered vs unfiltered list (totals %s): %.2fx (target <= 1.2x)\n", m, f/l}'
  summary_row "product list filtered by status and area, totals $mode (CPU us/request)" "$f" "unfiltered" "$l" "$(summary_ratio "$f" "$l")" "<= 1.2x"
done
