# Shared by fuzz-smoke.sh and fuzz-run.sh (sourced from the repository
# root): builds the fuzz preset and runs one fuzz target inside the
# simulated device with a scratch copy of its seed corpus.
#
# Every target runs inside ks-sandbox: several reach fixed paths of the
# device (the stores, the crypto services' data directory, the vdata file)
# and the simulated hardware, and none may touch the host's.

FUZZ_BUILD=build/fuzz
FUZZ_RUNS=$FUZZ_BUILD/runs

fuzz_build() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${JOBS:-6}"
}

fuzz_targets() {
  local t
  for t in "$FUZZ_BUILD"/fuzz/fuzz_*; do
    [ -x "$t" ] && basename "$t"
  done
}

# fuzz_one TARGET ARGS...: runs TARGET on build/fuzz/runs/TARGET/corpus
# (the repository's seeds copied in; what the run finds stays there, never
# in the source tree), crash inputs under build/fuzz/runs/TARGET/, output
# in build/fuzz/runs/TARGET/log. The target's exit status. FUZZ_RUN_NAME
# names another directory than TARGET's under build/fuzz/runs.
#
# Sleeps are real (FUZZ_SLEEP_SCALE, default 1, is ks-sandbox's
# --sleep-scale): libFuzzer's watchdog thread checks the memory once a
# second, and with the sandbox's recorded sleeps, which return at once, it
# would spin, taking a core and filling the device's run/sleeps; the
# targets' own code does not sleep.
#
# The target runs with the address space laid out the same way every time
# (setarch -R) and with a process image of fixed size, in its run directory
# (fuzz/exec-target.sh): where the stack, the heap and the libraries land
# reaches the mutations (pointers met in comparisons, tables ordered by
# address), and with a fixed -seed half the targets still tried other
# inputs from one run to the next, or from one checkout to another.
# build/fuzz/runs/TARGET/inputs then holds the count and a digest of the
# inputs the run tried (fuzz/input_record.cpp).
fuzz_one() {
  local name=$1
  shift
  local dir=$FUZZ_RUNS/${FUZZ_RUN_NAME:-$name}
  mkdir -p "$dir/corpus"
  rm -f -- "$dir/inputs"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -n fuzz/corpus/"$name"/* "$dir/corpus/" 2>/dev/null || true
  fi
  local root
  root=$(pwd)
  setarch "$(uname -m)" -R "$FUZZ_BUILD/sim/ks-sandbox" --sleep-scale "${FUZZ_SLEEP_SCALE:-1}" -- \
    /bin/bash "$root/fuzz/exec-target.sh" "$root/$dir" "../../fuzz/$name" \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix=./ "$@" corpus >"$dir/log" 2>&1
}

# The lines of a target's log that say a check stopped or never ran:
# libFuzzer's per-input leak check switched off (it checks every input
# until it has seen, more than a thousand times, an input that allocates
# more than it frees twice in a row; then only at exit, where a leak has
# no input), a sanitizer function it needs for that check missing,
# LeakSanitizer unable to run, a flag it did not take. Empty when every
# check held for the whole run.
fuzz_lost_checks() {  # log
  grep -E 'disabled leak detection|Failed to find function|LeakSanitizer has encountered a fatal error|LeakSanitizer does not work|unrecognized flag|did you mean' "$1" || true
}

# Fails (status 1, with the lines) when the log shows a lost check.
fuzz_checks_kept() {  # name log
  local lost
  lost=$(fuzz_lost_checks "$2")
  [ -z "$lost" ] && return 0
  echo "=== fuzz: $1 lost a check: $lost"
  return 1
}

# Fails (status 1, with the figure) when the run's peak resident memory,
# as libFuzzer reported it at the end, went past LIMIT megabytes, or the
# log has no such figure.
fuzz_rss_kept() {  # name log limit
  local peak
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$2" | tail -1)
  if [ -z "$peak" ]; then
    echo "=== fuzz: $1 reported no peak memory"
    return 1
  fi
  [ "$peak" -le "$3" ] && return 0
  echo "=== fuzz: $1 took $peak MB, more than $3 MB"
  return 1
}

# The resident memory libFuzzer reported (MB) at the first status line
# past each quarter of the run's inputs: "A B C D".
fuzz_rss_quarters() {  # log
  grep -E '^#[0-9]+[[:space:]].* rss: [0-9]+Mb' "$1" |
    sed -E 's/^#([0-9]+)[[:space:]].* rss: ([0-9]+)Mb.*$/\1 \2/' |
    awk '{ n[NR] = $1; r[NR] = $2 }
         END { if (NR == 0) exit
               for (q = 1; q <= 4; q++) {
                 for (i = 1; i < NR && n[i] < n[NR] * q / 4; i++) ;
                 printf "%s%s", r[i], q < 4 ? " " : "\n" } }'
}

# The run's last figures: executions, coverage and features, the resident
# memory over the run (at each quarter of its inputs), the digest of the
# inputs it tried, in order (fuzz/input_record.cpp: two runs that tried the
# same inputs show the same one) and a digest of the corpus it left.
fuzz_summary() {
  local name=$1 dir=$FUZZ_RUNS/$1 line
  local log=$dir/log
  line=$(grep -E '^#[0-9]+:?[[:space:]].*cov: ' "$log" | tail -1 || true)
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  [ -n "$execs" ] || execs=$(echo "$line" | grep -oE '^#[0-9]+' | tr -d '#' || true)
  local corpus
  corpus=$(ls "$dir/corpus" 2>/dev/null | sort | sha1sum | cut -c1-12)
  local inputs
  inputs=$(sed -n 's/^inputs [0-9]* digest \([0-9a-f]*\)$/\1/p' "$dir/inputs" 2>/dev/null || true)
  printf '%-22s execs %-9s %-44s rss MB %-17s inputs %-16s corpus %s\n' "$name" "${execs:-?}" \
    "$(echo "$line" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*')" \
    "$(fuzz_rss_quarters "$log")" "${inputs:-?}" "$corpus"
}
