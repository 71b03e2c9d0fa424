# -S 2: the announcement, the 3-second pause, the reboot (answered by a
# recorder first on PATH) and the environment naming bank 2.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
mkdir -p /tmp/rec
printf '#!/bin/sh\necho "reboot $*" >>/tmp/reboot.rec\n' >/tmp/rec/reboot
chmod +x /tmp/rec/reboot
before=$(kt_uptime_cs)
saved_path=$PATH
PATH=/tmp/rec:$PATH
kt_update -S 2
PATH=$saved_path
after=$(kt_uptime_cs)
kt_check "-S 2 exits 0" kt_status_is 0
kt_check "the announcement" kt_out_has "$(printf '\tFilesys will switch to fs2 after reboot!')"
kt_check "at least 3 seconds passed" [ $((after - before)) -ge 300 ]
kt_check "reboot was run through PATH" kt_file_has /tmp/reboot.rec "reboot"
kt_env /dev/mtd1
kt_check "bootargs names fs2" kt_same "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs2"
kt_check "bootcmd names ker2" kt_same "$(kt_env_value /dev/mtd1 bootcmd | grep -o 'ker[0-9]')" "ker2"
