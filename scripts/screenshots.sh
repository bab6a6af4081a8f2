#!/usr/bin/env bash
# Redraws the console pictures docs/console-*.png (sign-in, a list with filters, a form,
# the role editor) by walking the console in headless Chromium against a fresh server.
#
#   scripts/screenshots.sh [build-dir]      (after `make build`)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$ROOT/${1:-build}/cmd/quendo/quendo
mkdir -p "$ROOT/docs"
node "$ROOT/test/console/walk.mjs" "$BIN" "$ROOT/docs"
ls -1 "$ROOT"/docs/console-*.png
