#!/usr/bin/env bash
# docs_integrator_page_test, docs_device_page_test, docs_file_formats_page_test:
# runs the commands of a page (docs/integrators.md by default: the fenced
# blocks after "<!-- run -->" lines, in order, as one script from the
# source directory) with the build directory given and a device root and
# image of its own, and checks the output of each run block against the
# "<!-- output -->" block that follows it (before the next run block): the
# whole output, line for line, where a line "..." stands for any lines (none
# included). Every other fenced block of the page must follow a mark that
# says what it is: "excerpt" (does not run), or "example: ..."/"expect: ..."
# (checked by the page's own test).
#   docs/tests/integrator_page_test.sh SOURCE-DIR BUILD-DIR [PAGE]
# (PAGE a name in SOURCE-DIR/docs, or the path of a copy)
set -uo pipefail
src=$1
page=${3:-integrators.md}
case $page in /*) ;; *) page=$src/docs/$page ;; esac
work=$(mktemp -d "$2/docs-page.XXXXXX")
trap 'rm -rf --one-file-system -- "$work"' EXIT
export B=$2 DEV=$work/device IMG=$work/image STAGE=$work/stage INITRD=$work/initrd

# Each fenced block follows a mark that says what it is.
unmarked=$(awk '
  /^<!-- (run|output|excerpt|example: [^ ]+( [a-z]+)?|expect: [a-z -]+) -->$/ { mark = 1; next }
  /^```/ { if (inside) inside = 0; else { inside = 1; if (!mark) print NR } ; mark = 0; next }
  !/^$/ { if (!inside) mark = 0 }' "$page")
if [ -n "$unmarked" ]; then
  echo "$page: fenced blocks without a mark at lines: $unmarked"
  exit 1
fi

# The run blocks as one script, each followed by a line that marks its
# end in the output; the output blocks, each named after the run block
# before it.
awk -v dir="$work" '
  /^<!-- (run|output) -->$/ { armed = ($0 == "<!-- run -->") ? "run" : "output"; next }
  armed && /^```/ {
    if (inside) {
      inside = 0
      if (armed == "run") printf "printf \"\\n@@ks-page-block %d@@\\n\"\n", runs >> (dir "/commands.sh")
      armed = ""
    } else {
      inside = 1
      if (armed == "run") runs++
      else { outputs++; out = dir "/expected." runs; if (seen[runs]++) print "two output blocks after run block " runs > "/dev/stderr" }
    }
    next
  }
  inside && armed == "run" { print >> (dir "/commands.sh") }
  inside && armed == "output" { print >> out }' "$page"
[ -s "$work/commands.sh" ] && ls "$work"/expected.* >/dev/null 2>&1 || { echo "no commands on $page"; exit 1; }
(cd "$src" && bash -euo pipefail "$work/commands.sh") >"$work/output.txt" 2>&1
rc=$?
# With an ARM build, the host's loader notes that the ARM simulator library
# it was asked to preload is not for it: not the page's output.
sed -i '/^ERROR: ld\.so: object .* from LD_PRELOAD cannot be preloaded (wrong ELF class: ELFCLASS32): ignored\.$/d' \
  "$work/output.txt"
# The output of each block: the lines up to its end mark (the mark follows
# a newline of its own, so the line before it is the block's last or
# empty).
awk -v dir="$work" '
  BEGIN { n = 1; file = dir "/actual.1"; printf "" > file }
  /^@@ks-page-block [0-9]+@@$/ { close(file); n++; file = dir "/actual." n; printf "" > file; next }
  { print >> file }' "$work/output.txt"
for f in "$work"/actual.*; do
  # Drop the empty line that the end mark's own newline added.
  [ -s "$f" ] && [ -z "$(tail -n 1 "$f")" ] && sed -i '$d' "$f"
done
cat -- "$work/output.txt" | grep -v '^@@ks-page-block'
[ $rc = 0 ] || { echo "the page's commands failed with status $rc"; exit 1; }

# expected matches actual when equal line for line, "..." matching any
# run of lines.
matches() {  # expected actual
  python3 "$(dirname "$0")/lines_match.py" "$1" "$2"
}
failed=0
for want in "$work"/expected.*; do
  n=${want##*.}
  if ! matches "$want" "$work/actual.$n"; then
    echo "the output of run block $n of $page is not the page's (\"...\" any lines):"
    diff "$want" "$work/actual.$n"
    failed=1
  fi
done
[ $failed = 0 ] || exit 1
echo "every output of the page seen"
# Outside the sandbox the security hardware would be the machine's own:
# developer-mode refuses there and writes nothing (a host build's ks-sim
# only; an ARM build's does not run on the host).
if [ -d "$DEV/.ks-sim" ] && "$B/sim/ks-sim" --root "$DEV" help >/dev/null 2>&1; then
  "$B/sim/ks-sim" --root "$DEV" developer-mode --relaxed 1 >"$work/host.txt" 2>&1
  host=$?
  if [ $host != 2 ] || [ -e "$DEV/etc/tarvo/developer-mode.bin" ]; then
    echo "ks-sim developer-mode ran outside the sandbox (status $host):"
    cat -- "$work/host.txt"
    exit 1
  fi
  echo "ks-sim developer-mode refused outside the sandbox"
fi
