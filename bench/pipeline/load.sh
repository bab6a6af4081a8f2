#!/usr/bin/env bash
# Load run of GET /api/v1/areas (SQLite, seeded) through every global step, with the
# request log written to a file, against the same server with the request-log step
# skipped. Both servers run side by side; wrk runs alternate between them. Prints
# requests/s, p50 and p99 per run and the throughput ratio (target >= 0.75).
#
#   bench/pipeline/load.sh [build-dir] [seconds] [rounds]
set -euo pipefail
BUILD=${1:-build-pipeline}
SECS=${2:-10}
ROUNDS=${3:-2}
PORT_FULL=${QUENDO_BENCH_PORT:-18481}
PORT_NOLOG=$((PORT_FULL + 1))
DIR=$(mktemp -d /tmp/quendo-pipeline-load.XXXXXX)
SERVER="$BUILD/bench/pipeline/pipeline_server"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
. "$(dirname "$0")/../common/summary.sh"
[ -x "$SERVER" ] || { echo "build $SERVER first" >&2; exit 1; }

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$DIR"
}
trap cleanup EXIT

start() {  # mode, port
  "$SERVER" "$DIR/$1.db" "127.0.0.1:$2" "$1" "$DIR/$1.log" 1000 >"$DIR/$1.out" 2>"$DIR/$1.err" &
  PIDS+=($!)
  for _ in $(seq 1 300); do grep -q ready "$DIR/$1.out" 2>/dev/null && return; sleep 0.1; done
  echo "server $1 did not start" >&2; cat "$DIR/$1.err" >&2; exit 1
}
start full "$PORT_FULL"
start nolog "$PORT_NOLOG"

PATH_Q="/api/v1/areas?current=1&pageSize=10"
HDRS=(-H "Authorization: Bearer bench-token" -H "Origin: https://console.example.com")
declare -A SUM
run() {  # mode, port
  local out rps p50 p99
  out=$(wrk -t2 -c16 -d"${SECS}s" --latency "${HDRS[@]}" "http://127.0.0.1:$2$PATH_Q")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  local non2xx
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  printf '%-28s %10s req/s  p50 %8s  p99 %8s %s\n' "$1" "$rps" "$p50" "$p99" "${non2xx:+non-2xx $non2xx}"
  SUM[$1]=$(awk -v a="${SUM[$1]:-0}" -v b="$rps" 'BEGIN {print a + b}')
}

for p in "$PORT_FULL" "$PORT_NOLOG"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "${HDRS[@]}" "http://127.0.0.1:$p$PATH_Q")
  [ "$code" = 200 ] || { echo "warm-up answered $code" >&2; exit 1; }
done
echo "GET $PATH_Q, every step active; $SECS s per run, wrk -t2 -c16, $ROUNDS rounds"
for _ in $(seq 1 "$ROUNDS"); do
  run "full (request log to file)" "$PORT_FULL"
  run "request log skipped" "$PORT_NOLOG"
done
awk -v f="${SUM[full (request log to file)]}" -v n="${SUM[request log skipped]}" \
  'BEGIN {printf "throughput with request log / without: %.2f (target >= 0.75)\n", f / n}'
summary_row "GET /api/v1/areas, every step, request log to a file (requests/s, sum of rounds)" "${SUM[full (request log to file)]}" "request log skipped" "${SUM[request log skipped]}" "$(summary_ratio "${SUM[full (request log to file)]}" "${SUM[request log skipped]}")" ">= 0.75x"
echo "request log: $(wc -l <"$DIR/full.log") lines, $(du -h "$DIR/full.log" | cut -f1)"
