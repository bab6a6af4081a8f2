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
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

"$SERVER" "$DIR/qr.db" "127.0.0.1:$PORT" 1000 >"$DIR/server.out" 2>"$DIR/server.err" &
PID=$!
cleanup() { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$DIR"; }
trap cleanup EXIT
for _ in $(seq 1 300); do grep -q ready "$DIR/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$DIR/server.out" || { echo "server did not start" >&2; cat "$DIR/server.err" >&2; exit 1; }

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

TICKS=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$PID/stat"; }

run() {  # label, path, var, [script]
  local name=$1 path=$2 var=$3 script=${4:-} before after out reqs rps p50 p99 cpu_us
  curl -fsS "http://127.0.0.1:$PORT${path}" >/dev/null
  before=$(cpu)
  if [ -n "$script" ]; then
    out=$(wrk -t2 -c16 -d"${SECS}s" --latency -s "$script" "http://127.0.0.1:$PORT")
  else
    out=$(wrk -t2 -c16 -d"${SECS}s" --latency "http://127.0.0.1:$PORT$path")
  fi
  after=$(cpu)
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  cpu_us=$(awk -v a="$after" -v b="$before" -v t="$TICKS" -v n="$reqs" 'BEGIN {printf "%.1f", (a-b)/t*1e6/n}')
  printf '%-44s %10s req/s  p50 %8s  p99 %8s  cpu/request %8s us\n' "$name" "$rps" "$p50" "$p99" "$cpu_us"
  eval "CPU_$var=$cpu_us"
}

echo "server pid $PID, $SECS s per run, wrk -t2 -c16"
run "GET /health" "/health" health
run "GET /api/v1/reception_center/qr_code/:id" "/api/v1/reception_center/qr_code/1" qr "$DIR/ids.lua"
echo "peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$PID/status)"
awk -v q="$CPU_qr" -v h="$CPU_health" 'BEGIN {printf "qr_code/health CPU per request: %.2fx\n", q/h}'
if [ -x "$MICRO" ]; then
  "$MICRO" --benchmark_filter='GenerateStoreQR|SymbolOnly' --benchmark_min_time=1 2>/dev/null |
    awk '/^(GenerateStoreQR|SymbolOnly)/ {
      for (i = 6; i <= NF; i++) if ($i ~ /^items_per_second=/) ips = substr($i, 18)
      printf "%-44s cpu %8.1f us per image, %s (one thread)\n", $1, $4 / 1000, ips
    }'
fi
