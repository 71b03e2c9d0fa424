#!/usr/bin/env bash
# The tool's main job end to end on a simulated board: builds the release,
# creates a board running bank 1, packs a new release, shows the versions,
# installs the image with `update -u`, boots the board and shows the
# versions again. Usage: scripts/demo.sh [BOARD_DIR]  (default: a temp dir)
# UPDATE_DEMO_BIN=DIR runs the programs of another build instead of
# building the release.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n ${UPDATE_DEMO_BIN:-} ]]; then
  bin=$UPDATE_DEMO_BIN
else
  scripts/setup.sh
  scripts/build.sh release
  bin=$PWD/build/release/bin
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
board=${1:-$work/board}
rm -rf "$board"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "boardsim create $board"
"$bin/boardsim" create "$board"
"$bin/boardsim" boot "$board"

# The new release keeps the running firmware's processor family (field a of
# the fs1 record's version) and is dated today.
fs1=$("$bin/boardsim" env "$board" | sed -n 's/^fs1=.*ver:0x\([0-9a-f]\{8\}\).*/\1/p')
family=$((16#${fs1:0:2}))
version="$family.9.1.3"

step "packing release $version (kernel, root file system)"
"$bin/boardsim" payload -o "$work/kernel.img" --name "Linux kernel $version" --size 2500000
"$bin/boardsim" payload -o "$work/rootfs.img" --name "rootfs $version" --size 12000000
# The tool reads the image where the board's root has it: /dev/shm.
mkdir -p "$board/root/dev/shm"
# The board has no /tmp/ai_type: its AI type is 0, so the mask 0x1 matches
# it and the run leaves the AI partition alone.
"$bin/mkupfw" -o "$board/root/dev/shm/upfw.bin" --ai-mask 0x1 \
  "ker:$version:$work/kernel.img" "fs:$version:$work/rootfs.img"
"$bin/mkupfw" --info "$board/root/dev/shm/upfw.bin"
UPDATE_BOARD=$board "$bin/update" -l /dev/shm/upfw.bin

step "update -v before"
UPDATE_BOARD=$board "$bin/update" -v

step "UPDATE_BOARD=$board update -u /dev/shm/upfw.bin"
status=0
UPDATE_BOARD=$board "$bin/update" -u /dev/shm/upfw.bin || status=$?
echo "exit status: $status"

step "boardsim boot"
"$bin/boardsim" boot "$board"

step "update -v after"
UPDATE_BOARD=$board "$bin/update" -v
exit "$status"
