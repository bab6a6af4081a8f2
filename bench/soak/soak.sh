#!/usr/bin/env bash
# The soak run: one server on SQLite (request log on, written to a file) under a steady
# mix of console and mini-program traffic for SOAK_SECONDS (1800). Passes when the
# resident memory at the end is within 5 % of its value after the first minute and the
# only refusals are the planned ones (see soak_driver.cc).
#
#   bench/soak/soak.sh [build-dir]      SOAK_SECONDS=1800 SOAK_RATE=60 SOAK_CUSTOMERS=8
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/${1:-build}
BIN=$BUILD/cmd/quendo/quendo
DRIVER=$BUILD/bench/soak/soak_driver
source "$ROOT/test/ops/lib.sh"
[ -x "$DRIVER" ] || fail "$DRIVER is not built"

QUENDO_LOG_LEVEL=info start_quendo "[General.Root]
Username = \"admin\"
Password = \"21232f297a57a5a743894a0e4a801fc3\"
[Util.Captcha]
Disable = true"
echo "soak: quendo pid $QUENDO_PID on port $QUENDO_PORT, ${SOAK_SECONDS:-1800}s at ${SOAK_RATE:-60} steps/s"
"$DRIVER" --port "$QUENDO_PORT" --pid "$QUENDO_PID" --seconds "${SOAK_SECONDS:-1800}" \
  --rate "${SOAK_RATE:-60}" --customers "${SOAK_CUSTOMERS:-8}" || fail "the soak run failed"
kill -0 "$QUENDO_PID" 2>/dev/null || fail "quendo died during the soak run"
echo "soak: log $(cat "$WORK/quendo/out" "$WORK/quendo/err" | wc -l) lines, database $(du -sk "$WORK/quendo/data" | cut -f1) KiB"
