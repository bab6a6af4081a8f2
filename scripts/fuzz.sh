#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build tree (see quendo_fuzz in cmake/quendo.cmake).
#
#   scripts/fuzz.sh run BUILD_DIR SECONDS [NAME...]
#       each target (or the named ones) for SECONDS against a working corpus kept in
#       BUILD_DIR/fuzz-work/<name> and seeded from the checked-in one; prints executions
#       and findings per target; exits 1 when any target found something. Findings
#       (crash-*, leak-*, timeout-*, oom-* inputs) land in BUILD_DIR/fuzz-findings/<name>/.
#   scripts/fuzz.sh long BUILD_DIR SECONDS [NAME...]
#       the deep run: each target (or the named ones, in the order named) for SECONDS, or
#       until FUZZ_RUNS executions when that is set, FUZZ_JOBS (2) at a time, at nice
#       FUZZ_NICE (19) so that builds come first. FUZZ_RSS_MB (2048) bounds the fuzzer's
#       resident memory (a long run of a recursive reader grows in the sanitizer's
#       allocator); a single allocation over 2 048 MB stays a finding. The working corpus
#       grows in BUILD_DIR/fuzz-work/<name> across runs; afterwards the inputs that add
#       coverage are merged into the checked-in corpus (libFuzzer -set_cover_merge=1 over
#       edges, which keeps every seed and adds a small set of inputs reaching what they
#       miss). Writes a table per target (executions, executions of all deep runs so far,
#       rate per wall and per CPU second, coverage as libFuzzer's cov/ft, checked-in corpus
#       files/bytes and what the merge added, findings) to stdout and
#       FUZZ_OUT (BUILD_DIR/fuzz-long)/report.txt; exits 1 on any finding. A fuzzer sent
#       SIGTERM stops early without a finding: its figures are kept and its inputs merged.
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
  long)
    build=$2 seconds=$3
    shift 3
    list="$build/fuzz-targets.txt"
    [ -f "$list" ] || { echo "fuzz: $list missing (configure the fuzz tree first)" >&2; exit 2; }
    jobs=${FUZZ_JOBS:-2} niceness=${FUZZ_NICE:-19} runs=${FUZZ_RUNS:-} rss=${FUZZ_RSS_MB:-2048}
    out=${FUZZ_OUT:-$build/fuzz-long}
    rm -rf "$out/rows" && mkdir -p "$out/rows" "$out/logs"
    # One target: fuzz, merge, one result row in $out/rows/<name>.
    one() {
      local name=$1 bin=$2 corpus=$3 dict=$4
      local work="$build/fuzz-work/$name" findings="$build/fuzz-findings/$name"
      local log="$out/logs/$name.log" mlog="$out/logs/$name.merge.log"
      mkdir -p "$work" "$findings"
      local args=("${common[@]}" -max_total_time="$seconds" -artifact_prefix="$findings/")
      [ -n "$dict" ] && args+=(-dict="$dict")
      [ -n "$runs" ] && args+=(-runs="$runs")
      args+=(-rss_limit_mb="$rss" -malloc_limit_mb=2048)
      local before after status=0 files_before
      before=$(find "$findings" -type f | wc -l)
      files_before=$(find "$corpus" -type f | wc -l)
      # CPU seconds as well as wall seconds: on a shared machine the rate per CPU second
      # is the one that says how long a number of executions takes.
      /usr/bin/time -f '%U %S' -o "$log.cpu" nice -n "$niceness" "$bin" "${args[@]}" "$work" "$corpus" \
        >"$log" 2>&1 || status=$?
      after=$(find "$findings" -type f | wc -l)
      # Only what adds coverage joins the checked-in corpus, the seeds all stay: edges
      # without hit counts, and a set cover rather than every input that adds anything,
      # keep it to a few hundred small files.
      nice -n "$niceness" "$bin" -set_cover_merge=1 -use_counters=0 -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 "$corpus" "$work" \
        >"$mlog" 2>&1 || echo "fuzz: merge of $name failed, see $mlog" >&2
      local execs rate cpu per_cpu last cov ft files bytes finds=$((after - before))
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
      rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
      cpu=$(awk 'NF == 2 && $1 ~ /^[0-9.]+$/ {printf "%d", $1 + $2}' "$log.cpu" 2>/dev/null || true)
      per_cpu=$(awk -v e="${execs:-0}" -v c="${cpu:-0}" 'BEGIN {if (c > 0) printf "%d", e / c; else print "?"}')
      last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
      cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
      ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
      files=$(find "$corpus" -type f | wc -l)
      bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
      # 72 is libFuzzer's exit after SIGINT or SIGTERM, 143 that of the time wrapper when
      # the same signal reached it too: a run stopped early, not a finding.
      if [ "$status" -ne 0 ] && [ "$status" -ne 72 ] && [ "$status" -ne 143 ] && [ "$finds" -eq 0 ]; then
        finds="exit $status"
      fi
      # The working corpus carries on from run to run, and so does the count of executions
      # behind it: a line per run in fuzz-work/<name>.runs, summed in the "all runs" column.
      local ledger="$build/fuzz-work/$name.runs" all
      echo "$(date -u +%Y-%m-%dT%H:%MZ) ${execs:-0} ${cpu:-0}" >>"$ledger"
      all=$(awk '{s += $2} END {print s + 0}' "$ledger")
      printf '%-22s %11s %11s %7s %6s %8s %6s %7s %6s %8s %5s %6s\n' "$name" "${execs:-?}" "$all" "${rate:-?}" \
        "${cpu:-?}" "$per_cpu" "${cov:-?}" "${ft:-?}" "$files" "$bytes" "+$((files - files_before))" "$finds" \
        >"$out/rows/$name"
    }
    # Named targets run in the order given (slowest first packs the pairs best).
    names=()
    if [ $# -gt 0 ]; then
      for name in "$@"; do
        grep -q "^$name|" "$list" || { echo "fuzz: no target $name in $list" >&2; exit 2; }
        names+=("$name")
      done
    else
      while IFS='|' read -r name _; do [ -n "$name" ] && names+=("$name"); done <"$list"
    fi
    for name in "${names[@]}"; do
      IFS='|' read -r _ bin corpus dict < <(grep "^$name|" "$list")
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
      echo "fuzz: $name for ${seconds}s${runs:+ or $runs runs} ($(date -u +%H:%M:%S))" >&2
      one "$name" "$bin" "$corpus" "$dict" &
    done
    wait
    {
      echo "fuzz-long: ${seconds}s${runs:+ or $runs runs} per target, $jobs at a time, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
      printf '%-22s %11s %11s %7s %6s %8s %6s %7s %6s %8s %5s %6s\n' target executions all-runs exec/s cpu-s \
        exec/cpu-s cov ft files bytes added finds
      for name in "${names[@]}"; do cat "$out/rows/$name"; done
    } | tee "$out/report.txt"
    if awk 'NR > 2 && $NF != "0" {bad = 1} END {exit !bad}' "$out/report.txt"; then
      echo "fuzz: findings above; the inputs are in $build/fuzz-findings/<target>/, logs in $out/logs/" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 run|long BUILD_DIR SECONDS [NAME...] | check BIN CORPUS SCRATCH RUNS [DICT]" >&2
    exit 2
    ;;
esac
