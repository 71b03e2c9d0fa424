#!/usr/bin/env bash
# Makes the seed inputs of the fuzz targets from what boardsim and mkupfw
# write: a board's board.conf and badblocks, /proc/cmdline and /proc/mtd,
# for the default board and a few layouts; images, journals, environment
# copies, command lines, gate runs and UBI roots.
# Usage: fuzz/make-seeds.sh BUILD_DIR OUT_DIR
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
"$mkupfw" -o "$out/image/seed-2" --ai-mask 0x1 --force "cmd:1.0.0.1:$work/cmd.sh" \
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
# The same journal after a second run, a journal of the first schema (no
# time, no run id), and lines nested to the readers' depth limit, past it
# and far past it, beside brackets inside a string. (The second run is
# refused: the bank it would write is the one the first made next.)
UPDATE_BOARD=$board "$build/bin/update" -u /dev/shm/upfw.bin >/dev/null 2>&1 || true
cp "$board/root/mnt/nand/upfw-journal.jsonl" "$out/journal/seed-3"
printf '%s\n' \
  '{"step":"start","schema":1,"image":"/dev/shm/upfw.bin","entries":[{"slot":2,"version":755564803,"date":132841730}]}' \
  '{"step":"result","code":0,"message":"update success!\n"}' >"$out/journal/seed-4"
brackets() { head -c "$2" /dev/zero | tr '\0' "$1"; }
deep() { printf '{"step":"gate","x":%s%s}\n' "$(brackets '[' "$1")" "$(brackets ']' "$1")"; }
{
  printf '{"step":"start","schema":2,"run":"00000000000000ff","time":"2024-01-01T00:00:00Z"}\n'
  deep 63
  deep 64
  deep 5000
  printf '{"step":"gate","message":"%s"}\n' "$(brackets '[' 100)"
} >"$out/journal/seed-5"
# Mount tables: none of the AI mounts; both, then one, then none; a
# lookalike that is not one of them.
mkdir -p "$out/mounts"
printf '/\n/proc\n/mnt/nand\n' >"$out/mounts/seed-1"
printf '/\n/mnt/nand4\n/mnt/nand5\n\0/\n/mnt/nand5\n\0/\n' >"$out/mounts/seed-2"
printf '/\n/mnt/nand4\n' >"$out/mounts/seed-3"
printf '/\n/tmp/nand4cache\n/media/nand5\n' >"$out/mounts/seed-4"
# Environment copies (see fuzz/env_fuzz.cpp for the layout): both valid
# with a variable to set; a variable stored twice; one valid copy; none; on
# NOR; a copy that fills its erase unit; the other copy's page program
# failing; the copy in use's erase failing; a bad block.
mkdir -p "$out/env"
printf '\x05\x04\x03\x00bootcmd=nand read ker1\x00bootdelay=1\x00\x00\xfebootcmd=nand read ker2\x00\x00\xfeipaddr\xfe10.0.0.2' \
  >"$out/env/seed-1"
printf '\x05\x04\x01\x00bootcmd=a\x00bootcmd=b\x00\x00\xfe\xfebootcmd\xfec' >"$out/env/seed-2"
printf '\xff\x00\x03\x00x=1\x00\x00\xfey=2\x00\x00\xfez\xfe3' >"$out/env/seed-3"
printf '\x01\x01\x00\x00\xfe\xfesn\xfeABC' >"$out/env/seed-4"
printf '\x01\x00\x07\x00x=1\x00\x00\xfex=0\x00\x00\xfex\xfe2' >"$out/env/seed-5"
printf '\x00\xff\x0b\x00x=1\x00\x00\xfex=2\x00\x00\xfex\xfe3' >"$out/env/seed-6"
printf '\x05\x04\x03\x23x=1\x00\x00\xfex=1\x00\x00\xfex\xfe2' >"$out/env/seed-7"
printf '\x05\x04\x03\x30x=1\x00\x00\xfex=1\x00\x00\xfex\xfe2' >"$out/env/seed-8"
printf '\x05\x04\x03\x61x=1\x00\x00\xfex=1\x00\x00\xfex\xfe2' >"$out/env/seed-9"
# Record texts: whole, cut short, overlong fields.
mkdir -p "$out/records"
printf 'name:ker1\tver:0x2d070050\tsize:4194304\tdate:0x07e60601 ' >"$out/records/seed-1"
printf 'name:fs2\tver:0x2d07004f' >"$out/records/seed-2"
printf 'name:0123456789012345678901234567890123456789\tver:0x123456789\tsize:18446744073709551615\tdate:0x' \
  >"$out/records/seed-3"
# Whole runs: BOARD and FAULT bytes (see fuzz/update_run_fuzz.cpp), then a
# small image: a clean run from each bank, a failing page program in the
# root, a bad block in the kernel, the environment's page program and erase
# failing, the erase tool failing, an AI mask that erases the AI partition
# of a camera of AI type 1, the payloads' CRCs set by the harness.
mkdir -p "$out/update_run"
"$boardsim" payload -o "$work/k-small.img" --name kernel --size 6000
"$boardsim" payload -o "$work/r-small.img" --name rootfs --size 20000
for mask in 0x1 0; do
  "$mkupfw" -o "$work/small-$mask.bin" --ai-mask "$mask" "ker:45.9.1.3:$work/k-small.img" \
    "fs:45.9.1.3:$work/r-small.img" >/dev/null
done
n=0
for prefix in '\x00\x00' '\x01\x00' '\x00\x23' '\x01\x32' '\x00\x63' '\x01\x71' '\x00\xa0'; do
  n=$((n + 1))
  { printf "$prefix"; cat "$work/small-0x1.bin"; } >"$out/update_run/seed-$n"
done
{ printf '\x04\x00'; cat "$work/small-0.bin"; } >"$out/update_run/seed-$((n + 1))"
# The harness sets the payloads' CRCs: a changed payload reaches the writer.
{ printf '\x11\x00'; cat "$work/small-0x1.bin"; } >"$out/update_run/seed-$((n + 2))"

# Command lines (see fuzz/cli_fuzz.cpp): BOARD, the image's length and
# bytes, then the arguments, each ended by a NUL.
cli_seed() {
  local file=$1 board=$2 image=$3
  shift 3
  local size=0
  [[ -n $image ]] && size=$(stat -c %s "$image")
  {
    printf "\\x$(printf %02x "$board")\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size >> 8)))"
    [[ -n $image ]] && cat "$image"
    for arg in "$@"; do printf '%s\0' "$arg"; done
  } >"$file"
}
mkdir -p "$out/cli"
"$mkupfw" -o "$work/cmd.bin" --ai-mask 0x1 --date 2024/5/10 "cmd:1.0.0.1:$work/cmd.sh" \
  "fs:45.9.1.3:$work/cmd.sh" >/dev/null
"$mkupfw" -o "$work/update.bin" --ai-mask 0x1 --date 2024/5/10 "ker:45.9.1.3:$work/k-small.img" \
  "fs:45.9.1.3:$work/r-small.img" >/dev/null
cli_seed "$out/cli/seed-1" 0 "" --help
cli_seed "$out/cli/seed-2" 0 "" -v --show
cli_seed "$out/cli/seed-3" 1 "" -S 1
cli_seed "$out/cli/seed-4" 0 "" -D 0x10 -N SN0001 --pri_file boot.bin --eth0_ip 10.0.0.2
cli_seed "$out/cli/seed-5" 0 "" -S 3 -D 5
cli_seed "$out/cli/seed-6" 0 "" --bootcmd "nand read 0x82000000 ker2 0x400000" -x
cli_seed "$out/cli/seed-7" 0 "$work/cmd.bin" -l -a
cli_seed "$out/cli/seed-8" 2 "$work/update.bin" -u
cli_seed "$out/cli/seed-9" 5 "$work/update.bin" -u -l /dev/shm/updateFM.bin
cli_seed "$out/cli/seed-10" 9 "$work/update.bin" -u

# Gate runs (see fuzz/gate_fuzz.cpp): BOARD LIBS PHY, then the entries, the
# EEPROM's code, the sensor and an image header, separated by 0xFE.
gate_seed() {
  local file=$1 prefix=$2 entries=$3 eeprom=$4 sensor=$5 image=$6
  { printf "$prefix"; printf "$entries"; printf '\xfe'; printf '%s' "$eeprom"; printf '\xfe'
    printf '%s' "$sensor"; printf '\xfe'; cat "$image"; } >"$file"
}
mkdir -p "$out/gate"
# Headers alone: the gate reads nothing else (a date needs a payload).
for header in new:0x1:2024/5/10:45.9.1.3 old:0x1:2020/1/1:45.7.0.78 \
  family:0x1:2024/5/10:46.9.1.3 ai:0x10:2024/5/10:45.8.0.1; do
  IFS=: read -r name mask date version <<<"$header"
  "$mkupfw" -o "$work/gate.bin" --ai-mask "$mask" --date "$date" "fs:$version:$work/cmd.sh" \
    >/dev/null
  head -c 2048 "$work/gate.bin" >"$work/gate-$name.bin"
done
code=QDK47R6352TB807G0250P03311002298
gate_seed "$out/gate/seed-1" '\x00\x00\x1c\x00' '' "$code" '' "$work/gate-new.bin"
gate_seed "$out/gate/seed-2" '\x00\x00\x1c\x00' '' "$code" '' "$work/gate-old.bin"
gate_seed "$out/gate/seed-3" '\x02\x00\x1c\x00' '' "$code" '' "$work/gate-old.bin"
gate_seed "$out/gate/seed-4" '\x00\x00\x1c\x00' '' "$code" '' "$work/gate-family.bin"
gate_seed "$out/gate/seed-5" '\x00\x00\x1c\x00' 'chipinfo=QDK47R6352TB807G0254P00311002298' "" '' \
  "$work/gate-ai.bin"
gate_seed "$out/gate/seed-6" '\x08\x10\x7c\x93' '' "" 'imx334' "$work/gate-new.bin"
gate_seed "$out/gate/seed-7" '\x41\x00\x1c\x00' 'fs2=name:fs2\tver:0x2d090103\tsize:4096\tdate:0x07e8050a ' \
  "$code" '' "$work/gate-new.bin"
gate_seed "$out/gate/seed-8" '\x90\x00\x1c\x00' 'uboot=name:uboot\tver:0x2d070550\tsize:4096\tdate:0x07e7050a ' \
  "$code" 'sc200ai' "$work/gate-new.bin"

# UBI roots for the boot model's checks (see fuzz/ubi_fuzz.cpp): SIZE 6
# (16 KiB erase blocks), bootargs, then the first blocks of a UBI image.
mkdir -p "$out/ubi"
"$boardsim" payload -o "$work/root.ubi" --name rel --size 1000 --ubi --page-size 512 \
  --block-size 16384 >/dev/null 2>&1
{ printf '\x06root=ubi0:rootfs rw\0'; head -c 32768 "$work/root.ubi"; } >"$out/ubi/seed-1"
{ printf '\x06ubi.mtd=fs1 root=ubi0:data\0'; head -c 16384 "$work/root.ubi"; } >"$out/ubi/seed-2"
{ printf '\x01root=ubi0:rootfs\0'; head -c 1024 "$work/root.ubi"; } >"$out/ubi/seed-3"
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
