#!/usr/bin/env bash
# Load runs of the access steps with the real quendo binary over one SQLite file holding
# 10 000 areas, in one run:
#   (a) GET /api/v1/areas?current=1&pageSize=10 as a signed-in console user whose role
#       grants it (token check, cached roles, policy check), against a second server of
#       the same build with authentication and policy disabled: requests/s, p50, p99 and
#       server CPU per request of both, and the ratio;
#   (b) GET /health p50/p99 on the secured server, alone and while 8 clients sign in
#       continuously (one bcrypt verification each), beside the time of one bcrypt
#       verification measured by access_bench.
#
#   bench/access/access_load.sh [build-dir] [seconds]   (env: THREADS=0 for the I/O threads)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
SECS=${2:-8}
THREADS=${THREADS:-0}
BIN="$BUILD/cmd/quendo/quendo"
ACCESS_BENCH="$BUILD/bench/access/access_bench"
PORT_ON=${QUENDO_BENCH_PORT:-18481}
PORT_OFF=$((PORT_ON + 1))
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
. bench/common/summary.sh
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "build $BIN first (ninja -C $BUILD quendo)" >&2; exit 1; }

DIR=$(mktemp -d /tmp/quendo-access-load.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$DIR"
}
trap cleanup EXIT

ROOT_PWD=21232f297a57a5a743894a0e4a801fc3  # MD5 of "admin"
USER_PWD=e10adc3949ba59abbe56e057f20f883e  # MD5 of "123456"

# config NAME PORT AUTH_DISABLE: one configuration directory; both servers share the
# database file and differ only in the two access steps.
config() {
  mkdir -p "$DIR/$1"
  cat >"$DIR/$1/server.toml" <<EOF
[General]
DisableSwagger = true
DisablePrintConfig = true
MenuFile = ""
[General.Root]
Username = "admin"
Password = "$ROOT_PWD"
[General.HTTP]
Addr = "127.0.0.1:$2"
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
Disable = $3
SigningKey = "bench-signing-key"
SkippedPathPrefixes = ["/api/v1/captcha/", "/api/v1/login"]
[Middleware.Auth.Store]
Type = "memory"
[Middleware.Policy]
Disable = $3
SkippedPathPrefixes = ["/api/v1/captcha/", "/api/v1/login", "/api/v1/current/"]
AutoLoadInterval = 1
[Util.Captcha]
Disable = true
EOF
}
config on "$PORT_ON" false
config off "$PORT_OFF" true
cp configs/rbac_model.conf "$DIR/"

start() {  # config-name port
  "$BIN" start -d "$DIR" -c "$1" -s "$DIR" >"$DIR/$1.out" 2>"$DIR/$1.err" &
  PIDS+=($!)
  for _ in $(seq 1 300); do curl -fs "http://127.0.0.1:$2/health" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "server $1 did not start" >&2; cat "$DIR/$1.err" >&2; exit 1
}
start on "$PORT_ON"
PID_ON=${PIDS[0]}
start off "$PORT_OFF"
PID_OFF=${PIDS[1]}

api() {  # method path body token
  curl -fsS -X "$1" "http://127.0.0.1:$PORT_ON$2" -H 'Content-Type: application/json' \
    ${4:+-H "Authorization: Bearer $4"} ${3:+--data "$3"}
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][sys.argv[1]])' "$1"; }
login() { api POST /api/v1/login "{\"username\":\"$1\",\"password\":\"$2\",\"captcha_id\":\"-\",\"captcha_code\":\"-\"}" | field access_token; }

# 10 000 areas, written straight into the migrated table.
COLS=$(sqlite3 "$DIR/quendo.db" "select group_concat(name) from pragma_table_info('area')")
case "$COLS" in *created_at*) ;; *) echo "no area table: $COLS" >&2; exit 1 ;; esac
NOW=$(date -u '+%Y-%m-%d %H:%M:%S.000000')
sqlite3 "$DIR/quendo.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 10000)
  INSERT INTO area(name, status, created_at, updated_at) SELECT 'area-' || i, 'enabled', '$NOW', '$NOW' FROM n"

ROOT=$(login admin "$ROOT_PWD")
MENU=$(api POST /api/v1/menus '{"code":"areas","name":"Areas","type":"page","status":"enabled","resources":[{"method":"GET","path":"/api/v1/areas"}]}' "$ROOT" | field id)
ROLE=$(api POST /api/v1/roles "{\"code\":\"viewer\",\"name\":\"Viewer\",\"status\":\"enabled\",\"menus\":[{\"menu_id\":\"$MENU\"}]}" "$ROOT" | field id)
api POST /api/v1/users "{\"username\":\"viewer\",\"name\":\"Viewer\",\"password\":\"$USER_PWD\",\"status\":\"activated\",\"roles\":[{\"role_id\":\"$ROLE\"}]}" "$ROOT" >/dev/null
TOKEN=$(login viewer "$USER_PWD")
LIST="/api/v1/areas?current=1&pageSize=10"
for _ in $(seq 1 100); do  # until the policy check has rebuilt with the new role
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT_ON$LIST")" = 200 ] && break
  sleep 0.1
done
total=$(curl -fsS -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT_ON$LIST" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')
[ "$total" = 10000 ] || { echo "the list answers total $total" >&2; exit 1; }

TICKS=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# load NAME PID URL [wrk args...]: one wrk run; prints a line and sets RPS_/CPU_/P99_NAME.
load() {
  local name=$1 pid=$2 url=$3; shift 3
  local before after out reqs rps p50 p99 cpu_us
  before=$(cpu "$pid")
  out=$(wrk -t2 -c16 -d"${SECS}s" --latency "$@" "$url")
  after=$(cpu "$pid")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  cpu_us=$(awk -v a="$after" -v b="$before" -v t="$TICKS" -v n="$reqs" 'BEGIN {printf "%.1f", (a-b)/t*1e6/n}')
  printf '%-44s %10s req/s  p50 %8s  p99 %8s  server cpu/request %8s us\n' "$name" "$rps" "$p50" "$p99" "$cpu_us"
  eval "RPS_$name=$rps CPU_$name=$cpu_us P99_$name=$p99"
}

echo "== (a) $LIST, 10 000 rows, wrk -t2 -c16, $SECS s per run, the two servers in turn, twice"
# Interleaved, so that a change in the machine's other load hits both alike.
SUM_S=0 SUM_O=0 SUMC_S=0 SUMC_O=0
for round in 1 2; do
  load open "$PID_OFF" "http://127.0.0.1:$PORT_OFF$LIST"
  load secured "$PID_ON" "http://127.0.0.1:$PORT_ON$LIST" -H "Authorization: Bearer $TOKEN"
  SUM_O=$(awk -v a="$SUM_O" -v b="$RPS_open" 'BEGIN {print a + b}')
  SUM_S=$(awk -v a="$SUM_S" -v b="$RPS_secured" 'BEGIN {print a + b}')
  SUMC_O=$(awk -v a="$SUMC_O" -v b="$CPU_open" 'BEGIN {print a + b}')
  SUMC_S=$(awk -v a="$SUMC_S" -v b="$CPU_secured" 'BEGIN {print a + b}')
done
awk -v s="$SUM_S" -v o="$SUM_O" -v cs="$SUMC_S" -v co="$SUMC_O" \
  'BEGIN {printf "secured/open requests/s: %.3f (target >= 0.9); server CPU per request %.1f us vs %.1f us (%.2fx)\n", s/o, cs/2, co/2, cs/co}'

summary_row "area list signed in, token + policy checks (requests/s, sum of 2 runs)" "$SUM_S" "access steps disabled" "$SUM_O" "$(summary_ratio "$SUM_S" "$SUM_O")" ">= 0.9x"
summary_row "area list signed in (CPU us/request, sum of 2 runs)" "$SUMC_S" "access steps disabled" "$SUMC_O" "$(summary_ratio "$SUMC_S" "$SUMC_O")" ""
echo "== (b) GET /health on the secured server, wrk -t1 -c4, alone and beside 8 clients signing in"
cat >"$DIR/signin.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"viewer","password":"$USER_PWD","captcha_id":"-","captcha_code":"-"}'
EOF
health() {  # NAME
  local out
  out=$(wrk -t1 -c4 -d"${SECS}s" --latency "http://127.0.0.1:$PORT_ON/health")
  printf '%-44s %10s req/s  p50 %8s  p99 %8s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" "$(awk '$1=="99%" {print $2}' <<<"$out")"
}
health "GET /health alone"
wrk -t1 -c8 -d"$((SECS + 2))s" --latency -s "$DIR/signin.lua" "http://127.0.0.1:$PORT_ON/api/v1/login" >"$DIR/signin.out" &
SIGNIN=$!
sleep 1
health "GET /health beside 8 signing in"
wait "$SIGNIN"
printf '%-44s %10s req/s  p50 %8s  p99 %8s\n' "POST /api/v1/login (8 clients)" \
  "$(awk '/Requests\/sec/ {print $2}' "$DIR/signin.out")" "$(awk '$1=="50%" {print $2}' "$DIR/signin.out")" \
  "$(awk '$1=="99%" {print $2}' "$DIR/signin.out")"
if [ -x "$ACCESS_BENCH" ]; then
  "$ACCESS_BENCH" --benchmark_filter='^BcryptCompare/' --benchmark_min_time=0.5 2>/dev/null | awk '/^BcryptCompare/ {print "one bcrypt verification (access_bench): " $2, $3 " wall, " $4, $5 " CPU"}'
fi
