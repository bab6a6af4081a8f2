#!/usr/bin/env bash
# Load runs of the real quendo binary (SQLite, every step on, tokens checked) over one
# file holding 10 000 areas and, in area 1, 50 enabled products:
#   (a) server CPU per request of GET /health, the console's area list (root's token;
#       its kept answer, and made afresh at every request with a cached total), the mini
#       program's empty banner list and its home product list (a customer's token), side
#       by side, and their ratios to /health;
#   (b) requests/s and p99 of the console list and the home product list at 1, 2, 4, ...
#       256 concurrent clients, written to $OUT/curve.dat and plotted to $OUT/curve.png
#       (gnuplot) when gnuplot is installed.
#
#   bench/app/home_load.sh [build-dir] [seconds] [out-dir]
#   (env: CURVE_SECS=3 per point, THREADS=0 for the I/O threads; PROFILE=1 instead takes a
#    CPU profile of each route of (a) through the profiling listener and writes the
#    google-pprof summaries to $OUT/profile-<route>.txt)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
SECS=${2:-8}
OUT=${3:-bench/results}
CURVE_SECS=${CURVE_SECS:-3}
THREADS=${THREADS:-0}
BIN="$BUILD/cmd/quendo/quendo"
PAGE_BENCH="$BUILD/bench/data/data_page_bench"
PORT=${QUENDO_BENCH_PORT:-18491}
PPROF_PORT=$((PORT + 1))
PROFILE=${PROFILE:-}
DIR=$(mktemp -d /tmp/quendo-home-load.XXXXXX)
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "build $BIN first (ninja -C $BUILD quendo)" >&2; exit 1; }
. bench/common/load.sh
. bench/common/summary.sh
cleanup() { stop_server; rm -rf "$DIR"; }
trap cleanup EXIT
mkdir -p "$OUT"

ROOT_PWD=21232f297a57a5a743894a0e4a801fc3  # MD5 of "admin"
cat >"$DIR/server.toml" <<EOF
[General]
DisableSwagger = true
DisablePrintConfig = true
MenuFile = ""
PprofAddr = "${PROFILE:+127.0.0.1:$PPROF_PORT}"
[General.Root]
Username = "admin"
Password = "$ROOT_PWD"
[General.HTTP]
Addr = "127.0.0.1:$PORT"
Threads = $THREADS
[Logger]
Level = "warn"
[Storage.DB]
Type = "sqlite3"
DSN = "$DIR/quendo.db"
AutoMigrate = true
[Storage.Cache]
Type = "memory"
[Middleware.Auth]
SigningKey = "bench-signing-key"
SkippedPathPrefixes = ["/api/v1/captcha/", "/api/v1/login", "/api/v1/apps/login"]
[Middleware.Auth.Store]
Type = "memory"
[Middleware.Policy]
SkippedPathPrefixes = ["/api/v1/captcha/", "/api/v1/login", "/api/v1/current/", "/api/v1/apps/"]
AutoLoadInterval = 1
[Util.Captcha]
Disable = true
[Util.Messenger]
TrustClientSign = true
EOF
cp configs/rbac_model.conf "$DIR/"
start_server_bin() {
  "$BIN" start -d "$DIR" -c . -s "$DIR" >"$DIR/server.out" 2>"$DIR/server.err" &
  PID=$!
  for _ in $(seq 1 300); do curl -fs "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "server did not start" >&2; cat "$DIR/server.err" >&2; exit 1
}
start_server_bin

api() {  # method path body token
  curl -fsS -X "$1" "http://127.0.0.1:$PORT$2" -H 'Content-Type: application/json' \
    ${4:+-H "Authorization: Bearer $4"} ${3:+--data "$3"}
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][sys.argv[1]])' "$1"; }

# 10 000 areas and 50 products of area 1 (with a realistic detail text), written straight
# into the migrated tables.
NOW=$(date -u '+%Y-%m-%d %H:%M:%S.000000')
DETAILS=$(printf '<p>产品详情：到店出示兑换码即可享受本权益，每人限兑一次。</p>%.0s' 1 2 3 4)
sqlite3 "$DIR/quendo.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 10000)
  INSERT INTO area(name, status, created_at, updated_at) SELECT 'area-' || i, 'enabled', '$NOW', '$NOW' FROM n;
INSERT INTO product_category(name, created_at, updated_at) VALUES ('体检', '$NOW', '$NOW');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 50)
  INSERT INTO product(category_id, typer, name, price, stock, max_num, cover, details, instructions, policy,
                      is_hot, area_id, status, created_at, updated_at)
  SELECT 1, 'product', '体检套餐-' || i, 100, 1000, 5, 'https://cdn.example.com/products/' || i || '/cover.png',
         '$DETAILS', '到店出示兑换码', '不支持退换', i % 5 = 0, 1, 'enabled', '$NOW', '$NOW' FROM n;
SQL

ROOT=$(api POST /api/v1/login "{\"username\":\"admin\",\"password\":\"$ROOT_PWD\",\"captcha_id\":\"-\",\"captcha_code\":\"-\"}" | field access_token)
CUSTOMER=$(api POST /api/v1/apps/login '{"wxSign":"wx-bench-home"}' | field access_token)
LIST="/api/v1/areas?current=1&pageSize=10"
BANNERS="/api/v1/apps/banners?areaId=1"
PRODUCTS="/api/v1/apps/products?areaId=1"
n=$(curl -fsS -H "Authorization: Bearer $CUSTOMER" "http://127.0.0.1:$PORT$PRODUCTS" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
[ "$n" = 50 ] || { echo "the home product list holds $n products" >&2; exit 1; }

# wrk with a bearer token: a small script, since wrk_run's plain form sends no header.
bearer() {  # token path -> script file
  local f="$DIR/$RANDOM.lua"
  printf 'wrk.path = "%s"\nwrk.headers["Authorization"] = "Bearer %s"\n' "$2" "$1" >"$f"
  echo "$f"
}
ROOT_LIST=$(bearer "$ROOT" "$LIST")
# The same list under a new query text at every request (a parameter the list ignores):
# no kept answer ever matches, so each one is read and written afresh.
ROOT_LIST_MISS=$(bearer "$ROOT" "$LIST")
printf 'local n = 0\nrequest = function()\n  n = n + 1\n  return wrk.format(nil, wrk.path .. "&miss=" .. n)\nend\n' \
  >>"$ROOT_LIST_MISS"
CUST_BANNERS=$(bearer "$CUSTOMER" "$BANNERS")
CUST_PRODUCTS=$(bearer "$CUSTOMER" "$PRODUCTS")

run() {  # label, path, var, [script]
  wrk_run 16 "$2" "${4:-}"
  printf '  %-40s %10s req/s  p50 %8s  p99 %8s  cpu/request %8s us\n' "$1" "$RPS" "$P50" "$P99" "$CPU_US"
  eval "CPU_$3=$CPU_US"
}
# curl in wrk_run's warm-up carries no token: warm each path with its token first.
for pair in "$ROOT $LIST" "$CUSTOMER $BANNERS" "$CUSTOMER $PRODUCTS"; do
  set -- $pair
  curl -fsS -o /dev/null -H "Authorization: Bearer $1" "http://127.0.0.1:$PORT$2"
done
wrk_run_token() {  # label path var script: wrk_run without its token-less warm-up
  local before after out reqs
  before=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  out=$(wrk -t2 -c16 -d"${SECS}s" --latency -s "$4" "http://127.0.0.1:$PORT")
  after=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  RPS=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  P50=$(echo "$out" | awk '$1=="50%" {print $2}')
  P99=$(echo "$out" | awk '$1=="99%" {print $2}')
  CPU_US=$(awk -v a="$after" -v b="$before" -v t="$TICKS" -v n="$reqs" 'BEGIN {printf "%.1f", (a-b)/t*1e6/n}')
  if echo "$out" | grep -q 'Non-2xx'; then echo "$1: $(echo "$out" | grep Non-2xx)" >&2; exit 1; fi
  printf '  %-40s %10s req/s  p50 %8s  p99 %8s  cpu/request %8s us\n' "$1" "$RPS" "$P50" "$P99" "$CPU_US"
  eval "CPU_$3=$CPU_US"
}

# profile NAME SCRIPT: a CPU profile of the server while wrk loads one route.
profile() {
  wrk -t2 -c16 -d"$((SECS + 2))s" -s "$2" "http://127.0.0.1:$PORT" >/dev/null &
  local w=$!
  sleep 1
  curl -fsS -o "$DIR/$1.prof" "http://127.0.0.1:$PPROF_PORT/debug/pprof/profile?seconds=$SECS"
  wait "$w"
  google-pprof --text --nodecount=60 "$BIN" "$DIR/$1.prof" 2>/dev/null >"$OUT/profile-$1.txt"
  google-pprof --text --cum --nodecount=60 "$BIN" "$DIR/$1.prof" 2>/dev/null >>"$OUT/profile-$1.txt"
  echo "  $1: $OUT/profile-$1.txt"
}
if [ -n "$PROFILE" ]; then
  echo "== CPU profiles, $SECS s each"
  printf 'wrk.path = "/health"\n' >"$DIR/health.lua"
  profile health "$DIR/health.lua"
  profile list "$ROOT_LIST"
  profile banners "$CUST_BANNERS"
  profile products "$CUST_PRODUCTS"
  exit 0
fi

echo "== (a) server CPU per request, quendo binary on SQLite, every step on, wrk -t2 -c16, $SECS s per run"
run "GET /health" "/health" health
wrk_run_token "GET $LIST (root)" "$LIST" list "$ROOT_LIST"
wrk_run_token "GET $LIST (root, never kept)" "$LIST" list_miss "$ROOT_LIST_MISS"
wrk_run_token "GET $BANNERS (empty)" "$BANNERS" banners "$CUST_BANNERS"
wrk_run_token "GET $PRODUCTS (50)" "$PRODUCTS" products "$CUST_PRODUCTS"
echo "  peak RSS: $(peak_rss)"
RAW_PAGE=
[ -x "$PAGE_BENCH" ] && RAW_PAGE=$("$PAGE_BENCH" --benchmark_filter=RawSQLitePageOnly --benchmark_min_time=1 \
  --benchmark_color=false 2>/dev/null | awk -F= '/raw_page_us/ {print $2}')
FLOOR=$(awk -v h="$CPU_health" -v r="${RAW_PAGE:-0}" 'BEGIN {printf "%.1f", h + r}')
printf '  %-58s %s\n' "home products / health:" "$(summary_ratio "$CPU_products" "$CPU_health") (target <= 3x)"
printf '  %-58s %s\n' "empty banners / health:" "$(summary_ratio "$CPU_banners" "$CPU_health") (target <= 2x)"
[ -n "$RAW_PAGE" ] && printf '  %-58s %s\n' "console list / (health $CPU_health + raw page $RAW_PAGE = $FLOOR us):" \
  "$(summary_ratio "$CPU_list" "$FLOOR") (target <= 1.5x; never kept: $(summary_ratio "$CPU_list_miss" "$FLOOR"))"
summary_row "home product list, 50 products, customer token (CPU us/request)" "$CPU_products" "GET /health" "$CPU_health" "$(summary_ratio "$CPU_products" "$CPU_health")" "<= 3x"
summary_row "empty banner list, customer token (CPU us/request)" "$CPU_banners" "GET /health" "$CPU_health" "$(summary_ratio "$CPU_banners" "$CPU_health")" "<= 2x"
if [ -n "$RAW_PAGE" ]; then
  summary_row "console area list, 10 000 rows, root token, kept answer (CPU us/request)" "$CPU_list" "/health + raw page statement" "$FLOOR" "$(summary_ratio "$CPU_list" "$FLOOR")" "<= 1.5x"
  summary_row "console area list, 10 000 rows, root token, never kept, cached total (CPU us/request)" "$CPU_list_miss" "/health + raw page statement" "$FLOOR" "$(summary_ratio "$CPU_list_miss" "$FLOOR")" "-"
fi

echo "== (b) requests/s and p99 against concurrent clients, $CURVE_SECS s per point"
printf '# clients list_rps list_p99_ms home_rps home_p99_ms\n' >"$OUT/curve.dat"
ms() {  # wrk latency text (e.g. 812.00us, 1.20ms, 2.01s) -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) ; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}
point() {  # clients script -> "rps p99ms"
  local out t
  t=$(( $1 < 2 ? 1 : 2 ))
  out=$(wrk -t"$t" -c"$1" -d"${CURVE_SECS}s" --latency -s "$2" "http://127.0.0.1:$PORT")
  echo "$(echo "$out" | awk '/Requests\/sec/ {print $2}') $(ms "$(echo "$out" | awk '$1=="99%" {print $2}')")"
}
for c in 1 2 4 8 16 32 64 128 256; do
  l=$(point "$c" "$ROOT_LIST")
  h=$(point "$c" "$CUST_PRODUCTS")
  printf '%s %s %s\n' "$c" "$l" "$h" >>"$OUT/curve.dat"
  printf '  %4d clients: console list %10s req/s p99 %8s ms   home products %10s req/s p99 %8s ms\n' \
    "$c" ${l% *} ${l#* } ${h% *} ${h#* }
done
if command -v gnuplot >/dev/null; then
  gnuplot <<EOF
set terminal pngcairo size 1200,500 noenhanced
set output "$OUT/curve.png"
set multiplot layout 1,2 title "quendo on SQLite, every step on: $LIST (root) and $PRODUCTS (customer, 50 products)"
set logscale x 2
set xlabel "concurrent clients"
set grid
set key right bottom
set title "requests/s"
set ylabel "requests/s"
plot "$OUT/curve.dat" using 1:2 with linespoints title "console list", "" using 1:4 with linespoints title "home products"
set title "p99 latency"
set ylabel "p99 (ms)"
set logscale y
plot "$OUT/curve.dat" using 1:3 with linespoints title "console list", "" using 1:5 with linespoints title "home products"
unset multiplot
EOF
  echo "  plot: $OUT/curve.png (data $OUT/curve.dat)"
else
  echo "  gnuplot is not installed: data only, $OUT/curve.dat"
fi
