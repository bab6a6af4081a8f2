# What the operations tests share: a temporary work directory, free ports, a quendo
# server on SQLite with extra settings, bounded waits, and clean-up of every process
# started here on every way out (sourced; the caller sets BIN, the quendo executable).
#
# A tool that is missing skips the test (exit 77), except in CI, where it fails.
set -euo pipefail

BIN=$(realpath "$BIN")
SRC=${QUENDO_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quendo-ops-XXXXXX")
PIDS=()
QUENDO_PID=
QUENDO_PORT=

cleanup() {
  local rc=$? p
  # Newest first: the clients before the server they talk to.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    p=${PIDS[i]}
    kill -TERM "$p" 2>/dev/null || continue
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$WORK/quendo/err" ]; then
    echo "--- quendo stderr (last lines)" >&2
    tail -n 30 "$WORK/quendo/err" >&2
  fi
  exit 1
}

need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 && continue
    if [ "${CI:-}" = "true" ]; then fail "$t is not installed (scripts/install-deps.sh installs it)"; fi
    echo "SKIP: $t is not installed" >&2
    exit 77
  done
}

need curl python3

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# spawn name command...: runs a command in the background with its output in
# $WORK/<name>.out and .err, and remembers it for the clean-up; sets SPAWNED.
spawn() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
  SPAWNED=$!
  PIDS+=("$SPAWNED")
}

# wait_until seconds what command...: retries the command every 0.2 s until it succeeds.
wait_until() {
  local secs=$1 what=$2
  shift 2
  local end=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || fail "no $what within ${secs}s"
    sleep 0.2
  done
}

# start_quendo [toml] [general]: a server on SQLite in $WORK/quendo with a free port,
# the mini program's and the console's sign-in paths open, plus the given TOML (and
# lines of the General section); waits for /health. Sets QUENDO_PID and QUENDO_PORT.
start_quendo() {
  local extra=${1:-} general=${2:-} dir=$WORK/quendo
  QUENDO_PORT=$(free_port)
  mkdir -p "$dir/test"
  cp "$SRC/configs/rbac_model.conf" "$dir/"
  # A key of its own: the server refuses the built-in one outside debug mode.
  printf '[Middleware.Auth]\nSigningKey = "ops-test-signing-key"\n' >"$dir/test/00-key.toml"
  cat >"$dir/test/server.toml" <<TOML
[General]
DisablePrintConfig = true
MenuFile = ""
$general
[General.HTTP]
Addr = "127.0.0.1:$QUENDO_PORT"
ShutdownTimeout = 5
[Logger]
Level = "${QUENDO_LOG_LEVEL:-warn}"
[Storage.DB]
Type = "sqlite3"
DSN = "data/quendo.db"
AutoMigrate = true
[Middleware.Auth]
SkippedPathPrefixes = ["/api/v1/captcha/", "/api/v1/login", "/api/v1/apps/login", "/api/v1/apps/sms/"]
[Middleware.Policy]
SkippedPathPrefixes = ["/api/v1/captcha/", "/api/v1/login", "/api/v1/current/", "/api/v1/apps/"]
[Util.Messenger]
TrustClientSign = true
$extra
TOML
  (cd "$dir" && exec "$BIN" start -d "$dir" -c test >"$dir/out" 2>"$dir/err" </dev/null) &
  QUENDO_PID=$!
  PIDS+=("$QUENDO_PID")
  local end=$((SECONDS + 90))
  until curl -fsS -m 2 "http://127.0.0.1:$QUENDO_PORT/health" >/dev/null 2>&1; do
    kill -0 "$QUENDO_PID" 2>/dev/null || fail "quendo exited at start"
    [ "$SECONDS" -lt "$end" ] || fail "quendo did not answer /health within 90s"
    sleep 0.2
  done
}

# api method path [curl args...]: one request to quendo; prints the body.
api() {
  local method=$1 path=$2
  shift 2
  curl -sS -m 30 -X "$method" "http://127.0.0.1:$QUENDO_PORT$path" "$@"
}

# json expression: evaluates a Python expression over the JSON document j read from
# standard input and prints the result.
json() { python3 -c "import json, sys; j = json.load(sys.stdin); print($1)"; }
