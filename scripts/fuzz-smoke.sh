#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target briefly on its seed
# corpus (fuzz/corpus/<target>/), four at a time (FUZZ_PARALLEL), inside the simulated
# device: the targets keep building, every seed passes and the first
# mutations do not crash. Each target runs a fixed count of inputs with a
# fixed -seed, its address space and process image laid out the same way
# each time (fuzz_one) and nothing in the run driven by the clock, so that
# a local smoke run tries exactly the inputs CI tries, whatever the load:
# the summary gives for each target the digest of the inputs it tried, in
# order (fuzz/input_record.cpp), and of the corpus it left, the same from
# run to run, and every target but the slowest runs twice to show it. The
# time limit is only a safety net, and a target that meets it before its
# count fails the smoke run, as does one whose memory went past
# FUZZ_SMOKE_RSS_MB (2048). A target whose log shows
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
# Every target: seed 1, and none of libFuzzer's clock-driven steps, each of
# which allocates or frees at a moment of its own, so that the heap
# addresses that reach the mutations through compared values would differ
# from run to run: no rereading of its corpus directory once a second
# (-reload=0), no memory watchdog thread (-rss_limit_mb=0: its start falls
# among the first allocations wherever the scheduler puts it; a single
# allocation over -malloc_limit_mb still fails the target, and the peak
# memory is checked after the run), no purge of the allocator once a second
# (-purge_allocator_interval=-1) and no slow-input report (written to a
# file when an input took ten seconds).
SMOKE_ARGS="-seed=1 -reload=0 -rss_limit_mb=0 -malloc_limit_mb=2048 -purge_allocator_interval=-1 -report_slow_units=1000000 -max_total_time=300"
SMOKE_RSS_MB=${FUZZ_SMOKE_RSS_MB:-2048}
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
# One target: its count of inputs, then a check that it got there. A
# name again-TARGET runs TARGET a second time, in a run directory of that
# name.
smoke_one() {
  local name=$1 target=${1#again-} runs
  runs=$(smoke_runs "$target")
  if ! FUZZ_RUN_NAME=$name fuzz_one "$target" $SMOKE_ARGS -runs="$runs"; then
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
  fuzz_rss_kept "$name" "$FUZZ_RUNS/$name/log" "$SMOKE_RSS_MB" &&
    fuzz_checks_kept "$name" "$FUZZ_RUNS/$name/log"
}
# The long run: a million inputs of the picture target, which keeps its
# per-input leak check all the way (libFuzzer switches it off for good
# after a thousand inputs that seem to leak). It once stopped checking
# after some 500,000 inputs because the simulator allocated on the sleeps
# of libFuzzer's watchdog thread, which every input counted as its own;
# that the simulator allocates nothing on a recorded sleep is now
# sim_core_alloc_test's (the smoke run has no watchdog thread), and the
# long runs of scripts/fuzz-run.sh, which keep the watchdog, check every
# target's log for a lost check.
leak_check() {
  local name=fuzz_png_picture runs=1000000
  local log=$FUZZ_RUNS/leak-check/log
  if ! FUZZ_RUN_NAME=leak-check fuzz_one "$name" $SMOKE_ARGS -runs="$runs"; then
    echo "=== fuzz smoke: leak check ($name) failed"
    tail -40 "$log"
    return 1
  fi
  grep -q "^Done $runs runs in " "$log" ||
    { echo "=== fuzz smoke: leak check ($name) stopped before its $runs inputs"; return 1; }
  fuzz_rss_kept "leak check ($name)" "$log" "$SMOKE_RSS_MB" &&
    fuzz_checks_kept "leak check ($name)" "$log"
}
export -f fuzz_one smoke_runs smoke_one fuzz_lost_checks fuzz_checks_kept fuzz_rss_kept
export SMOKE_ARGS SMOKE_RSS_MB
export FUZZ_BUILD FUZZ_RUNS
# Every target but the slowest runs twice, side by side with the others,
# and both runs must have tried the same inputs: a step of a target, of the
# simulator or of libFuzzer that hangs on the clock, the load or the
# process's surroundings fails the smoke run here, instead of making CI's
# inputs differ from a local run's unseen. (KS_FUZZ_INPUT_LOG=input-log
# shows the first input in which two runs part.)
SMOKE_ONCE=fuzz_cal_area
smoke_jobs() {
  fuzz_targets
  fuzz_targets | grep -vxF "$SMOKE_ONCE" | sed 's/^/again-/'
}
failed=0
leak_check &
leak_pid=$!
smoke_jobs | xargs -P "${FUZZ_PARALLEL:-4}" -I{} bash -c 'smoke_one {}' || failed=1
wait "$leak_pid" || failed=1
for t in $(fuzz_targets) leak-check; do fuzz_summary "$t"; done
for t in $(fuzz_targets | grep -vxF "$SMOKE_ONCE"); do
  first=$(cat -- "$FUZZ_RUNS/$t/inputs" 2>/dev/null || echo "no record")
  again=$(cat -- "$FUZZ_RUNS/again-$t/inputs" 2>/dev/null || echo "no record")
  if [ "$first" != "$again" ]; then
    echo "=== fuzz smoke: $t tried other inputs when run again ($first; again: $again)"
    failed=1
  fi
done
[ "$failed" = 0 ] || { echo "=== fuzz smoke failed"; exit 1; }
echo "=== fuzz smoke passed"
