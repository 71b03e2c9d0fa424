# Faults of the real driver: a program failing inside fs2, the lock requests
# that the NAND driver refuses, and a chip geometry the writer refuses.
# The first page of fs2's third block: a UBI image's erase-counter header
# stands there, so the writer programs it (a page of 0xFF would be left
# erased and never reach the failing program).
weak_page=$(((KT_BLOCK_fs2 + 2) * KT_PAGES_PER_BLOCK))
kt_chip "$KT_CHIP_2048" "weakpages=$weak_page:0" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_update -u "$KT_DATA/upfw1.bin"
# Writer code 10 (short page write) | 0x800 (write failed) | 0x400 (fs).
kt_check "program failure: exit status 10 (0xC0A)" kt_status_is 10
kt_check "the writer's message" kt_err_has "Pwrite file to mtd fail."
kt_check "the composite code" kt_err_has "ErrCode(0x00000c0a) "
kt_check "log holds 3082" kt_same "$(head -n 1 /mnt/nand/upfw.log)" "3082"
kt_env /dev/mtd1
kt_check "boot settings still name bank 1" kt_same \
  "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')/$(kt_env_value /dev/mtd1 bootcmd | grep -o 'ker[0-9]')" \
  "ubi.mtd=fs1/ker1"
kt_check "the kernel written before it keeps its record" kt_same \
  "$(kt_env_value /dev/mtd1 ker2 | cut -c1-24)" "$(printf 'name:ker2\tver:0x2d070050')"
kt_check "no fs2 record" kt_same "$(kt_env_value /dev/mtd1 fs2)" ""

# MEMLOCK and MEMUNLOCK: refused by the NAND layer with its internal
# ENOTSUPP (524); the environment writer ignores that.
kt_chip "$KT_CHIP_2048" || return 0
kt_check "MEMLOCK and MEMUNLOCK refused with 524" kt_same \
  "$(kernel_guest lock /dev/mtd1)" "lock -1 524 unlock -1 524"
kt_update --sn KT-SERIAL-5
kt_check "a set succeeds all the same" kt_status_is 0
kt_env /dev/mtd2
kt_check "and reaches the flash" kt_same "$(kt_env_value /dev/mtd2 sn)" "KT-SERIAL-5"

# 4096-byte pages with 128 OOB bytes are no accepted geometry: code 4 on
# the first job (the kernel), 4 | 0x800 | 0x200.
kt_chip "$KT_CHIP_4096" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_update -u "$KT_DATA/upfw1.bin"
kt_check "4096-byte pages: exit status 4 (0xA04)" kt_status_is 4
kt_check "the writer's refusal" kt_err_has "Unknown flash (not normal NAND)"
kt_check "the composite code" kt_err_has "ErrCode(0x00000a04) "
kt_env /dev/mtd1
kt_check "boot settings unchanged" kt_same \
  "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs1"

# The register window on the real /dev/mem (the gate's PHY probe uses it):
# an address that is not page-aligned reads the bytes known to be there. The
# machine names an address that the kernel's strict /dev/mem lets through
# and where to find its bytes (KT_MEM_CHECK).
mknod /dev/mem c 1 1
# shellcheck disable=SC2086
kt_check "register window at an unaligned address" kt_same "$(kernel_guest mem $KT_MEM_CHECK 2>&1)" same
rm -f /dev/mem
