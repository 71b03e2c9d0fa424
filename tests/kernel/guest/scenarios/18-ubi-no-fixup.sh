# A UBI root file system made without the free-space fix-up: UBIFS takes
# the free space of the image's erase blocks for erased flash and programs
# it when it writes. The upgrade installs it into fs2; a file written and
# synced there survives unmount, detach, attach and mount.
#
# nandsim reads a page programmed twice as the AND of both writes, and the
# ECC of a page of 0xFF is itself 0xFF, so a surviving file alone cannot
# show whether the writer left the free space erased. The pages of that
# free space which UBIFS programmed are therefore armed on a second chip to
# fail a second program (weakpages=PAGE:1): the same run on it must see no
# failing program, and a writer that programs every page (dd) trips them:
# UBI then finds the blocks failing and marks them bad. (UBI dumps the data
# of each failed write to the kernel log, which overwrites nandsim's own
# messages; the bad blocks are what remains to count.)
image_fs=$KT_DATA/rootfs-no-fixup.ubi
fs2_first_page=$((KT_BLOCK_fs2 * KT_PAGES_PER_BLOCK))

# kt_ubi_mount MTD-NUMBER: attaches the partition and mounts its volume on
# /mnt/ubi; kt_ubi_unmount MTD-NUMBER undoes it.
kt_ubi_mount() {
  ubiattach /dev/ubi_ctrl -m "$1" >>/tmp/kt.out 2>>/tmp/kt.err &&
    mount -t ubifs ubi0:rootfs /mnt/ubi >>/tmp/kt.out 2>>/tmp/kt.err
}
kt_ubi_unmount() {
  umount /mnt/ubi >>/tmp/kt.out 2>>/tmp/kt.err
  ubidetach -m "$1" >>/tmp/kt.out 2>>/tmp/kt.err
}

# kt_write_remount: on fs2, a file written and synced, then unmounted,
# detached, attached and mounted again. Sets written (yes when attached,
# mounted and written), detached (yes when unmounted and detached), and
# again and release: the written file's MD5 and the image's release file
# as read after the second mount.
kt_write_remount() {
  : >/tmp/kt.out
  : >/tmp/kt.err
  printf '%s\n' "ubiattach -m 6, mount, write, sync, umount, ubidetach, ubiattach, mount" >/tmp/kt.cmd
  head -c 300000 /dev/urandom >/tmp/kt.written
  written=no
  detached=no
  again=
  release=
  if kt_ubi_mount 6; then
    cp /tmp/kt.written /mnt/ubi/written 2>>/tmp/kt.err && sync && written=yes
  fi
  kt_ubi_unmount 6 && detached=yes
  if kt_ubi_mount 6; then
    again=$(kt_md5 /mnt/ubi/written 2>>/tmp/kt.err)
    release=$(cat /mnt/ubi/etc/kt-release 2>>/tmp/kt.err)
  fi
  kt_ubi_unmount 6
  dmesg >/tmp/kt.dmesg
}
kt_write_failures() { grep -c 'simulating write failure' /tmp/kt.dmesg; }
kt_fs2_bad_blocks() { cat /sys/class/mtd/mtd6/bad_blocks; }
kt_ubi_errors() { grep -ciE 'ubi.*(error|fail)|ubifs.*(error|fail)' /tmp/kt.dmesg; }

# The upgrade and the file on a plain chip.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
dmesg -c >/dev/null
kt_update -u "$KT_DATA/upfw-no-fixup.bin"
kt_check "update -u exits 0" kt_status_is 0
kt_check "the root file system goes to fs2" kt_out_has "Update fs2 partition:[3]"
kt_check "fs2 holds the image" kt_same \
  "$(kernel_guest crc /dev/mtd6 0 "$(stat -c %s "$image_fs")")" "$(kernel_guest crc "$image_fs")"
kt_write_remount
kt_check "attached, mounted, a file written and synced" kt_same "$written" yes
kt_check "unmounted and detached" kt_same "$detached" yes
kt_check "attached and mounted again: the written file intact" \
  kt_same "$again" "$(kt_md5 /tmp/kt.written)"
kt_check "and the image's own file" \
  kt_same "$release" "kernel-tier root file system, no free-space fix-up"
kt_check "UBI and UBIFS logged no error" kt_same "$(kt_ubi_errors)" 0

# The image's free space that UBIFS programmed (chip-wide page numbers; a
# module option holds at most 1023 characters: the first 100 pages).
kernel_guest written-free "$image_fs" /dev/mtd6 2048 131072 >/tmp/kt.free-written
weak=$(head -n 100 /tmp/kt.free-written |
  awk -v first="$fs2_first_page" '{ printf "%s%d:1", (NR > 1 ? "," : ""), first + $1 }')
kt_check "UBIFS programmed free space of the image" [ -n "$weak" ]
[ -n "$weak" ] || return 0

# The same on a chip where those pages fail a second program.
kt_chip "$KT_CHIP_2048" "weakpages=$weak" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
dmesg -c >/dev/null
kt_update -u "$KT_DATA/upfw-no-fixup.bin"
kt_check "armed chip: update -u exits 0" kt_status_is 0
kt_write_remount
kt_check "armed chip: no page of the free space programmed twice (no failing program, no bad block)" \
  kt_same "$(kt_write_failures)/$(kt_fs2_bad_blocks)" 0/0
kt_check "armed chip: the written file intact" kt_same "$again" "$(kt_md5 /tmp/kt.written)"
kt_check "armed chip: UBI and UBIFS logged no error" kt_same "$(kt_ubi_errors)" 0

# A writer that programs the pages of 0xFF too: UBIFS's writes into the free
# space then program those pages a second time.
kt_chip "$KT_CHIP_2048" "weakpages=$weak" || return 0
dmesg -c >/dev/null
printf '%s\n' "dd if=$image_fs of=/dev/mtd6 bs=128k" >/tmp/kt.cmd
dd if="$image_fs" of=/dev/mtd6 bs=128k 2>/tmp/kt.err
kt_write_remount
kt_check "armed chip written by dd: UBIFS's writes program pages a second time, blocks go bad" \
  [ "$(kt_fs2_bad_blocks)" -gt 0 ]
