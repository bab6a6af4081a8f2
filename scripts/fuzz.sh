#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build tree (see quendo_fuzz in cmake/quendo.cmake).
#
#   scripts/fuzz.sh run BUILD_DIR SECONDS [NAME...]
#       each target (or the named ones) for SECONDS against a working corpus kept in
#       BUILD_DIR/fuzz-work/<name> and seeded from the checked-in one; prints executions
#       and findings per target; exits 1 when any target found something. Findings
#       (crash-*, leak-*, timeout-*, oom-* inputs) land in BUILD_DIR/fuzz-findings/<name>/.
#   scripts/fuzz.sh check BIN CORPUS SCRATCH RUNS [DICT]
#       the ctest round: the checked-in corpus, then RUNS fixed-seed mutations (5 s at
#       most); new inputs go to SCRATCH, never into the checked-in corpus.
set -euo pipefail

common=(-max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-15 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi

case "${1:-}" in
  check)
    bin=$2 corpus=$3 scratch=$4 runs=$5 dict=${6:-}
    rm -rf "$scratch" && mkdir -p "$scratch"
    args=("${common[@]}" -seed=1 -runs="$runs" -max_total_time=5 -artifact_prefix="$scratch/")
    [ -n "$dict" ] && args+=(-dict="$dict")
    exec "$bin" "${args[@]}" "$scratch" "$corpus"
    ;;
  run)
    build=$2 seconds=$3
    shift 3
    list="$build/fuzz-targets.txt"
    [ -f "$list" ] || { echo "fuzz: $list missing (configure the fuzz tree first)" >&2; exit 2; }
    mkdir -p "$build/fuzz-logs"
    failed=0
    printf '%-18s %12s %10s %8s %6s  %s\n' target executions exec/s corpus finds log
    while IFS='|' read -r name bin corpus dict; do
      [ -n "$name" ] || continue
      if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
      work="$build/fuzz-work/$name" findings="$build/fuzz-findings/$name" log="$build/fuzz-logs/$name.log"
      mkdir -p "$work" "$findings"
      args=("${common[@]}" -max_total_time="$seconds" -artifact_prefix="$findings/")
      [ -n "$dict" ] && args+=(-dict="$dict")
      before=$(find "$findings" -type f | wc -l)
      status=0
      "$bin" "${args[@]}" "$work" "$corpus" >"$log" 2>&1 || status=$?
      after=$(find "$findings" -type f | wc -l)
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
      rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
      size=$(find "$work" -type f | wc -l)
      finds=$((after - before))
      if [ "$status" -ne 0 ] || [ "$finds" -gt 0 ]; then
        failed=1
        [ "$finds" -gt 0 ] || finds="exit $status"
      fi
      printf '%-18s %12s %10s %8s %6s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$size" "$finds" "$log"
    done <"$list"
    if [ "$failed" -ne 0 ]; then
      echo "fuzz: findings above; the inputs are in $build/fuzz-findings/<target>/" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 run BUILD_DIR SECONDS [NAME...] | check BIN CORPUS SCRATCH RUNS [DICT]" >&2
    exit 2
    ;;
esac
