#!/usr/bin/env bash
# The API viewer as a browser shows it: headless Chromium loads /swagger/index.html and
# must render every tag and every operation of /swagger/doc.json of the same server.
#
#   swagger_ui_test.sh <quendo executable>
BIN=$1
source "$(dirname "$0")/lib.sh"
need node chromium

start_quendo
curl -fsS -m 10 -o /dev/null "http://127.0.0.1:$QUENDO_PORT/swagger/swagger-ui-bundle.js" ||
  fail "the viewer's script is not built in (npm could not fetch swagger-ui-dist at configure time)"
spawn viewer node "$(dirname "$0")/swagger_ui.js" "$(command -v chromium)" "http://127.0.0.1:$QUENDO_PORT" \
  "$WORK/chromium" 90
wait "$SPAWNED" || { cat "$WORK/viewer.err" "$WORK/viewer.out" >&2; fail "the viewer check failed"; }
cat "$WORK/viewer.out"
