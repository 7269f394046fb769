#!/usr/bin/env bash
# Runs every benchmark of a build, each to its end whatever the others
# did, and then names the ones that missed a bound (with each "bound
# missed" line they wrote) or failed (also a case that stopped on an
# error, "ERROR OCCURRED", in a program that exits 0); exit status 1 when
# any did.
#   bench/run-benches.sh [BUILD-DIR]
# The programs run inside ks-sandbox (the boot's code under measure
# reaches fixed paths); bench/boot_bench.sh starts whole boots, each in a
# sandbox of its own. KS_BENCH_LIMIT_SCALE (and KS_BENCH_LIMIT_ONLY) reach
# every benchmark: see bench/bench_growth.h.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
logs=$(mktemp -d "${TMPDIR:-/tmp}/ks-bench.XXXXXX")
trap 'rm -rf -- "$logs"' EXIT
failed=()
run() {  # name command...
  local name=$1
  shift
  echo "== $name"
  # Its output goes to the terminal and to the log the summary reads.
  "$@" 2>&1 | tee "$logs/$name.log"
  # A case that stopped on an error measured nothing, whatever the status.
  if [ "${PIPESTATUS[0]}" != 0 ] || grep -q 'ERROR OCCURRED' "$logs/$name.log"; then
    failed+=("$name")
  fi
}
found=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  run "$(basename "$b")" "$build/sim/ks-sandbox" -- "$b"
done
[ "$found" = 1 ] || { echo "run-benches: no benchmark in $build/bench" >&2; exit 1; }
run boot_bench.sh bash bench/boot_bench.sh "$build"
echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "== bench: every benchmark ran and held its bounds"
  exit 0
fi
echo "== bench: ${#failed[@]} failed: ${failed[*]}"
for name in "${failed[@]}"; do
  grep -hE '^bound missed: |ERROR OCCURRED' "$logs/$name.log" | sed "s/^/   $name: /" || true
done
exit 1
