#!/usr/bin/env bash
# docs_summary_claims_test: what the pages say about a boot's outcome is
# what a boot shows. A table of boots of the prepared sample device, each
# with what it is made to meet, gives the summary line, the exit status and
# lines of the log that must (or, after "!", must not) be there. Then:
#   - every summary line "done (R,0xB,0xE,0xF)" that a page or the manual
#     page states (joined across line breaks) is one of these boots';
#   - the reason bits of operating.md's table and of the manual page are
#     the code's own, each shown by a boot;
#   - each bit's "stops at once" or "decided at the end" on operating.md
#     and in the manual page is what its boot did (whether the masks were
#     still written);
#   - the exit statuses the pages state are the boots';
#   - the bits whose lines end in " (ignored)" with signature checking off
#     are the ones the pages name.
#   docs/tests/summary_claims_test.sh SOURCE-DIR BUILD-DIR [PAGES-DIR]
# PAGES-DIR (default SOURCE-DIR/docs) lets it read a copy of the pages.
set -uo pipefail
src=$1 B=$2 docs=${3:-$1/docs}
work=$(mktemp -d "$B/docs-claims.XXXXXX")
trap 'rm -rf --one-file-system -- "$work"' EXIT
sandbox=$B/sim/ks-sandbox
failed=0
fail() { echo "$*"; failed=1; }

# The boots: name | arguments | set-up (bash, with DEV the device root and
# sim running ks-sim on it) | summary line (or "-" for none) | exit status |
# lines of the log and the output, separated by ";;", "!" for a line that
# must not be there.
boots=$(cat <<'EOF'
rd | / | : | done (0,0x0,0x147,0x7) | 0 | R&D mode is enabled;;Signature verification is on;;!Going to MALF
production | / | rm -f "$DEV/.ks-sim/soc-info" | done (0,0x0,0x1c7,0x7) | 0 | R&D mode is disabled
no-hardware | / | sim fault omap_sec.open | done (1,0x0,0x1c7,0x7) | 1 | !Going to MALF
vdata | / | echo "0000000000000000000000000000000000000000  /etc/passwd" >>"$DEV/etc/tarvo_vdata" | done (0,0x1,0x1c7,0x7) | 0 | /etc/tarvo_vdata verification failed;;Going to MALF 1;;set reboot [1/5]
policy | / | echo 'Package: intruder' >>"$DEV/.ks-sim/ubi/mtd4/var/lib/tarvo/restok/restok.conf" | done (0,0x2,0x1c7,0x7) | 0 | Security policy file /var/lib/tarvo/restok/restok.conf verification failed;;Going to MALF 2
hashlist | / | echo >>"$DEV/etc/refhashlist" | done (0,0x4,0x1c7,0x7) | 0 | Signature verification failed /etc/refhashlist;;Going to MALF 4
masks | / | sim fault keepstone.enforce.open=13 | done (0,0x8,0x147,0x7) | 0 | setting kernel mode failed;;Going to MALF 8
records-open | / | sim fault keepstone.hashlist.open | done (0,0x10,0x1c7,0x7) | 0 | hash loading failed (-2);;Going to MALF 16
records-refused | / | sim fault keepstone.hashlist.write_fail=3 | done (0,0x10,0x1c7,0x7) | 0 | 1 hash write errors;;hash loading failed (-3);;Going to MALF 16
initconf | / | echo '# changed' >>"$DEV/etc/init.conf" | done (0,0x20,0x147,0x7) | 0 | configuration files are broken;;Hash mismatch /etc/init.conf;;Going to MALF 32
var | / | sim fault ubifs.mount; rm -rf "$DEV/var/lib" | done (0,0x40,0x1c7,0x7) | 0 | failed to mount ubifs /var partition;;Going to MALF 64
nosig-vdata | / | : >"$DEV/etc/tarvo/nosigcheck"; echo "0000000000000000000000000000000000000000  /etc/passwd" >>"$DEV/etc/tarvo_vdata" | done (0,0x1,0x147,0x7) | 0 | /etc/tarvo_vdata verification failed (ignored);;!Going to MALF
nosig-policy | / | : >"$DEV/etc/tarvo/nosigcheck"; echo 'Package: intruder' >>"$DEV/.ks-sim/ubi/mtd4/var/lib/tarvo/restok/restok.conf" | done (0,0x2,0x147,0x7) | 0 | Security policy file /var/lib/tarvo/restok/restok.conf verification failed (ignored);;!Going to MALF
nosig-hashlist | / | : >"$DEV/etc/tarvo/nosigcheck"; sed -i '1s/.*/Tarvo9.9/' "$DEV/etc/refhashlist" | done (0,0x4,0x147,0x7) | 0 | Signature verification failed /etc/refhashlist (ignored);;hashlist file loading failed (-14) (ignored);;!Going to MALF
nosig-masks | / | : >"$DEV/etc/tarvo/nosigcheck"; sim fault keepstone.enforce.open=13 | done (0,0x8,0x147,0x7) | 0 | setting kernel mode failed;;!setting kernel mode failed (ignored);;!Going to MALF
nosig-records | / | : >"$DEV/etc/tarvo/nosigcheck"; sim fault keepstone.hashlist.open | done (0,0x10,0x147,0x7) | 0 | hash loading failed (-2);;!hash loading failed (-2) (ignored);;!Going to MALF
nosig-initconf | / | : >"$DEV/etc/tarvo/nosigcheck"; echo '# changed' >>"$DEV/etc/init.conf" | done (0,0x20,0x147,0x7) | 0 | configuration files are broken;;!configuration files are broken (ignored);;!Going to MALF
nosig-var | / | : >"$DEV/etc/tarvo/nosigcheck"; sim fault ubifs.mount; rm -rf "$DEV/var/lib" | done (0,0x40,0x1c7,0x7) | 0 | failed to mount ubifs /var partition;;!failed to mount ubifs /var partition (ignored);;!Going to MALF
developer | / | "$sandbox" --root "$DEV" --same-boot -- "$B/sim/ks-sim" developer-mode --relaxed 1 >/dev/null | done (0,0x0,0x1e7,0x7) | 0 | - Relaxed exec validation: enabled
help | -h | : | - | 255 | Usage: ;;!keepstone-init start.
initrd | -i / | : | - | 0 | exec /sbin/preinit;;preinit: the boot goes on from here
EOF
)

# The prepared device every boot starts from (an R&D device, log mode 1).
cp -a "$src/sim/sample/image" "$work/image"
echo 1 >"$work/image/etc/tarvo/logging"
"$sandbox" --root "$work/base" --image "$work/image" --mount-var -- \
  "$B/sim/sample/make_sample_device" --list /etc/group --list /etc/passwd \
  --sign /etc/refhashlist --sign /var/lib/tarvo/restok/restok.conf >"$work/factory.txt" 2>&1 ||
  { cat "$work/factory.txt"; exit 1; }
# One boot signs the vdata file locally; the device then stands as it
# does after its first boot.
"$sandbox" --root "$work/base" -- "$B/init/keepstone-init" / >/dev/null 2>&1
grep -qF 'done (0,0x0,0x147,0x7)' "$work/base/etc/tarvo/keepstone-init.log" ||
  { echo "the prepared device does not boot clean:"; tail -n 5 "$work/base/etc/tarvo/keepstone-init.log"; exit 1; }

declare -A summary_of status_of stops_of
trim() { local t=$1; t=${t#"${t%%[![:space:]]*}"}; printf '%s' "${t%"${t##*[![:space:]]}"}"; }
while IFS='|' read -r name args setup want_summary want_status lines; do
  name=$(trim "$name") args=$(trim "$args") setup=$(trim "$setup")
  want_summary=$(trim "$want_summary") want_status=$(trim "$want_status") lines=$(trim "$lines")
  DEV=$work/dev-$name
  rm -rf --one-file-system -- "$DEV"
  cp -a "$work/base" "$DEV"
  : >"$DEV/etc/tarvo/keepstone-init.log"
  # ks-sim on the device (so that an ARM build's runs too).
  sim() { "$sandbox" --root "$DEV" --same-boot -- "$B/sim/ks-sim" "$@" >/dev/null; }
  (set -e; eval "$setup") || { fail "$name: the set-up failed"; continue; }
  # shellcheck disable=SC2086
  "$sandbox" --root "$DEV" -- "$B/init/keepstone-init" $args >"$work/out-$name" 2>&1
  status=$?
  cat -- "$DEV/etc/tarvo/keepstone-init.log" "$work/out-$name" >"$work/all-$name" 2>/dev/null
  last=$(grep -F 'keepstone-init: done (' "$DEV/etc/tarvo/keepstone-init.log" | tail -n 1)
  last=${last#keepstone-init: }
  [ "$want_status" = "$status" ] || fail "$name: exit status $status, not $want_status"
  if [ "$want_summary" = - ]; then
    [ -z "$last" ] || fail "$name: a summary line \"$last\" where none was expected"
  else
    [ "$last" = "$want_summary" ] || fail "$name: summary \"$last\", not \"$want_summary\""
  fi
  summary_of[$name]=$want_summary status_of[$name]=$status
  # Whether the boot went on to the masks after its failure.
  if grep -qF 'setup kernel...' "$work/all-$name"; then stops_of[$name]=end; else stops_of[$name]=once; fi
  IFS=$'\x01' read -r -a wanted <<<"${lines//;;/$'\x01'}"
  for line in "${wanted[@]}"; do
    case $line in
      '!'*) grep -qF -- "${line#!}" "$work/all-$name" && fail "$name: \"${line#!}\" is there" ;;
      *) grep -qF -- "$line" "$work/all-$name" || fail "$name: \"$line\" is not there" ;;
    esac
  done
  [ $failed = 0 ] || { echo "--- $name:"; tail -n 12 "$work/all-$name"; }
done <<<"$boots"

# The pages' text, each page joined into one line (the manual page without
# its requests and escapes).
pages=("$docs"/*.md "$src/README.md")
joined() {
  case $1 in
    *.8) sed -E '/^\.(TH|SH|TP|RS|RE)/d; s/^\.[A-Z]+ //; s/\\f[BIRP]//g; s/\\-/-/g' "$1" ;;
    *) cat -- "$1" ;;
  esac | tr '\n' ' ' | tr -s ' '
}
# The units of a page, one per line: its paragraphs joined across line
# breaks, and its table rows.
units() {
  case $1 in
    *.8) joined "$1"; echo ;;
    *) awk '/^```/ { inside = !inside; next }
            inside { next }
            /^\|/ { if (p != "") print p; p = ""; print; next }
            /^[[:space:]]*$/ { if (p != "") print p; p = ""; next }
            { p = (p == "" ? $0 : p " " $0) }
            END { if (p != "") print p }' "$1" ;;
  esac
}
for page in "${pages[@]}" "$docs/keepstone-init.8"; do
  # A summary line a page states is one a boot shows; one with signature
  # checking on unless the same paragraph or row says it is off.
  while IFS= read -r unit; do
    off=0
    case $unit in *nosigcheck*|*"checking off"*|*"checking is off"*|*"(ignored)"*) off=1 ;; esac
    while IFS= read -r stated; do
      [ -n "$stated" ] || continue
      found=0
      for name in "${!summary_of[@]}"; do
        case $name in nosig-*) [ $off = 1 ] || continue ;; esac
        [ "${summary_of[$name]}" = "$stated" ] && found=1
      done
      [ $found = 1 ] || fail "${page#"$docs"/}: \"$stated\": no boot shows this summary line$([ $off = 1 ] || echo ' with signature checking on')"
    done < <(grep -oE 'done \([0-9]+,0x[0-9a-f]+,0x[0-9a-f]+,0x[0-9a-f]+\)' <<<"$unit" | sort -u)
  done < <(units "$page")
  while IFS= read -r stated; do
    n=${stated#Going to MALF }
    hex=$(printf '0x%x' "$n")
    found=0
    for name in "${!summary_of[@]}"; do
      case ${summary_of[$name]} in *",$hex,"*) found=1 ;; esac
    done
    [ $found = 1 ] || fail "${page#"$src"/}: \"$stated\": no boot shows reason $hex"
  done < <(joined "$page" | grep -oE 'Going to MALF [0-9]+' | sort -u)
done

# The reason bits: the code's table, operating.md's and the manual page's.
code_bits=$(sed -nE 's/^constexpr unsigned MALF_[A-Z_]+ = (0x[0-9a-f]+);$/\1/p' "$src/init/main.cpp" | sort)
page_bits=$(grep -oE '^\| 0x[0-9a-f]+ \|' "$docs/operating.md" | tr -d '| ' | sort)
[ -n "$code_bits" ] && [ "$code_bits" = "$page_bits" ] ||
  fail "operating.md's reason bits ($(echo $page_bits)) are not the code's ($(echo $code_bits))"
man=$(joined "$docs/keepstone-init.8")
for bit in $code_bits; do
  short=$(printf '0x%x' "$bit")
  # The single-bit boot with signature checking on.
  boot=""
  for name in "${!summary_of[@]}"; do
    case $name in nosig-*) continue ;; esac
    case ${summary_of[$name]} in "done (0,$short,"*) boot=$name ;; esac
  done
  [ -n "$boot" ] || { fail "no boot shows reason $bit"; continue; }
  grep -qE "(^|[ ;:])$bit [a-z/]" <<<"$man" || fail "keepstone-init.8: reason $bit is not described"
  row=$(grep -E "^\| $bit \|" "$docs/operating.md")
  said=$(awk -F'|' '{ print $(NF-1) }' <<<"$row")
  case $said in
    *"stops at once"*) page_stops=once ;;
    *"decided at the end"*) page_stops=end ;;
    *) page_stops=unknown ;;
  esac
  [ "$page_stops" = "${stops_of[$boot]}" ] ||
    fail "operating.md: reason $bit $page_stops, but its boot ($boot) decided at ${stops_of[$boot]}"
  # The manual page names the bits of each kind in one sentence.
  if [ "${stops_of[$boot]}" = once ]; then once_bits+=" $bit"; else end_bits+=" $bit"; fi
  # With signature checking off: does the bit's error line end in " (ignored)"?
  if grep -qF '(ignored)' "$work/all-nosig-${boot%%-*}" 2>/dev/null; then ignored_bits+=" $bit"; fi
done
list() {  # 0x01 0x02 0x04 -> "0x01, 0x02 and 0x04"
  local -a w; read -r -a w <<<"$1"
  local n=${#w[@]} out="" i
  for ((i = 0; i < n; i++)); do
    if [ $i = 0 ]; then out=${w[0]}; elif [ $i = $((n - 1)) ]; then out+=" and ${w[i]}"; else out+=", ${w[i]}"; fi
  done
  printf '%s' "$out"
}
grep -qF "With signature checking on, $(list "$once_bits") stop the boot at once" <<<"$man" ||
  fail "keepstone-init.8 does not say \"$(list "$once_bits") stop the boot at once\""
grep -qF "$(list "$end_bits") are decided at the end" <<<"$man" ||
  fail "keepstone-init.8 does not say \"$(list "$end_bits") are decided at the end\""
for page in operating.md keepstone-init.8; do
  grep -qF "error lines of $(list "$ignored_bits") then end in" <<<"$(joined "$docs/$page")" ||
    fail "$page does not say that the lines of $(list "$ignored_bits") (and no others) end in (ignored)"
done

# The exit statuses of operating.md's table and of the manual page.
page_statuses=$(sed -n '/^## Exit status/,/^## /p' "$docs/operating.md" | grep -oE '^\| [0-9]+ \|' | tr -d '| ' | sort -u)
boot_statuses=$(printf '%s\n' "${status_of[@]}" | sort -u)
[ "$page_statuses" = "$boot_statuses" ] ||
  fail "operating.md's exit statuses ($(echo $page_statuses)) are not the boots' ($(echo $boot_statuses))"
for s in $boot_statuses; do
  grep -qE "(^| )$s (when|after)" <<<"$(sed -n '/^\.SH EXIT STATUS/,/^\.SH DIAG/p' "$docs/keepstone-init.8" | tr '\n' ' ')" ||
    fail "keepstone-init.8: EXIT STATUS does not give $s"
done

[ $failed = 0 ] && echo "${#summary_of[@]} boots; every stated summary line, reason bit and exit status is one of theirs"
exit $failed
