#!/usr/bin/env bash
# Regenerates docs/swagger-ui.png: the API viewer of a fresh server on SQLite, as
# headless Chromium draws it.
#
#   scripts/screenshot.sh [build-dir]
BIN=$(cd "$(dirname "$0")/.." && pwd)/${1:-build}/cmd/quendo/quendo
OUT=$(cd "$(dirname "$0")/.." && pwd)/docs/swagger-ui.png
source "$(dirname "$0")/../test/ops/lib.sh"
need chromium

start_quendo
mkdir -p "$(dirname "$OUT")"
# The viewer lays out after the document arrives; the virtual time lets it finish.
timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars \
  --user-data-dir="$WORK/chromium" --virtual-time-budget=15000 --window-size=1280,2400 \
  --screenshot="$OUT" "http://127.0.0.1:$QUENDO_PORT/swagger/index.html" >"$WORK/chromium.out" 2>&1 ||
  { tail -5 "$WORK/chromium.out" >&2; fail "chromium could not take the screenshot"; }
echo "wrote $OUT"
