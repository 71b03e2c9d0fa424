# The same upgrade with bad blocks inside ker2 and fs2: they are skipped,
# the upgrade succeeds and UBI still attaches. The chip is then saved for
# the next boot.
kt_chip "$KT_CHIP_2048" "badblocks=$KT_SAVED_BADBLOCKS" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg

# The check walks ker2 and fs2 as the writer will: both payloads fit
# around their bad blocks (status 3: the AI mask of 0 erases the AI
# partition, which needs a person).
kt_upctl check "$KT_DATA/upfw1.bin"
kt_check "upctl check predicts success that needs a person" kt_ctl_status_is 3
kt_check "upctl check: ker2 fits around its bad block" kt_ctl_matches 'slot 2 .*ker2 .*fits, 1 bad blocks'
kt_check "upctl check: fs2 fits around its two bad blocks" kt_ctl_matches 'slot 3 .*fs2 .*fits, 2 bad blocks'

kt_update -u "$KT_DATA/upfw1.bin"
kt_check "update -u exits 0" kt_status_is 0
kt_check "ker2's bad block skipped" kt_err_has "Bad block at 20000, 1 block(s) from 20000 will be skipped"
kt_check "fs2's first block skipped" kt_err_has "Bad block at 0, 1 block(s) from 0 will be skipped"
kt_check "fs2's later block skipped" kt_err_has "Bad block at 60000, 1 block(s) from 60000 will be skipped"
kt_check "flash_erase skipped the bad blocks" kt_out_has "Skipping bad block"
kt_env /dev/mtd1
kt_check "bootargs names fs2" kt_same "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs2"
kt_check "UBI attaches fs2 around its bad blocks" kt_ubi_shows 6 etc/kt-release "generation 1"
size_k=$(stat -c %s "$KT_DATA/kernel1.bin")
kt_check "ker2: the kernel's first block before the bad block" kt_same \
  "$(kernel_guest crc /dev/mtd4 0 131072)" "$(kernel_guest crc "$KT_DATA/kernel1.bin" 0 131072)"
kt_check "ker2: the rest continues in the next good block" kt_same \
  "$(kernel_guest crc /dev/mtd4 0x40000 $((size_k - 131072)))" \
  "$(kernel_guest crc "$KT_DATA/kernel1.bin" 131072 $((size_k - 131072)))"

kt_check "chip saved to the disk" kt_save_chip
echo "KT-BOOTARGS $(kt_env_value /dev/mtd1 bootargs)" >&3
