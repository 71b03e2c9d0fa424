# One large upgrade: a root file system of more than 32 MiB into fs2 and an
# AI payload of 24 MiB into ai, each written whole and read back by the
# tool. The bytes on flash are the image's own, and the root file system
# mounts with its largest file intact.
kt_chip "$KT_CHIP_2048" || return 0
if [ ! -f /kt/large/layout.sh ]; then
  kt_result "$scn" FAIL "the large upgrade image is in the initramfs"
  return 0
fi
. /kt/large/layout.sh
image=/kt/large/upfw-large.bin
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg

kt_update -u "$image"
kt_check "update -u exits 0" kt_status_is 0
kt_check "the root file system goes to fs2" kt_out_has "Update fs2 partition:[3]"
kt_check "the AI payload goes to ai" kt_out_has "Update ai partition:[6]"
kt_check "success message" kt_err_has "update success!"
kt_env /dev/mtd1
kt_check "fs2 record with the whole size" kt_same "$(kt_env_value /dev/mtd1 fs2)" \
  "$(printf 'name:fs2\tver:0x2d070052\tsize:%u\tdate:0x07e60603 ' "$KT_LARGE_FS_SIZE")"
kt_check "ai record with the whole size" kt_same "$(kt_env_value /dev/mtd1 ai)" \
  "$(printf 'name:ai\tver:0x2d070052\tsize:%u\tdate:0x07e60603 ' "$KT_LARGE_AI_SIZE")"
kt_check "fs2 holds the image's root file system" kt_same \
  "$(kernel_guest crc /dev/mtd6 0 "$KT_LARGE_FS_SIZE")" \
  "$(kernel_guest crc "$image" "$KT_LARGE_FS_OFFSET" "$KT_LARGE_FS_SIZE")"
kt_check "ai holds the image's AI payload" kt_same \
  "$(kernel_guest crc /dev/mtd10 0 "$KT_LARGE_AI_SIZE")" \
  "$(kernel_guest crc "$image" "$KT_LARGE_AI_OFFSET" "$KT_LARGE_AI_SIZE")"

blob=
if ubiattach /dev/ubi_ctrl -m 6 >/tmp/kt.out 2>/tmp/kt.err &&
  mount -t ubifs ubi0:rootfs /mnt/ubi >>/tmp/kt.out 2>>/tmp/kt.err; then
  blob=$(md5sum </mnt/ubi/bin/blob | cut -d' ' -f1)
  umount /mnt/ubi
fi
ubidetach -m 6 >/dev/null 2>&1
kt_check "UBI attaches fs2 and its 32 MiB file reads back" kt_same "$blob" "$KT_LARGE_BLOB_MD5"
