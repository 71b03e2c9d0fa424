# A chip exported from a simulated board after an upgrade there (boardsim
# export --oob, made on the host by make-board.sh), loaded onto the NAND
# simulator with its bad-block marks: the real kernel reads the same
# environment, records and boot settings as the simulated board showed, and
# UBI attaches the root file system the tool wrote on the board. Then a
# run that waits for another's lock on the real kernel says so.
kt_chip "$KT_CHIP_2048" || return 0
kernel_guest load-chip "$KT_DATA/board-chip.bin.gz" >/tmp/kt.out 2>/tmp/kt.err
status=$?
printf '%s\n' "kernel_guest load-chip board-chip.bin.gz" >/tmp/kt.cmd
kt_check "the exported chip loads" kt_status_is 0
kt_check "the chip's bad blocks are the image's marks" \
  grep -qxF "bad $(cat "$KT_DATA/board-bad.txt")" /tmp/kt.out

kt_update -v
kt_check "-v exits 0" kt_status_is 0
kt_check "-v shows what the simulated board showed" cmp -s /tmp/kt.out "$KT_DATA/board-v.txt"
kt_update --show
kt_check "--show exits 0" kt_status_is 0
kt_check "--show shows what the simulated board showed" cmp -s /tmp/kt.out "$KT_DATA/board-show.txt"
kt_upctl status
sed -n '/^records/,/^last log/p' /tmp/kt.ctl.out | sed '$d' >/tmp/kt.out
kt_check "the records with their devices and bad blocks are the board's" \
  cmp -s /tmp/kt.out "$KT_DATA/board-records.txt"
kt_check "upctl status: the next boot takes bank 2" kt_ctl_has "next boot    bank 2 (kernel 2, root 2)"
kt_check "UBI attaches fs2 around its bad block" kt_ubi_shows 6 etc/release "rootfs 45.9.1.3"

# Another run holds the environment lock for 3 seconds: -v says once that
# it waits, then shows the same.
rm -f /tmp/kt.held
kernel_guest hold /dev/mtd1 3 /tmp/kt.held &
holder=$!
tries=0
while [ ! -f /tmp/kt.held ] && [ $tries -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
t0=$(kt_uptime_cs)
kt_update -v
waited=$(($(kt_uptime_cs) - t0))
wait $holder
kt_check "-v waits for the holder and exits 0" kt_status_is 0
kt_check "-v says once that it waits" \
  kt_same "$(grep -c 'Waiting for /dev/mtd1: another run holds the environment lock' /tmp/kt.err)" 1
kt_check "-v shows the same after the wait" cmp -s /tmp/kt.out "$KT_DATA/board-v.txt"
kt_check "-v waited for the holder" [ "$waited" -ge 150 ]
