# The environment on erased partitions: the default environment with its
# warning, a set, a fresh process reading it back, both copies valid with
# incremental flags, and the second half of each first erase block kept.
kt_chip "$KT_CHIP_2048" || return 0
pattern_crc=$(kernel_guest crc "$KT_DATA/pattern.bin")
dd if="$KT_DATA/pattern.bin" of=/dev/mtd1 bs=256k seek=1 2>/dev/null
dd if="$KT_DATA/pattern.bin" of=/dev/mtd2 bs=256k seek=1 2>/dev/null

kt_update --show
kt_check "--show on erased copies exits 0" kt_status_is 0
kt_check "bad-CRC warning" kt_err_has "Warning: Bad CRC, using default environment"
kt_check "default bootcmd line" kt_out_has 'bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm'
kt_check "default bootdelay line" kt_out_has "bootdelay=5"
kt_check "default baudrate line" kt_out_has "baudrate=115200"
kt_check "exactly three variables" kt_same "$(grep -c '^[a-z]*=' /tmp/kt.out)" 3
kt_check "the load wrote nothing" kt_same "$(kernel_guest crc /dev/mtd1 0 262144)" \
  "$(head -c 262144 /dev/zero | tr '\0' '\377' >/tmp/kt.ff; kernel_guest crc /tmp/kt.ff)"

kt_update --sn KT-SERIAL-1
kt_check "--sn on erased copies exits 0" kt_status_is 0
kt_update --show
kt_check "a fresh process reads sn back" kt_out_has "sn=KT-SERIAL-1"
kt_check "no warning once a copy is valid" kt_err_lacks "Bad CRC"

for dev in /dev/mtd1 /dev/mtd2; do kt_env $dev; done
kt_check "env1 copy CRC valid" kt_env_has /dev/mtd1 "crc ok"
kt_check "env2 copy CRC valid" kt_env_has /dev/mtd2 "crc ok"
# Loaded from erased flash the flag is 0xFF: the other copy gets 0, then the
# current one 1.
kt_check "env2 (other) flag 0" kt_env_has /dev/mtd2 "flag 0"
kt_check "env1 (current) flag 1" kt_env_has /dev/mtd1 "flag 1"
kt_check "env1 holds sn and the defaults" kt_same \
  "$(kt_env_value /dev/mtd1 sn)/$(kt_env_value /dev/mtd1 bootdelay)/$(kt_env_value /dev/mtd1 baudrate)" \
  "KT-SERIAL-1/5/115200"

kt_update -D 3
for dev in /dev/mtd1 /dev/mtd2; do kt_env $dev; done
kt_check "a second set exits 0" kt_status_is 0
kt_check "second set: env2 flag 2, env1 flag 3" kt_same \
  "$(grep flag /tmp/kt.env.mtd2)/$(grep flag /tmp/kt.env.mtd1)" "flag 2/flag 3"
kt_check "both copies hold bootdelay 3" kt_same \
  "$(kt_env_value /dev/mtd1 bootdelay)/$(kt_env_value /dev/mtd2 bootdelay)" "3/3"
for dev in mtd1 mtd2; do
  dd if=/dev/$dev of=/tmp/kt.tail.$dev bs=256k skip=1 count=1 2>/dev/null
  kt_check "$dev: second half of the first block untouched" kt_same \
    "$(kernel_guest crc /tmp/kt.tail.$dev)" "$pattern_crc"
done
