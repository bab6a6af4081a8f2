#!/usr/bin/env bash
# Runs every benchmark: the micro-benchmarks of each area, then the bounded load runs
# on loopback (each wrk run lasts a few seconds). Figures are printed side by side so
# that ratios, not absolute numbers, are read.
#
#   bench/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECS=${SECS:-8}

section() { printf '\n== %s\n' "$1"; }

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
"$BUILD/bench/biz/biz_exchange_bench" --benchmark_min_time=1

section "Area list page: our data layer vs raw libsqlite3"
"$BUILD/bench/data/data_page_bench" --benchmark_min_time=0.2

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
