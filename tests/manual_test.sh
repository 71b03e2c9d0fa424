#!/usr/bin/env bash
# The manual pages that `cmake --install` puts in place: update's beside the
# host tools' pages, and update's page, as man shows it, lists every option
# of `update --help` and every result code of the table.
#   tests/manual_test.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "manual test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
man1=$scratch/prefix/share/man/man1
for page in update mkupfw boardsim upctl; do
  [[ -f $man1/$page.1 ]] || fail "$page.1 is not installed in $man1: $(ls "$man1")"
done
[[ ! -e $scratch/prefix/bin/update ]] || fail "update itself is installed on the host"

# Wide lines and the C locale: no word is broken or hyphenated.
shown=$(LC_ALL=C MANWIDTH=400 man -l "$man1/update.1" 2>"$scratch/man.err") ||
  fail "man -l failed: $(cat "$scratch/man.err")"

board=$scratch/board
"$build/bin/boardsim" create "$board" >/dev/null
help=$(UPDATE_BOARD=$board "$build/bin/update" --help)
mapfile -t options < <(grep -oE -- '--[a-z0-9_]+' <<<"$help" | sort -u)
((${#options[@]} == 25)) || fail "update --help lists ${#options[@]} long options: $help"
for option in "${options[@]}"; do
  grep -qF -- "$option" <<<"$shown" || fail "the page does not show $option"
done
while IFS=: read -r short long; do
  grep -qE -- "^ *-$short --$long( |$)" <<<"$shown" || fail "the page does not show -$short --$long"
done < <(grep -oE -- '^-[A-Za-z] --[a-z0-9_]+' <<<"$help" | sed 's/^-\(.\) --/\1:/')

codes=0
while IFS=$'\t' read -r code name; do
  # A short head shares its line with the text, a long one stands alone.
  grep -qE -- "^ +$code( \(exit [0-9]+\))?( +$name: .*)?$" <<<"$shown" ||
    fail "the page has no entry for $code"
  grep -qE -- "(^| )$name: " <<<"$shown" || fail "the page does not name $name ($code)"
  codes=$((codes + 1))
done < <("$build/bin/result-codes" --list)
echo "manual test: update.1 installed with the host tools' pages; ${#options[@]} options and $codes codes shown"
