#!/usr/bin/env bash
# Makes the seed inputs of the fuzz targets from what boardsim writes:
# a board's board.conf and badblocks, /proc/cmdline and /proc/mtd, for the
# default board and a few layouts. Usage: fuzz/make-seeds.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=${1:?build directory}
out=${2:?output directory}
boardsim="$build/bin/boardsim"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/proc_mtd" "$out/board_conf"
n=0
for options in "" "--bank 2" "--env-flash nor" "--page-size 4096 --block-size 262144" \
  "--bad-block 40 --bad-block 41"; do
  n=$((n + 1))
  # shellcheck disable=SC2086  # the options are words
  "$boardsim" create "$work/b$n" $options >/dev/null
  { cat "$work/b$n/root/proc/cmdline"; printf '\0'; cat "$work/b$n/root/proc/mtd"; } \
    >"$out/proc_mtd/seed-$n"
  { cat "$work/b$n/board.conf"; printf '\0'; cat "$work/b$n/badblocks"; } \
    >"$out/board_conf/seed-$n"
done
echo "seeds in $out"
