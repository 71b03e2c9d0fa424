# A bad block at the start of env2: its copy cannot be read, so the load
# fails; a setting option then fails with its message and status 255, and
# neither device is written. The read skips the bad block and asks the
# kernel about the next one, which lies at the end of the 512 KiB partition:
# the kernel refuses that request (EINVAL) before the range test is reached.
kt_chip "$KT_CHIP_2048" badblocks=12 || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
env1_before=$(kt_md5 /dev/mtd1)
env2_before=$(kt_md5 /dev/mtd2)

kt_update --sn KT-SERIAL-2
kt_check "--sn exits 255" kt_status_is 255
kt_check "the copy on env2 cannot be read" kt_err_has "Cannot read bad block mark: Invalid argument"
kt_check "the option's failure message" kt_err_has "update sn faild."
kt_check "the help listing follows" kt_out_has "Usage:"
kt_check "env1 bytes unchanged" kt_same "$(kt_md5 /dev/mtd1)" "$env1_before"
kt_check "env2 bytes unchanged" kt_same "$(kt_md5 /dev/mtd2)" "$env2_before"
