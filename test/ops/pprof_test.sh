#!/usr/bin/env bash
# A CPU profile taken from the profiling listener while the server is busy reads with
# pprof against the executable, and names quendo's own functions.
#
#   pprof_test.sh <quendo executable>
BIN=$1
source "$(dirname "$0")/lib.sh"
need google-pprof

PPORT=$(free_port)
start_quendo "" "PprofAddr = \"127.0.0.1:$PPORT\""
PPROF=http://127.0.0.1:$PPORT/debug/pprof
wait_until 30 "profiling listener" curl -fsS -m 2 -o /dev/null "$PPROF/"
# Nothing of the API on the profiling listener.
code=$(curl -sS -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PPORT/health")
[ "$code" = 404 ] || fail "GET /health on the profiling listener answered $code"

# A customer signed in through the mini program: its own orders (never kept whole, unlike
# the home lists) go through every request step, the data layer and SQLite.
token=$(api POST /api/v1/apps/login -H 'Content-Type: application/json' -d '{"wxSign":"pprof-test"}' |
  json 'j["data"]["access_token"]')
[ -n "$token" ] || fail "mini-program sign-in gave no token"

# Load while the profile runs: a few loops of kept-alive requests (curl repeats the URL).
SECS=5
urls=()
for _ in $(seq 1 50); do urls+=("http://127.0.0.1:$QUENDO_PORT/api/v1/apps/me/orders?current=1&pageSize=10"); done
for _ in 1 2; do
  spawn load bash -c 'end=$((SECONDS + $1)); shift; while [ "$SECONDS" -lt "$end" ]; do
    curl -s -m 30 -o /dev/null "$@" || true; done' load $((SECS + 3)) -H "Authorization: Bearer $token" "${urls[@]}"
done
curl -fsS -m $((SECS + 60)) -o "$WORK/cpu.prof" "$PPROF/profile?seconds=$SECS" || fail "no CPU profile"
[ -s "$WORK/cpu.prof" ] || fail "empty CPU profile"

# Two profiles asked for at once: one runs, the other is refused rather than mixed in;
# the index answers meanwhile.
for i in 1 2; do
  spawn "profile$i" curl -sS -m 90 -o "$WORK/profile$i" -w '%{http_code}' "$PPROF/profile?seconds=6"
done
sleep 2
curl -fsS -m 10 -o /dev/null "$PPROF/" || fail "the index did not answer while a profile ran"
for i in 1 2; do wait "${PIDS[-$i]}" || fail "profile request $i failed"; done
codes=$(cat "$WORK/profile1.out" "$WORK/profile2.out" | tr -d '\n')
refused=$(grep -l "already in use" "$WORK/profile1" "$WORK/profile2" | wc -l)
[ "$codes" = 200500 ] || [ "$codes" = 500200 ] || fail "two profiles at once answered $codes"
[ "$refused" = 1 ] || fail "the refused profile does not say why"

google-pprof --text "$BIN" "$WORK/cpu.prof" >"$WORK/pprof.txt" 2>"$WORK/pprof.err" ||
  { cat "$WORK/pprof.err" >&2; fail "google-pprof could not read the profile"; }
head -n 12 "$WORK/pprof.txt"
grep -q '^Total: [0-9]* samples' "$WORK/pprof.txt" || fail "no samples in the profile"
# Names in our own namespaces, demangled (boost::beast::http:: does not count).
for ns in http dbx middleware; do
  grep -qE "% ${ns}::[A-Za-z]" "$WORK/pprof.txt" || fail "no function of ${ns}:: in the profile"
done
echo "ok: $(grep -cE '% (http|dbx|middleware|record|resource|app|util)::' "$WORK/pprof.txt") lines name quendo's functions"
