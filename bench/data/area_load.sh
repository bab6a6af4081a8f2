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
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

"$SERVER" "$DIR/area.db" "127.0.0.1:$PORT" 10000 >"$DIR/server.out" 2>"$DIR/server.err" &
PID=$!
cleanup() { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$DIR"; }
trap cleanup EXIT
for _ in $(seq 1 300); do grep -q ready "$DIR/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$DIR/server.out" || { echo "server did not start" >&2; cat "$DIR/server.err" >&2; exit 1; }

TICKS=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$PID/stat"; }

run() {  # name, path
  local name=$1 path=$2 before after out reqs
  curl -fsS "http://127.0.0.1:$PORT$path" >/dev/null  # warm
  before=$(cpu)
  out=$(wrk -t2 -c16 -d"${SECS}s" --latency "http://127.0.0.1:$PORT$path")
  after=$(cpu)
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  local rps p50 p99 cpu_us
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  cpu_us=$(awk -v a="$after" -v b="$before" -v t="$TICKS" -v n="$reqs" 'BEGIN {printf "%.1f", (a-b)/t*1e6/n}')
  printf '%-32s %10s req/s  p50 %8s  p99 %8s  cpu/request %8s us\n' "$name" "$rps" "$p50" "$p99" "$cpu_us"
  eval "CPU_$3=$cpu_us"
}

echo "server pid $PID, $SECS s per run, wrk -t2 -c16"
run "GET /health" "/health" health
run "GET /api/v1/areas?current=1&pageSize=10" "/api/v1/areas?current=1&pageSize=10" list
echo "peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$PID/status)"
awk -v l="$CPU_list" -v h="$CPU_health" 'BEGIN {printf "list/health CPU per request: %.2fx\n", l/h}'
if [ -x "$PAGE_BENCH" ]; then
  RAW=$("$PAGE_BENCH" --benchmark_filter=Raw --benchmark_min_time=1 2>/dev/null | awk -F= '/raw_pair_us/ {print $2}')
  awk -v l="$CPU_list" -v r="$RAW" 'BEGIN {printf "list CPU per request %.1f us vs raw count+page %.1f us: %.2fx (target <= 1.5x)\n", l, r, l/r}'
fi
