#!/usr/bin/env bash
# docs_refhashlist_writer_test: scripts/make-sample-refhashlist.py, which
# file-formats.md offers for writing a list by hand, never replaces a file
# it did not make and loses no record of a list it adds to. Each case runs
# it on a fresh copy of the sample image and compares what it left.
#   docs/tests/refhashlist_writer_test.sh SOURCE-DIR
set -uo pipefail
src=$1
script=$src/scripts/make-sample-refhashlist.py
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failed=0
fail() { echo "$*"; failed=1; }

fresh() {
  rm -rf -- "$work/img"
  cp -a "$src/sim/sample/image" "$work/img"
  mkdir -p "$work/img/opt/mine"
  echo 'my program' >"$work/img/opt/mine/hello"
  echo 'my data' >"$work/img/opt/mine/data"
}
run() { python3 "$script" "$work/img" "$@" >"$work/out" 2>&1; }
same() { cmp -s "$1" "$2" || fail "$3: $(basename "$1") changed"; }

# The sample's own list is made again, and a bench's list of another size
# replaces it: both are the script's own.
fresh
run --existing etc/group --existing etc/passwd --existing sbin/preinit || fail "sample: $(cat "$work/out")"
same "$work/img/etc/refhashlist" "$src/sim/sample/image/etc/refhashlist" "sample made again"
run --count 40 || fail "sample of 40: $(cat "$work/out")"

# An integrator's record at the end of the sample list: the sample is not
# written over it, nor over an integrator's /etc/init.conf.
fresh
printf 'X 1 R 14 opt/mine/hello\n' >>"$work/img/etc/refhashlist"
cp "$work/img/etc/refhashlist" "$work/list.before"
run && fail "sample over an integrator's list: status 0"
grep -q 'is not a list this script made' "$work/out" || fail "no reason given: $(cat "$work/out")"
same "$work/img/etc/refhashlist" "$work/list.before" "sample over an integrator's list"
fresh
echo '# mine' >>"$work/img/etc/init.conf"
cp "$work/img/etc/init.conf" "$work/init.before"
run && fail "sample over an integrator's init.conf: status 0"
same "$work/img/etc/init.conf" "$work/init.before" "sample over an integrator's init.conf"

# --add-to keeps every record the list had and adds one per file; a file
# listed already, and a list whose last record is cut, are refused.
fresh
cp "$work/img/etc/refhashlist" "$work/list.before"
run --add-to "$work/img/etc/refhashlist" --existing opt/mine/hello --existing opt/mine/data ||
  fail "add-to: $(cat "$work/out")"
cmp -s -n "$(stat -c %s "$work/list.before")" "$work/list.before" "$work/img/etc/refhashlist" ||
  fail "add-to changed the list's own records"
[ "$(grep -c '^R .* opt/mine/' "$work/img/etc/refhashlist")" = 2 ] || fail "add-to: not two records added"
cp "$work/img/etc/refhashlist" "$work/list.added"
run --add-to "$work/img/etc/refhashlist" --existing opt/mine/hello && fail "a file listed twice: status 0"
same "$work/img/etc/refhashlist" "$work/list.added" "a file listed twice"
printf 'Tarvo3.0\nR 3 etc' >"$work/cut"
cp "$work/cut" "$work/cut.before"
run --add-to "$work/cut" --existing opt/mine/hello && fail "a cut list: status 0"
same "$work/cut" "$work/cut.before" "a cut list"

# --output writes a new list and never an existing file.
fresh
run --output "$work/new" --existing opt/mine/hello || fail "output: $(cat "$work/out")"
[ "$(head -n 1 "$work/new")" = Tarvo3.0 ] && grep -q '^R 14 opt/mine/hello$' "$work/new" ||
  fail "output: $(cat "$work/new")"
echo 'not a list' >"$work/other"
run --output "$work/other" --existing opt/mine/hello && fail "output over a file: status 0"
[ "$(cat "$work/other")" = 'not a list' ] || fail "output over a file: it changed"
same "$work/img/etc/refhashlist" "$src/sim/sample/image/etc/refhashlist" "output"

[ $failed = 0 ] && echo "the list writer replaced nothing it did not make"
exit $failed
