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
# Images: a command and a kernel, two command entries, a header alone
# (--force: the "kernel" is a pattern, the header has no payload); and the
# install journal of a whole upgrade on a board that keeps one.
mkupfw="$build/bin/mkupfw"
mkdir -p "$out/image" "$out/journal"
printf '#!/bin/sh\necho seed\n' >"$work/cmd.sh"
head -c 5000 /dev/zero | tr '\0' 'k' >"$work/kernel.bin"
"$mkupfw" -o "$out/image/seed-1" --ai-mask 0x1 --force "cmd:1.0.0.1:$work/cmd.sh" \
  "ker:45.9.1.3:$work/kernel.bin" >/dev/null
"$mkupfw" -o "$out/image/seed-2" --ai-mask 0x1 "cmd:1.0.0.1:$work/cmd.sh" \
  "tool:1.0.0.2:$work/cmd.sh" >/dev/null
"$mkupfw" -o "$out/image/seed-3" --ai-mask 0 --force "fs:45.9.1.3" >/dev/null
board=$work/journal-board
"$boardsim" create "$board" >/dev/null
"$boardsim" payload -o "$work/k.img" --name kernel --size 300000
"$boardsim" payload -o "$work/r.img" --name rootfs --size 600000
mkdir -p "$board/root/dev/shm"
"$mkupfw" -o "$board/root/dev/shm/upfw.bin" --ai-mask 0x1 "ker:45.9.1.3:$work/k.img" \
  "fs:45.9.1.3:$work/r.img" >/dev/null
UPDATE_BOARD=$board "$build/bin/upctl" journal --enable >/dev/null
UPDATE_BOARD=$board "$build/bin/update" -u /dev/shm/upfw.bin >/dev/null 2>&1
cp "$board/root/mnt/nand/upfw-journal.jsonl" "$out/journal/seed-1"
head -c 700 "$out/journal/seed-1" >"$out/journal/seed-2"
# Mount tables: none of the AI mounts; both, then one, then none; a
# lookalike that is not one of them.
mkdir -p "$out/mounts"
printf '/\n/proc\n/mnt/nand\n' >"$out/mounts/seed-1"
printf '/\n/mnt/nand4\n/mnt/nand5\n\0/\n/mnt/nand5\n\0/\n' >"$out/mounts/seed-2"
printf '/\n/mnt/nand4\n' >"$out/mounts/seed-3"
printf '/\n/tmp/nand4cache\n/media/nand5\n' >"$out/mounts/seed-4"
# Environment copies (see fuzz/env_fuzz.cpp for the layout): both valid
# with a variable to set; a variable stored twice; one valid copy; none.
mkdir -p "$out/env"
printf '\x05\x04\x03bootcmd=nand read ker1\x00bootdelay=1\x00\x00\xfebootcmd=nand read ker2\x00\x00\xfeipaddr\xfe10.0.0.2' \
  >"$out/env/seed-1"
printf '\x05\x04\x01bootcmd=a\x00bootcmd=b\x00\x00\xfe\xfebootcmd\xfec' >"$out/env/seed-2"
printf '\xff\x00\x03x=1\x00\x00\xfey=2\x00\x00\xfez\xfe3' >"$out/env/seed-3"
printf '\x01\x01\x00\xfe\xfesn\xfeABC' >"$out/env/seed-4"
# Record texts: whole, cut short, overlong fields.
mkdir -p "$out/records"
printf 'name:ker1\tver:0x2d070050\tsize:4194304\tdate:0x07e60601 ' >"$out/records/seed-1"
printf 'name:fs2\tver:0x2d07004f' >"$out/records/seed-2"
printf 'name:0123456789012345678901234567890123456789\tver:0x123456789\tsize:18446744073709551615\tdate:0x' \
  >"$out/records/seed-3"
# Whole runs: BOARD and FAULT bytes (see fuzz/update_run_fuzz.cpp), then a
# small image: a clean run from each bank, a failing page program in the
# root, a bad block in the kernel, an AI mask that erases the AI partition.
mkdir -p "$out/update_run"
"$boardsim" payload -o "$work/k-small.img" --name kernel --size 20000
"$boardsim" payload -o "$work/r-small.img" --name rootfs --size 50000
for mask in 0x1 0; do
  "$mkupfw" -o "$work/small-$mask.bin" --ai-mask "$mask" "ker:45.9.1.3:$work/k-small.img" \
    "fs:45.9.1.3:$work/r-small.img" >/dev/null
done
n=0
for prefix in '\x00\x00' '\x01\x00' '\x00\x23' '\x01\x32'; do
  n=$((n + 1))
  { printf "$prefix"; cat "$work/small-0x1.bin"; } >"$out/update_run/seed-$n"
done
{ printf '\x00\x00'; cat "$work/small-0.bin"; } >"$out/update_run/seed-5"
# Chip images of the small chip of fuzz/chip_image_fuzz.cpp (5 blocks of
# 2 pages of 256 bytes, 8 OOB bytes a page; the first byte chooses OOB and
# padding): an erased chip, pages of data with a bad block marked, the same
# without OOB, a short image padded, and a mark on the NOR block (refused).
mkdir -p "$out/chip_image"
fill() { head -c "$1" /dev/zero | tr '\0' "$2"; }  # N bytes of one character
chip() { # MARKED-BLOCK (or -1) OOB(0|1): 10 pages, every other one of data
  local p
  for p in 0 1 2 3 4 5 6 7 8 9; do
    if ((p % 2 == 0)); then fill 256 "$(printf "\\$(printf %o $((65 + p)))")"; else fill 256 '\377'; fi
    ((${2} == 1)) || continue
    if ((p == 2 * ${1})); then printf '\0'; fill 7 '\377'; else fill 8 '\377'; fi
  done
}
printf '\x03' >"$out/chip_image/seed-1"
{ printf '\x01'; chip 1 1; } >"$out/chip_image/seed-2"
{ printf '\x00'; chip -1 0; } >"$out/chip_image/seed-3"
{ printf '\x02'; fill 300 z; } >"$out/chip_image/seed-4"
{ printf '\x01'; chip 2 1; } >"$out/chip_image/seed-5"
echo "seeds in $out"
