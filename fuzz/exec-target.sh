#!/usr/bin/env bash
# fuzz/exec-target.sh DIR TARGET ARGS...   (run inside ks-sandbox)
# Runs the fuzz target TARGET (a path relative to DIR) in DIR with ARGS and
# a process image that does not depend on where the tree was checked out,
# who runs it or from which shell: the environment holds only the
# variables below, in this order, and the strings the kernel copies onto
# the new stack (arguments, environment, program name) are padded to a
# fixed size. With the address space laid out the same way every time
# (setarch -R), the stack then starts at the same address in every run, so
# that the addresses that reach the mutations through compared values are
# the same in CI and in a local run; the arguments name files relative to
# DIR, so that the heap is laid out the same way too. The target's status
# is the script's.
set -euo pipefail
LC_ALL=C  # string lengths in bytes
dir=$1 target=$2
shift 2
cd -- "$dir"
env=("PATH=$PATH"
     "TMPDIR=${TMPDIR:-/tmp}"
     "KS_SIM_STATE=${KS_SIM_STATE:-}"
     "KS_SIM_SANDBOX=${KS_SIM_SANDBOX:-}"
     "KS_SIM_SLEEP_SCALE=${KS_SIM_SLEEP_SCALE:-}"
     "ASAN_OPTIONS=${ASAN_OPTIONS:-}"
     "LD_PRELOAD=${LD_PRELOAD:-}"
     "KS_FUZZ_INPUT_RECORD=inputs"
     "KS_FUZZ_INPUT_LOG=${KS_FUZZ_INPUT_LOG:-}")
# The bytes of the strings on the new stack, each with its NUL: the
# program name (as given to execve), the arguments, the environment.
size=$((${#target} + 1 + ${#target} + 1))
for s in "$@" "${env[@]}"; do size=$((size + ${#s} + 1)); done
fixed=16384
pad_name=KS_FUZZ_PAD=
room=$((fixed - size - ${#pad_name} - 1))
if [ "$room" -lt 0 ]; then
  echo "exec-target: the arguments and environment take $size bytes, more than the $fixed a run may use" >&2
  exit 2
fi
pad=$(printf '%*s' "$room" '' | tr ' ' x)
# The target's process number in the sandbox's own process namespace, where
# numbers are handed out one after another: fixed too, since the code under
# test compares it and writes it into its texts, and how many short-lived
# processes the sandbox's start needed (it waits for its system log) varies
# from run to run. Each pass of the loop takes one number; the target is
# the next process made.
fixed_pid=300
while :; do
  last=$(exec /bin/sh -c 'echo $$')
  [ "$last" -lt $((fixed_pid - 1)) ] || break
done
if [ "$last" != $((fixed_pid - 1)) ]; then
  echo "exec-target: process number $fixed_pid is taken already (at $last)" >&2
  exit 2
fi
/usr/bin/env -i "${env[@]}" "$pad_name$pad" "$target" "$@"
