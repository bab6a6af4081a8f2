#!/usr/bin/env bash
# Runs every benchmark: the micro-benchmarks of each area, then the bounded load runs
# on loopback (each wrk run lasts a few seconds). Figures are printed side by side so
# that ratios, not absolute numbers, are read. Besides the printed sections it writes
# $RESULTS/summary.md (every figure beside its floor or peer, one table per section)
# and $RESULTS/curve.png (requests/s and p99 against concurrent clients).
#
#   bench/run.sh [build-dir]   (env: SECS=8 per wrk run, RESULTS=bench/results)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECS=${SECS:-8}
RESULTS=${RESULTS:-bench/results}
mkdir -p "$RESULTS"
export QUENDO_BENCH_SUMMARY="$RESULTS/summary.md"
: >"$QUENDO_BENCH_SUMMARY.rows"
. bench/common/summary.sh

# The summary is written even when a step fails, with the sections measured so far.
write_summary() {
  {
    echo "# quendo benchmarks"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, build \`$BUILD\`, $SECS s per wrk run."
    echo "Figures measured side by side in one run; read the ratios, not the absolute numbers."
    echo "Requests/s and p99 against concurrent clients: [curve.png](curve.png)."
    awk '/^### / { held = $0; next }
         held != "" { print ""; print held; print "";
                      print "| figure | value | beside | its value | ratio | target |";
                      print "|---|---|---|---|---|---|"; held = "" }
         { print }' "$QUENDO_BENCH_SUMMARY.rows"
  } >"$QUENDO_BENCH_SUMMARY"
  rm -f "$QUENDO_BENCH_SUMMARY.rows"
  echo
  echo "summary: $QUENDO_BENCH_SUMMARY"
}
trap write_summary EXIT

section() {
  printf '\n== %s\n' "$1"
  printf '### %s\n' "$1" >>"$QUENDO_BENCH_SUMMARY.rows"
}

section "HTTP micro-benchmarks (answer writer, NewXID, router)"
"$BUILD/bench/http/bench_http_micro" --benchmark_min_time=0.2

section "JSON time text: cached local offset vs localtime_r per value"
"$BUILD/bench/datetime/datetime_bench" --benchmark_min_time=0.2

section "Cache stores and token checks"
"$BUILD/bench/state/state_bench" --benchmark_min_time=0.2

section "Access control: policy checks (1 000 roles x 100 lines, caller with 3 roles), bcrypt, captcha image"
"$BUILD/bench/access/access_bench" --benchmark_min_time=0.2

section "Request chain cost per request"
"$BUILD/bench/pipeline/pipeline_chain_bench" --benchmark_min_time=0.2

section "Check-in QR images and multipart reading"
"$BUILD/bench/biz/biz_bench" --benchmark_min_time=0.2

section "Points exchange on SQLite, 8 customers on one product: app service vs raw libsqlite3 (compare CPU)"
EX=$("$BUILD/bench/biz/biz_exchange_bench" --benchmark_min_time=1 --benchmark_color=false | tee /dev/stderr)
# Process CPU per exchange (the CPU column, in microseconds).
ex_cpu() { echo "$EX" | awk -v k="$1" 'index($1, k) == 1 { m = 1; if ($5 == "ns") m = 1e-3; if ($5 == "ms") m = 1e3; printf "%.1f", $4 * m }'; }
A=$(ex_cpu BM_AppService) R=$(ex_cpu BM_RawSQL)
summary_row "exchange on SQLite, 8 customers (process CPU us per exchange)" "$A" "same statements on raw libsqlite3" "$R" "$(summary_ratio "$A" "$R")" ""

section "Area list page: our data layer vs raw libsqlite3"
PG=$("$BUILD/bench/data/data_page_bench" --benchmark_min_time=0.2 --benchmark_color=false | tee /dev/stderr)
D=$(echo "$PG" | awk '/count\+page: data layer/ {print $4}') R=$(echo "$PG" | awk -F= '/raw_pair_us/ {print $2}')
summary_row "area list count+page through the data layer (CPU us)" "$D" "raw libsqlite3" "$R" "$(summary_ratio "$D" "$R")" "<= 1.3x"

section "Product list page: our data layer vs raw libsqlite3 (count, page, categories)"
"$BUILD/bench/data/data_product_bench" --benchmark_min_time=0.2

section "GET /health: quendo vs a bare Boost.Beast server"
DURATION=$SECS bash bench/http/health.sh "$BUILD"

section "GET /api/v1/areas beside /health (10 000 rows, SQLite)"
bash bench/data/area_load.sh "$BUILD" "$SECS"

section "GET /api/v1/areas at 10 000 and 1 000 000 rows, with and without the totals cache"
bash bench/data/totals_load.sh "$BUILD" "$SECS"

section "GET /api/v1/reception_center/qr_code/:id beside /health (1 000 centres, SQLite)"
bash bench/biz/qr_load.sh "$BUILD" "$SECS"

section "GET /api/v1/products, unfiltered and by status and area (10 000 products, SQLite)"
bash bench/data/product_load.sh "$BUILD" "$SECS"

section "GET /api/v1/areas with and without the request log"
bash bench/pipeline/load.sh "$BUILD" "$SECS" 2

section "Access steps under load: the area list signed in vs without access steps; /health beside sign-ins"
bash bench/access/access_load.sh "$BUILD" "$SECS"

section "The mini program's home screen and the console list on the quendo binary; requests/s and p99 against clients"
bash bench/app/home_load.sh "$BUILD" "$SECS" "$RESULTS"

section "The promotion rush on PostgreSQL and MariaDB: app service vs the same transaction on the engines' clients"
bash bench/biz/rush_load.sh "$BUILD"
