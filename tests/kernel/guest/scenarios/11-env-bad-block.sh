# A bad block at the start of env2: the copy there lies in the next good
# blocks, as the boot loader reads it. A set writes it there and the other
# copy as usual; once env1's copy is spoilt, a fresh process still reads the
# setting from env2, read block by block around its bad block.
kt_chip "$KT_CHIP_2048" badblocks=12 || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
env2_before=$(kt_md5 /dev/mtd2)

kt_update --sn KT-SERIAL-2
kt_check "--sn exits 0" kt_status_is 0
kt_check "no bad-block query fails" kt_err_lacks "Cannot read bad block mark"
kt_check "env2 was written" test "$(kt_md5 /dev/mtd2)" != "$env2_before"

# Programming zeros over env1's copy leaves it all zero: its CRC fails.
head -c 262144 /dev/zero | dd of=/dev/mtd1 bs=256k count=1 2>/dev/null
kt_update --show
kt_check "--show exits 0" kt_status_is 0
kt_check "the setting is read from env2" kt_out_has "sn=KT-SERIAL-2"
kt_check "no default environment" kt_err_lacks "Bad CRC"
