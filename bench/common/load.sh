# What the load scripts share: a bench server started in the background and awaited
# until it prints "ready", and one wrk run that reads throughput, latency and the
# server's CPU time per request (from /proc/PID/stat). Sourced; uses the caller's DIR,
# PORT and SECS.
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
TICKS=$(getconf CLK_TCK)
PID=

# start_server command [args...]: waits up to ten minutes (seeding may be slow).
start_server() {
  "$@" >"$DIR/server.out" 2>"$DIR/server.err" &
  PID=$!
  for _ in $(seq 1 6000); do grep -q ready "$DIR/server.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "server did not start" >&2
  cat "$DIR/server.err" >&2
  exit 1
}

stop_server() { [ -n "$PID" ] && { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }; PID=; }

peak_rss() { awk '/VmHWM/ {print $2, $3}' "/proc/$PID/status"; }

# wrk_run connections path [wrk-script]: warms path, runs wrk -t2 for SECS seconds and
# sets RPS, P50, P99 and CPU_US (server CPU microseconds per request).
wrk_run() {
  local conns=$1 path=$2 script=${3:-} before after out reqs
  curl -fsS "http://127.0.0.1:$PORT$path" >/dev/null
  before=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  if [ -n "$script" ]; then
    out=$(wrk -t2 -c"$conns" -d"${SECS}s" --latency -s "$script" "http://127.0.0.1:$PORT")
  else
    out=$(wrk -t2 -c"$conns" -d"${SECS}s" --latency "http://127.0.0.1:$PORT$path")
  fi
  after=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  RPS=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  P50=$(echo "$out" | awk '$1=="50%" {print $2}')
  P99=$(echo "$out" | awk '$1=="99%" {print $2}')
  CPU_US=$(awk -v a="$after" -v b="$before" -v t="$TICKS" -v n="$reqs" 'BEGIN {printf "%.1f", (a-b)/t*1e6/n}')
}
