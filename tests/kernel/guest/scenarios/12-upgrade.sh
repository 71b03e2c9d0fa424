# A whole upgrade from bank 1 with the real flash_erase: the records and the
# switch to bank 2 land in the environment, and UBI attaches the root file
# system that was written to fs2.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_check "the guest kernel runs bank 1" grep -q "ubi.mtd=fs1" /proc/cmdline

# The pre-flight check on the real MTD stack: it predicts success and
# writes nothing (both environment copies are the same bytes afterwards);
# the image's AI mask of 0 erases the AI partition, which needs a person
# (status 3).
env_before="$(kernel_guest crc /dev/mtd1 0 0x40000) $(kernel_guest crc /dev/mtd2 0 0x40000)"
kt_upctl check --json "$KT_DATA/upfw1.bin"
kt_check "upctl check predicts success that needs a person" kt_ctl_status_is 3
kt_check "upctl check's verdict is ok" kt_ctl_has '"ok": true'
kt_check "upctl check names the AI erasure" kt_ctl_has '"what": "ai"'
kt_check "upctl check plans ker2" kt_ctl_has '"partition": "ker2"'
kt_check "upctl check wrote no environment copy" kt_same \
  "$(kernel_guest crc /dev/mtd1 0 0x40000) $(kernel_guest crc /dev/mtd2 0 0x40000)" "$env_before"
kt_upctl status --json
kt_check "upctl status before: running bank 1" kt_ctl_has '"running_bank": 1,'
kt_check "upctl status before: next bank 1" kt_ctl_has '"next_bank": 1,'

kt_update -u "$KT_DATA/upfw1.bin"
kt_check "update -u exits 0" kt_status_is 0
kt_upctl status --json
kt_check "upctl status after: next bank 2" kt_ctl_has '"next_bank": 2,'
kt_check "upctl status after: the log's code 0" kt_ctl_matches '"code": 0,?$'
kt_check "upctl status after: the lock is free" kt_ctl_has '"lock_held": false'
kt_check "runs from fs1" kt_out_has "  current is fs1 "
kt_check "runs from ker1" kt_out_has "  current is ker1 "
kt_check "the kernel goes to ker2" kt_out_has "Update ker2 partition:[2]"
kt_check "the root file system goes to fs2" kt_out_has "Update fs2 partition:[3]"
kt_check "the real flash_erase erased" kt_out_has "Erasing"
kt_check "the PHY probe finds no /dev/mem" kt_out_has "Faile to open /dev/mem ."
kt_check "success message" kt_err_has "update success!"
kt_check "log holds 0" kt_same "$(head -c 2 /mnt/nand/upfw.log)" "0"

size_k=$(stat -c %s "$KT_DATA/kernel1.bin")
size_f=$(stat -c %s "$KT_DATA/rootfs1.ubi")
kt_check_bank2_set "$size_k" "$size_f"
kt_check "bank 1 records kept" kt_same "$(kt_env_value /dev/mtd1 fs1 | cut -c1-23)" \
  "$(printf 'name:fs1\tver:0x2d07004f')"
kt_check "ker2 holds the kernel payload" kt_same \
  "$(kernel_guest crc /dev/mtd4 0 "$size_k")" "$(kernel_guest crc "$KT_DATA/kernel1.bin")"
kt_check "UBI attaches fs2 and shows the image's file" \
  kt_ubi_shows 6 etc/kt-release "generation 1"
