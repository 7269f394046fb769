#!/usr/bin/env bash
# docs_readme_test: the commands README.md gives cannot run inside the tests
# (they install packages and build every preset, the tests among them), so
# what each names is checked instead:
#   - every `make ...` command of the README (its command block and its
#     text) is a row of the table below, and every row is in the README;
#   - each is a target of the Makefile, with the recipe the row expects
#     (make -n);
#   - the scripts the recipes run exist and parse, and the presets they
#     build are presets of CMakePresets.json;
#   - make demo's own recipe (without the installation and the build it
#     depends on) runs on this build tree and prints what the README's
#     output block shows, with the tree's path shortened to build/default
#     as there, and the kept logs it names; make demo V=1 prints the same
#     blocks and the trace of each boot;
#   - what `make demo` and `make test` install (scripts/install-deps.sh)
#     holds the packages the README names for each.
#   docs/tests/readme_test.sh SOURCE-DIR BUILD-DIR [README]
# (README: the path of a copy to read instead of SOURCE-DIR/README.md)
set -uo pipefail
src=$(realpath "$1")
B=$(realpath "$2")
readme=${3:-$src/README.md}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d "$B/docs-readme.XXXXXX")
trap 'rm -rf --one-file-system -- "$work"' EXIT
failed=0
fail() { echo "$*"; failed=1; }

# The commands: the command as the README gives it | what make -n must
# print for it (a fixed text, one line of the recipe).
commands=$(cat <<'EOF'
make demo | KS_DEMO_VERBOSE=0 bash scripts/demo.sh build/default
make demo V=1 | KS_DEMO_VERBOSE=1 bash scripts/demo.sh build/default
make demo JOBS=N | cmake --build --preset default -j N
make test | bash scripts/run-tests.sh default asan armhf
make fuzz | cmake --build --preset fuzz -j
make bench | bash bench/run-benches.sh build/default
EOF
)

# The README's make commands: the lines of its indented command block (up to
# a comment), and the ones its text quotes in backticks.
given=$( {
  sed -n 's/^    \(make[^#]*\)#.*$/\1/p; s/^    \(make[^#]*\)$/\1/p' "$readme"
  grep -o '`make [^`]*`' "$readme" | tr -d '`'
} | sed 's/[[:space:]]*$//' | sort -u)
table=$(cut -d'|' -f1 <<<"$commands" | sed 's/[[:space:]]*$//' | sort -u)
while IFS= read -r c; do
  grep -qxF -- "$c" <<<"$table" || fail "README: \"$c\" is not a command this test checks"
done <<<"$given"
while IFS= read -r c; do
  grep -qxF -- "$c" <<<"$given" || fail "README: \"$c\" is checked here but not given there"
done <<<"$table"

# Each command's recipe, as make -n shows it (the installation and the
# build of the demo left out as already made: -o).
while IFS='|' read -r command expected; do
  command=$(sed 's/[[:space:]]*$//' <<<"$command")
  expected=$(sed 's/^[[:space:]]*//' <<<"$expected")
  read -r -a words <<<"${command/JOBS=N/JOBS=7}"
  recipe=$(make -s -n -C "$src" "${words[@]:1}" 2>&1) || {
    fail "make -n ${words[*]:1}: $recipe"
    continue
  }
  want=${expected/-j N/-j 7}
  grep -qF -- "$want" <<<"$recipe" ||
    fail "\"$command\": its recipe has no \"$want\": $(tr '\n' ';' <<<"$recipe")"
done <<<"$commands"

# The scripts the recipes run, and the presets.
for script in scripts/demo.sh sim/demo.sh scripts/run-tests.sh scripts/install-deps.sh \
              bench/run-benches.sh; do
  [ -f "$src/$script" ] || { fail "$script is missing"; continue; }
  bash -n "$src/$script" || fail "$script does not parse"
done
presets=$(cd "$src" && cmake --list-presets 2>&1 | sed -n 's/^ *"\([a-z0-9]*\)".*/\1/p')
for p in default asan armhf fuzz; do
  grep -qx "$p" <<<"$presets" || fail "the preset $p that make names is not one of CMakePresets.json: $presets"
done

# What each installs: the README's words, the package that stands for them
# and which installation must (or, after "!", must not) take it.
install_claims=$(cat <<'EOF'
native toolchain | build-essential | demo all
clang | clang | !demo all
the armhf cross toolchain and libraries | crossbuild-essential-armhf | !demo all
qemu-arm | qemu-user | !demo all
strace | strace | !demo all
EOF
)
readme_text=$(tr '\n' ' ' <"$readme" | tr -s ' ')
while IFS='|' read -r words package sets; do
  words=$(sed 's/^ *//; s/ *$//' <<<"$words")
  package=$(sed 's/^ *//; s/ *$//' <<<"$package")
  grep -qF -- "$words" <<<"$readme_text" || fail "README no longer names \"$words\""
  for set in $sets; do
    list=$(bash -c 'source <(sed -n "/^native=/,/^wanted=/p" "$1" | sed "\$d")
                    wanted=("${native[@]}")
                    [ "$2" = all ] && wanted+=("${fuzz[@]}" "${cross[@]}" "${qemu[@]}" "${sweep[@]}")
                    printf "%s\n" "${wanted[@]}"' _ "$src/scripts/install-deps.sh" "${set#!}")
    case $set in
      '!'*) ! grep -qx -- "$package" <<<"$list" ||
              fail "install-deps.sh ${set#!} installs $package (\"$words\"), which the README keeps for make test" ;;
      *) grep -qx -- "$package" <<<"$list" ||
           fail "install-deps.sh $set does not install $package (\"$words\")" ;;
    esac
  done
done <<<"$install_claims"

# make demo on this tree: the recipe make gives, with this build directory
# for build/default, run from the source directory as make runs it.
demo() {  # V, output file
  local recipe
  recipe=$(make -s -n -C "$src" -o deps-demo -o build-default demo V="$1") || return 1
  (cd "$src" && eval "${recipe//build\/default/$B}") >"$2" 2>&1
}
short() { sed "s|$B/|build/default/|g; s|$B\\b|build/default|g" "$1"; }
if ! demo 0 "$work/demo.txt"; then
  fail "make demo's recipe failed on $B:"
  cat -- "$work/demo.txt"
fi
# The README's output block: the fenced block after its mark.
awk '/^<!-- output of make demo -->$/ { armed = 1; next }
     armed && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$readme" >"$work/expected.txt"
[ -s "$work/expected.txt" ] || fail "README: no output block of make demo"
short "$work/demo.txt" >"$work/actual.txt"
if ! python3 "$here/lines_match.py" "$work/expected.txt" "$work/actual.txt"; then
  fail "make demo does not print what the README shows (\"...\" any lines):"
  diff "$work/expected.txt" "$work/actual.txt"
fi
# One short block per boot, three boots, each with its kept logs.
for n in 1 2 3; do
  grep -q "^== Boot $n: " "$work/demo.txt" || fail "make demo shows no boot $n"
  for f in trace.log kernel.txt stderr-and-console.txt; do
    [ -f "$B/demo-device-logs/boot-$n/$f" ] ||
      fail "make demo kept no build/default/demo-device-logs/boot-$n/$f"
  done
done
[ "$(grep -c '^== Boot ' "$work/demo.txt")" = 3 ] || fail "make demo shows other than three boots"
grep -q "^   screen:      the malfunction screen: " "$work/demo.txt" ||
  fail "make demo shows no malfunction screen"
grep -q '^   modes:       R&D mode is enabled' "$work/demo.txt" || fail "the sample is no R&D device"

# V=1: every line of the short blocks, in order, and the trace of each boot.
if ! demo 1 "$work/demo-v.txt"; then
  fail "make demo V=1's recipe failed on $B:"
  cat -- "$work/demo-v.txt"
fi
# (The preparation is told in other words there.)
{ echo ...; sed -n '/^== Boot 1: /,$p' "$work/demo.txt" | sed 's/$/\n.../'; } >"$work/expected-v.txt"
if ! python3 "$here/lines_match.py" "$work/expected-v.txt" "$work/demo-v.txt"; then
  fail "make demo V=1 does not show every line make demo shows, in order"
fi
[ "$(grep -c '^== Trace (/etc/tarvo/keepstone-init.log)$' "$work/demo-v.txt")" -ge 2 ] ||
  fail "make demo V=1 shows no boot's trace"
grep -q '^write ' "$work/demo-v.txt" || fail "make demo V=1 shows no kernel write"

[ $failed = 0 ] || exit 1
echo "the README's commands checked"
