# One row of the summary table that `make bench` writes: a figure beside its floor or
# peer, and their ratio. Rows go to $QUENDO_BENCH_SUMMARY.rows when bench/run.sh set
# QUENDO_BENCH_SUMMARY; a script run on its own writes none. Sourced.
#
#   summary_row figure value beside beside-value ratio [target]
summary_row() {
  [ -n "${QUENDO_BENCH_SUMMARY:-}" ] || return 0
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5" "${6:-}" >>"$QUENDO_BENCH_SUMMARY.rows"
}

# summary_ratio a b: a/b with two decimals and an "x", or "-" when either is missing.
summary_ratio() {
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2fx\n", a / b }'
}
