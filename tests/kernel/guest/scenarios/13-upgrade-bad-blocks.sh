# The same upgrade with bad blocks inside ker2 and fs2: they are skipped,
# the upgrade succeeds and UBI still attaches.
ker2_bad=$((KT_BLOCK_ker2 + 1))
fs2_bad_first=$KT_BLOCK_fs2
fs2_bad_later=$((KT_BLOCK_fs2 + 3))
kt_chip "$KT_CHIP_2048" "badblocks=$ker2_bad,$fs2_bad_first,$fs2_bad_later" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg

kt_update -u "$KT_DATA/upfw1.bin"
kt_check "update -u exits 0" kt_status_is 0
kt_check "ker2's bad block skipped" kt_err_has "Bad block at 20000, 1 block(s) from 20000 will be skipped"
kt_check "fs2's first block skipped" kt_err_has "Bad block at 0, 1 block(s) from 0 will be skipped"
kt_check "fs2's later block skipped" kt_err_has "Bad block at 60000, 1 block(s) from 60000 will be skipped"
kt_check "flash_erase skipped the bad blocks" kt_out_has "Skipping bad block"
kt_env /dev/mtd1
kt_check "bootargs names fs2" kt_same "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs2"
kt_check "UBI attaches fs2 around its bad blocks" kt_ubi_shows 6 etc/kt-release "generation 1"
