#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target briefly on its seed
# corpus (fuzz/corpus/<target>/), four at a time (FUZZ_PARALLEL), inside the simulated
# device: the targets keep building, every seed passes and the first
# mutations do not crash. Each target runs a fixed count of inputs with a
# fixed -seed, its address space laid out the same way each time
# (fuzz_one) and no time-driven rereading of its corpus, so a local smoke
# run tries exactly what CI tries: the summary
# ends each line with a digest of the corpus the target left, the same
# from run to run. The time limit is only a safety net, and a target that
# meets it before its count fails the smoke run. A target whose log shows
# that a check stopped (the per-input leak check switched off, a sanitizer
# function missing: fuzz_lost_checks) fails it too, and one target runs
# long enough to show that the simulator it runs on does not make it stop.
# About a minute after the build on an idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-lib.sh
fuzz_build
# Every smoke run starts from the repository's seeds alone, as on a fresh
# clone: what earlier runs found would otherwise change the mutations.
rm -rf -- "$FUZZ_RUNS"
# Every target: seed 1, and no rereading of its corpus directory once a
# second (-reload=0; it is there for jobs that share one, and as its
# allocations fall on other inputs from run to run, so do the heap
# addresses that reach the mutations through compared values).
SMOKE_ARGS="-seed=1 -reload=0 -report_slow_units=1000000 -purge_allocator_interval=-1 -max_total_time=300"
# Inputs per target: about 15 seconds each on an idle machine (the slow
# targets hash, sign or rewrite a simulated flash per input).
smoke_runs() {
  case $1 in
    fuzz_cal_area) echo 200 ;;
    fuzz_store_index|fuzz_vdata) echo 3000 ;;
    fuzz_creds_text) echo 5000 ;;
    fuzz_dpkg_journal) echo 8000 ;;
    fuzz_parse_hashlist|fuzz_xmldoc|fuzz_entry_set) echo 10000 ;;
    fuzz_policy_parser) echo 15000 ;;
    *) echo 20000 ;;
  esac
}
# One target: its count of inputs, then a check that it got there.
smoke_one() {
  local name=$1 runs
  runs=$(smoke_runs "$name")
  if ! fuzz_one "$name" $SMOKE_ARGS -runs="$runs"; then
    echo "=== fuzz smoke: $name failed"
    tail -40 "$FUZZ_RUNS/$name/log"
    return 1
  fi
  # (libFuzzer may report a few runs more than it was asked for.)
  local ran
  ran=$(sed -n 's/^Done \([0-9]*\) runs in .*/\1/p' "$FUZZ_RUNS/$name/log" | tail -1)
  if [ -z "$ran" ] || [ "$ran" -lt "$runs" ]; then
    echo "=== fuzz smoke: $name stopped before its $runs inputs (the time limit): $(grep '^Done' "$FUZZ_RUNS/$name/log")"
    return 1
  fi
  fuzz_checks_kept "$name" "$FUZZ_RUNS/$name/log"
}
# The long run: the simulator allocates nothing on a target's calls, nor on
# the watchdog thread's, here with the sandbox's recorded sleeps, so that
# the watchdog calls through the simulator all the time while the inputs
# run. Without that the picture target stopped checking after some 500,000
# inputs.
leak_check() {
  local name=fuzz_png_picture runs=1000000
  local log=$FUZZ_RUNS/leak-check/log
  if ! FUZZ_RUN_NAME=leak-check FUZZ_SLEEP_SCALE=0.001 \
      fuzz_one "$name" $SMOKE_ARGS -runs="$runs"; then
    echo "=== fuzz smoke: leak check ($name) failed"
    tail -40 "$log"
    return 1
  fi
  grep -q "^Done $runs runs in " "$log" ||
    { echo "=== fuzz smoke: leak check ($name) stopped before its $runs inputs"; return 1; }
  fuzz_checks_kept "leak check ($name)" "$log"
}
export -f fuzz_one smoke_runs smoke_one fuzz_lost_checks fuzz_checks_kept
export SMOKE_ARGS
export FUZZ_BUILD FUZZ_RUNS
failed=0
leak_check &
leak_pid=$!
fuzz_targets | xargs -P "${FUZZ_PARALLEL:-4}" -I{} bash -c 'smoke_one {}' || failed=1
wait "$leak_pid" || failed=1
for t in $(fuzz_targets) leak-check; do fuzz_summary "$t"; done
[ "$failed" = 0 ] || { echo "=== fuzz smoke failed"; exit 1; }
echo "=== fuzz smoke passed"
