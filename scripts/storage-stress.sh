#!/usr/bin/env bash
# A long stress run of protected storage inside the sandbox: PROCS workers
# (default 16) share keys (they write, rename onto and remove the same
# members, sign the same files, make the same new stores at once, and one
# re-adds files it changes in place) while one of them is killed at random
# every 0 to 1 s, for SECONDS seconds (default 150); then every key is
# checked against the states acknowledged operations left. Prints the
# counts; fails on any lost key, state neither old nor new, stuck or
# crashed worker. Needs the default build (make build-default).
#   scripts/storage-stress.sh [SECONDS] [PROCS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-150}
procs=${2:-16}
build=build/default
[ -x "$build/storage/storage_stress_test" ] || { echo "build first: make build-default" >&2; exit 2; }
KS_STRESS_SECONDS=$seconds KS_STRESS_PROCS=$procs \
  "$build/sim/ks-sandbox" -- "$PWD/$build/storage/storage_stress_test"
