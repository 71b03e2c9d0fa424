# A whole upgrade from bank 1 with the real flash_erase: the records and the
# switch to bank 2 land in the environment, and UBI attaches the root file
# system that was written to fs2.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_check "the guest kernel runs bank 1" grep -q "ubi.mtd=fs1" /proc/cmdline

kt_update -u "$KT_DATA/upfw1.bin"
kt_check "update -u exits 0" kt_status_is 0
kt_check "runs from fs1" kt_out_has "  current is fs1 "
kt_check "runs from ker1" kt_out_has "  current is ker1 "
kt_check "the kernel goes to ker2" kt_out_has "Update ker2 partition:[2]"
kt_check "the root file system goes to fs2" kt_out_has "Update fs2 partition:[3]"
kt_check "the real flash_erase erased" kt_out_has "Erasing"
kt_check "the PHY probe finds no /dev/mem" kt_out_has "Faile to open /dev/mem ."
kt_check "success message" kt_err_has "update success!"
kt_check "log holds 0" kt_same "$(head -c 2 /mnt/nand/upfw.log)" "0"

kt_env /dev/mtd1
kt_env /dev/mtd2
size_k=$(stat -c %s "$KT_DATA/kernel1.bin")
size_f=$(stat -c %s "$KT_DATA/rootfs1.ubi")
kt_check "both copies valid" kt_same "$(grep crc /tmp/kt.env.mtd1)/$(grep crc /tmp/kt.env.mtd2)" "crc ok/crc ok"
kt_check "both copies the same variables" kt_same "$(grep var /tmp/kt.env.mtd1)" "$(grep var /tmp/kt.env.mtd2)"
kt_check "bootargs names fs2" kt_same "$(kt_env_value /dev/mtd1 bootargs)" \
  "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
kt_check "bootcmd names ker2" kt_same "$(kt_env_value /dev/mtd1 bootcmd)" \
  "nand read 0x42000000 ker2 0x400000; bootm 0x42000000"
kt_check "ker2 record" kt_same "$(kt_env_value /dev/mtd1 ker2)" \
  "$(printf 'name:ker2\tver:0x2d070050\tsize:%u\tdate:0x07e60601 ' "$size_k")"
kt_check "fs2 record" kt_same "$(kt_env_value /dev/mtd1 fs2)" \
  "$(printf 'name:fs2\tver:0x2d070050\tsize:%u\tdate:0x07e60601 ' "$size_f")"
kt_check "bank 1 records kept" kt_same "$(kt_env_value /dev/mtd1 fs1 | cut -c1-23)" \
  "$(printf 'name:fs1\tver:0x2d07004f')"
kt_check "ker2 holds the kernel payload" kt_same \
  "$(kernel_guest crc /dev/mtd4 0 "$size_k")" "$(kernel_guest crc "$KT_DATA/kernel1.bin")"
kt_check "UBI attaches fs2 and shows the image's file" \
  kt_ubi_shows 6 etc/kt-release "generation 1"
