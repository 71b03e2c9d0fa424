#!/usr/bin/env bash
# Makes, on the host, a simulated board after an upgrade and its chip as the
# guest's NAND simulator takes it: a board with bad blocks in ker2, fs2 and
# ai upgraded by the tool on the simulated board, its whole chip exported
# with OOB bytes (gzipped), and what the tool shows of it there (update -v,
# update --show, the records of upctl status) for the guest to compare with
# what it shows of the same chip on the real kernel.
# KT_DATA names the output directory; KT_BOARDSIM, KT_BOARD_UPDATE (a build
# of update with the simulated board) and KT_MKUPFW the programs.
set -euo pipefail
data=${KT_DATA:?}
boardsim=${KT_BOARDSIM:?}
update=${KT_BOARD_UPDATE:?}
mkupfw=${KT_MKUPFW:?}
tmp=$data/.board
rm -rf "$tmp"
mkdir -p "$tmp"
board=$tmp/board

# Chip-wide blocks: the second of ker2 (48), the third of fs2 (400), one in
# ai (784...).
bad=(49 402 900)
create=()
for b in "${bad[@]}"; do create+=(--bad-block "$b"); done
"$boardsim" create "$board" "${create[@]}"
"$boardsim" payload -o "$tmp/kernel.img" --name "kernel 45.9.1.3" --size 300000
"$boardsim" payload -o "$tmp/rootfs.ubi" --name "rootfs 45.9.1.3" --size 200000 --ubi
"$mkupfw" -o "$tmp/upfw.bin" --ai-mask 0x1 --date 2024/5/10 \
  "ker:45.9.1.3:$tmp/kernel.img" "fs:45.9.1.3:$tmp/rootfs.ubi" >/dev/null
"$boardsim" put "$board" "$tmp/upfw.bin"
UPDATE_BOARD=$board "$update" -u >"$tmp/upgrade.log" 2>&1 ||
  { cat "$tmp/upgrade.log" >&2; echo "make-board: the upgrade on the simulated board failed" >&2; exit 1; }

UPDATE_BOARD=$board "$update" -v >"$data/board-v.txt"
UPDATE_BOARD=$board "$update" --show >"$data/board-show.txt"
UPDATE_BOARD=$board "$(dirname "$update")/upctl" status |
  sed -n '/^records/,/^last log/p' | sed '$d' >"$data/board-records.txt"
(IFS=,; echo "${bad[*]}") >"$data/board-bad.txt"
"$boardsim" export "$board" "$tmp/chip.bin" --oob
gzip -1 -c "$tmp/chip.bin" >"$data/board-chip.bin.gz"
rm -rf "$tmp"
