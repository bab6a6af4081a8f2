#!/usr/bin/env bash
# Load run of GET /api/v1/reception_center/qr_code/:id beside /health on one server
# (SQLite, 1 000 centres, ids cycled by a wrk script, no authentication). Prints
# requests/s, p50, p99, the server's CPU time per request (from /proc/PID/stat) and
# peak RSS, then the QR images per second of one thread from biz_bench for comparison.
#
#   bench/biz/qr_load.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
SECS=${2:-8}
PORT=${QUENDO_BENCH_PORT:-18472}
DIR=$(mktemp -d /tmp/quendo-qr-load.XXXXXX)
SERVER="$BUILD/bench/biz/biz_qr_server"
MICRO="$BUILD/bench/biz/biz_bench"
. bench/common/load.sh
. bench/common/summary.sh
cleanup() { stop_server; rm -rf "$DIR"; }
trap cleanup EXIT
start_server "$SERVER" "$DIR/qr.db" "127.0.0.1:$PORT" 1000

# Each wrk thread walks the ids 1..1000 from its own starting point.
cat >"$DIR/ids.lua" <<'LUA'
local n = 0
function setup(thread) n = n + 1; thread:set("start", n * 97) end
function init() i = start or 0 end
function request()
  i = i % 1000 + 1
  return wrk.format("GET", "/api/v1/reception_center/qr_code/" .. i)
end
LUA

run() {  # label, path, var, [script]
  wrk_run 16 "$2" "${4:-}"
  printf '%-44s %10s req/s  p50 %8s  p99 %8s  cpu/request %8s us\n' "$1" "$RPS" "$P50" "$P99" "$CPU_US"
  eval "CPU_$3=$CPU_US"
}

echo "server pid $PID, $SECS s per run, wrk -t2 -c16"
run "GET /health" "/health" health
run "GET /api/v1/reception_center/qr_code/:id" "/api/v1/reception_center/qr_code/1" qr "$DIR/ids.lua"
echo "peak RSS: $(peak_rss)"
awk -v q="$CPU_qr" -v h="$CPU_health" 'BEGIN {printf "qr_code/health CPU per request: %.2fx\n", q/h}'
summary_row "GET /api/v1/reception_center/qr_code/:id (CPU us/request)" "$CPU_qr" "GET /health" "$CPU_health" "$(summary_ratio "$CPU_qr" "$CPU_health")" ""
if [ -x "$MICRO" ]; then
  "$MICRO" --benchmark_filter='GenerateStoreQR|SymbolOnly' --benchmark_min_time=1 2>/dev/null |
    awk '/^(GenerateStoreQR|SymbolOnly)/ {
      for (i = 6; i <= NF; i++) if ($i ~ /^items_per_second=/) ips = substr($i, 18)
      printf "%-44s cpu %8.1f us per image, %s (one thread)\n", $1, $4 / 1000, ips
    }'
fi
