#!/usr/bin/env bash
# A real Prometheus scrapes quendo's metrics listener with basic authentication and
# finds the request counters of the traffic sent; wrong credentials get 401 from quendo.
#
#   prometheus_test.sh <quendo executable>
BIN=$1
source "$(dirname "$0")/lib.sh"
need prometheus

MPORT=$(free_port)
MUSER=scraper
PASS='s3cret:with colon'
start_quendo "[Util.Captcha]
Disable = true
[Util.Prometheus]
Enable = true
Port = $MPORT
BasicUsername = \"$MUSER\"
BasicPassword = \"$PASS\""
METRICS=http://127.0.0.1:$MPORT/metrics
wait_until 30 "metrics listener" curl -fsS -m 2 -u "$MUSER:$PASS" "$METRICS"

# quendo itself refuses a scrape without or with wrong credentials.
check_refused() {
  local code
  code=$(curl -sS -m 10 -o "$WORK/refused" -w '%{http_code}' "$@" "$METRICS")
  [ "$code" = 401 ] || fail "scrape with $* answered $code, not 401"
  [ "$(cat "$WORK/refused")" = "401 Unauthorized" ] || fail "401 body: $(cat "$WORK/refused")"
}
check_refused
check_refused -u "$MUSER:wrong"
check_refused -u "$MUSER:${PASS%colon}"
check_refused -u "other:$PASS"
check_refused -H "Authorization: Bearer $PASS"

# Traffic that reaches handlers: captcha identifiers (open) and a wrong sign-in.
for _ in $(seq 1 5); do api GET /api/v1/captcha/id >/dev/null; done
api POST /api/v1/login -H 'Content-Type: application/json' \
  -d '{"username":"nobody","password":"x","captcha_id":"-","captcha_code":"-"}' >/dev/null

PPORT=$(free_port)
mkdir -p "$WORK/prom"
printf '%s' "$PASS" >"$WORK/prom/password"
cat >"$WORK/prom/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quendo
    basic_auth:
      username: $MUSER
      password_file: $WORK/prom/password
    static_configs:
      - targets: ["127.0.0.1:$MPORT"]
YAML
spawn prometheus prometheus --config.file="$WORK/prom/prometheus.yml" \
  --storage.tsdb.path="$WORK/prom/data" --web.listen-address="127.0.0.1:$PPORT" --log.level=warn
PROM_PID=$SPAWNED

# query promql: the query API's answer.
query() {
  curl -fsS -m 10 -G "http://127.0.0.1:$PPORT/api/v1/query" --data-urlencode "query=$1"
}
# The first value of a query's answer (empty when there is none).
value() { query "$1" 2>/dev/null | json 'j["data"]["result"][0]["value"][1] if j["data"]["result"] else ""'; }

end=$((SECONDS + 60))
got=
until [ -n "$got" ] && awk -v v="$got" 'BEGIN { exit !(v >= 5) }'; do
  kill -0 "$PROM_PID" 2>/dev/null || { cat "$WORK/prometheus.err" >&2; fail "prometheus exited"; }
  [ "$SECONDS" -lt "$end" ] || {
    query 'up' >&2 || true
    fail "Prometheus had no counter_requests for /api/v1/captcha/id within 60s (last: '$got')"
  }
  sleep 1
  got=$(value 'sum(counter_requests{job="quendo",api="/api/v1/captcha/id",method="GET",code="200",module="self"})' || true)
done
echo "captcha/id requests seen by Prometheus: $got"

# The target is up, and the refused sign-in is counted under its own route and status.
[ "$(value 'up{job="quendo"}')" = 1 ] || fail "the quendo target is not up"
login=$(value 'sum(counter_requests{api="/api/v1/login",method="POST",code="400"})')
[ -n "$login" ] && awk -v v="$login" 'BEGIN { exit !(v >= 1) }' || fail "no counter for the refused sign-in: '$login'"
# Latency summaries and sent bytes arrive too.
[ -n "$(value 'summary_latency_count{api="/api/v1/captcha/id"}')" ] || fail "no summary_latency"
[ -n "$(value 'counter_send_bytes{api="/api/v1/captcha/id"}')" ] || fail "no counter_send_bytes"
echo "ok"
