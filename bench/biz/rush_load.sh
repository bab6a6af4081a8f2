#!/usr/bin/env bash
# The promotion rush on PostgreSQL and MariaDB (the test services): the app service
# against the same transaction on the engines' own clients, exchanges/s and p99 side by
# side, with the end-of-run check (nothing oversold, ledger exact).
#
#   bench/biz/rush_load.sh [build-dir]   (env: STOCK=10000 CUSTOMERS=64 UNITS=5)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
BIN="$BUILD/bench/biz/biz_rush_bench"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }
. bench/common/summary.sh
set -a
eval "$(bash scripts/test-services.sh env)"
set +a
OUT=$("$BIN" postgres mysql | tee /dev/stderr)
fig() { echo "$OUT" | awk -v k="rush_$1_$2" -v f="$3" '$1 == k { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == f) print kv[2] } }'; }
for e in postgres mysql; do
  name=$([ "$e" = mysql ] && echo MariaDB || echo PostgreSQL)
  a=$(fig "$e" app eps) r=$(fig "$e" raw eps)
  summary_row "promotion rush on $name, ${CUSTOMERS:-64} customers, one product (exchanges/s; p99 $(fig "$e" app p99_ms) ms vs $(fig "$e" raw p99_ms) ms; check $(fig "$e" app check))" \
    "$a" "same transaction on the engine's client" "$r" "$(summary_ratio "$a" "$r")" ">= 0.7x"
done
