# The next boot: the kernel command line is the bootargs the tool stored;
# the chip (with the bad blocks of ker2 and fs2) is restored from the disk;
# -v shows bank 2 current, and a second upgrade goes back to bank 1.
kt_chip "$KT_CHIP_2048" "badblocks=$KT_SAVED_BADBLOCKS" || return 0
kt_check "the kernel command line is the stored bootargs" grep -q "ubi.mtd=fs2 root=ubi0:rootfs" /proc/cmdline
kt_check "chip restored around its bad blocks" kt_restore_chip "$KT_SAVED_BADBLOCKS"
kt_check "UBI attaches the restored fs2" kt_ubi_shows 6 etc/kt-release "generation 1"

kt_update -v
kt_check "-v exits 0" kt_status_is 0
kt_check "-v version line" kt_out_has "Quendal update version: 0.1.0.1"
kt_check "fs2 current" kt_out_has "fs2:(current)"
kt_check "ker2 current" kt_out_has "ker2:(current)"
kt_check "fs1 not current" kt_out_lacks "fs1:(current)"

touch /tmp/updbg
kt_update -u "$KT_DATA/upfw2.bin"
kt_check "second update -u exits 0" kt_status_is 0
kt_check "runs from fs2" kt_out_has "  current is fs2 "
kt_check "the kernel goes to ker1" kt_out_has "Update ker1 partition:[2]"
kt_env /dev/mtd1
kt_check "bootargs names fs1 again" kt_same "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs1"
kt_check "bootcmd names ker1 again" kt_same "$(kt_env_value /dev/mtd1 bootcmd | grep -o 'ker[0-9]')" "ker1"
kt_check "fs1 record of the second image" kt_same "$(kt_env_value /dev/mtd1 fs1 | cut -c1-23)" \
  "$(printf 'name:fs1\tver:0x2d070051')"
kt_check "fs2 record of the first image kept" kt_same "$(kt_env_value /dev/mtd1 fs2 | cut -c1-23)" \
  "$(printf 'name:fs2\tver:0x2d070050')"
kt_check "UBI attaches fs1 with the second image's file" kt_ubi_shows 5 etc/kt-release "generation 2"
