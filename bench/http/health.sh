#!/usr/bin/env bash
# Loads GET /health on loopback with wrk, side by side: quendo's HTTP layer (Server +
# Router, the bench_http_health binary) and a minimal Boost.Beast reference server with
# the same thread count. Prints requests/s, p50, p99 and idle/peak RSS of each, and the
# ratio. Bounded: each run lasts DURATION seconds.
#
#   bench/http/health.sh [build-dir]      (env: THREADS=2 CONNS=64 DURATION=10 WRK_THREADS=2)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
WRK_THREADS=${WRK_THREADS:-2}

if [ ! -x "$BUILD/bench/http/bench_http_health" ] || [ ! -x "$BUILD/bench/http/bench_http_beast_reference" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DQUENDO_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_http_health bench_http_beast_reference >/dev/null
fi
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
. bench/common/summary.sh

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# run NAME PORT CMD...: starts the server, loads it, prints one line, stops it.
run() {
  local name=$1 port=$2; shift 2
  "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 50); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 0.5
  local idle; idle=$(rss_kb "$pid")
  local out; out=$(wrk -t"$WRK_THREADS" -c"$CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$port/health")
  local peak; peak=$(hwm_kb "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local rps p50 p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf "%-10s %12s req/s  p50 %-9s p99 %-9s idle RSS %6d KiB  peak RSS %6d KiB\n" \
    "$name" "$rps" "$p50" "$p99" "$idle" "$peak"
  echo "$rps" >"/tmp/quendo-bench-$name.rps"
}

echo "GET /health, wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s, server threads $THREADS"
run quendo 18040 "$BUILD/bench/http/bench_http_health" 127.0.0.1:18040 "$THREADS"
run beast 18041 "$BUILD/bench/http/bench_http_beast_reference" 18041 "$THREADS"
q=$(cat /tmp/quendo-bench-quendo.rps); b=$(cat /tmp/quendo-bench-beast.rps)
rm -f /tmp/quendo-bench-quendo.rps /tmp/quendo-bench-beast.rps
awk -v q="$q" -v b="$b" 'BEGIN { printf "quendo / beast = %.1f%% (target >= 90%%)\n", 100 * q / b }'
summary_row "GET /health (requests/s)" "$q" "bare Boost.Beast server" "$b" "$(summary_ratio "$q" "$b")" ">= 0.9x"
