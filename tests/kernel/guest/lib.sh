# Helpers of the guest's scenarios (sourced by /init). Results go to fd 3,
# the results port:
#   KT <scenario> ok <check>        a check that held
#   KT <scenario> FAIL <check>      a check that did not (followed by KT-LOG
#                                   lines with the last command's output)
#   KT-BOOTARGS <text>              the bootargs the tool stored (boot 1)
#   KT-INFO kernel|cpu <text>       the guest's kernel release and processor
#   KT-INFO memory <text>           a measured peak memory
#   KT-END <boot>                   the guest finished its scenarios
# /kt/machine.sh (written by run.sh) gives KT_ARCH and KT_MEM_CHECK.

KT_CHIP_2048="0x20,0xf1,0x00,0x15"
KT_CHIP_4096="0x20,0xf1,0x00,0x26"
KT_PARTS="1m(uboot),512k(env1),512k(env2),4m(ker1),4m(ker2),40m(fs1),40m(fs2),4m(cfg),2m(oem),2m(rsd),-(ai)"
KT_DATA=/kt/data
KT_MODULES=/lib/kt
# First erase block (128 KiB) of each partition of the 2048-byte-page chip.
KT_BLOCK_ker2=48
KT_BLOCK_fs2=400
KT_PAGES_PER_BLOCK=64
# The bad blocks of the chip that boot 1 saves for boot 2 (chip-wide block
# numbers): the second block of ker2, the first and the fourth of fs2.
KT_SAVED_BADBLOCKS="$((KT_BLOCK_ker2 + 1)),$KT_BLOCK_fs2,$((KT_BLOCK_fs2 + 3))"
scn=setup

kt_result() { # SCENARIO ok|FAIL TEXT
  echo "KT $1 $2 $3" >&3
}

kt_log_file() { # FILE: the file's last lines as log lines
  [ -f "$1" ] || return 0
  tail -n 30 "$1" | sed 's/^/KT-LOG /' >&3
}

kt_insmod() { # MODULE [OPTIONS...]
  m=$1
  shift
  insmod "$KT_MODULES/$m.ko" "$@"
}

# Loads the modules of this kernel once per boot, in the order run.sh found
# from the kernel's own dependencies (what is built in is not there); the
# failures are reported by kt_setup_stack once the results port is open.
kt_load_modules() {
  : >/tmp/kt.insmod-failed
  for m in $(cat "$KT_MODULES/order"); do
    kt_insmod "$m" || echo "$m" >>/tmp/kt.insmod-failed
  done
}

kt_info() {
  echo "KT-INFO kernel $(uname -r)" >&3
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  part=$(sed -n 's/^CPU part[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  echo "KT-INFO cpu ${cpu:-unknown}${part:+ (CPU part $part)}" >&3
}

# Sets up the flash stack once per boot: nandsim is probed once to learn the
# chip's model name from the kernel log ("nand: <maker> <model>"); the model
# name is the mtd-id the partition parser matches.
kt_setup_stack() {
  for m in $(cat /tmp/kt.insmod-failed); do
    kt_result setup FAIL "insmod $m"
  done
  kt_insmod nandsim "id_bytes=$KT_CHIP_2048" || kt_result setup FAIL "insmod nandsim (probe)"
  chip_name=$(dmesg | sed -n 's/.*nand: .*\(NAND [0-9].*\)$/\1/p' | tail -n 1)
  [ -n "$chip_name" ] || kt_result setup FAIL "the chip's model name is in the kernel log"
  rmmod nandsim
  kt_insmod cmdlinepart "mtdparts=\"$chip_name:$KT_PARTS\"" ||
    kt_result setup FAIL "insmod cmdlinepart for '$chip_name'"
}

# kt_chip ID_BYTES [NANDSIM OPTIONS...]: a fresh, erased chip (reloading the
# driver resets every page and bad block).
kt_chip() {
  ubidetach -p /dev/mtd5 >/dev/null 2>&1
  ubidetach -p /dev/mtd6 >/dev/null 2>&1
  rmmod nandsim 2>/dev/null
  id=$1
  shift
  if ! kt_insmod nandsim "id_bytes=$id" "$@"; then
    kt_result "$scn" FAIL "nandsim id_bytes=$id $* loads"
    return 1
  fi
  if [ ! -c /dev/mtd10 ] || ! grep -q '"ai"' /proc/mtd; then
    cat /proc/mtd >/tmp/kt.mtd
    kt_log_file /tmp/kt.mtd
    kt_result "$scn" FAIL "nandsim has the 11 named partitions"
    return 1
  fi
  rm -f /tmp/updbg /tmp/reboot.rec /mnt/nand/upfw.log
  return 0
}

kt_run_scenario() { # FILE
  scn=$(basename "$1" .sh)
  scn=${scn#[0-9][0-9]-}
  . "$1"
}

# kt_update ARGS...: runs the tool; its output in /tmp/kt.out and
# /tmp/kt.err, its exit status in $status.
kt_update() {
  status=0
  timeout 300 update "$@" >/tmp/kt.out 2>/tmp/kt.err || status=$?
  printf '%s\n' "update $*" >/tmp/kt.cmd
}

# kt_upctl ARGS...: runs the operator's companion; its answer in
# /tmp/kt.ctl.out, its status in $ctl_status.
kt_upctl() {
  ctl_status=0
  timeout 120 upctl "$@" >/tmp/kt.ctl.out 2>/tmp/kt.ctl.err || ctl_status=$?
  printf '%s\n' "upctl $*" >/tmp/kt.cmd
}
# kt_stream FILE [ARGS...]: FILE piped into `upctl install ARGS -` under
# kernel_guest peak (its peak memory in /tmp/kt.peak); its output in
# /tmp/kt.out and /tmp/kt.err, its exit status in $status.
kt_stream() {
  file=$1
  shift
  status=0
  cat "$file" | timeout 300 kernel_guest peak /tmp/kt.peak upctl install "$@" - \
    >/tmp/kt.out 2>/tmp/kt.err || status=$?
  printf '%s\n' "cat $file | upctl install $* -" >/tmp/kt.cmd
}
# The installing process's peak memory in KiB (VmHWM at its exit).
kt_stream_peak() { sed -n 's/^vmhwm //p' /tmp/kt.peak 2>/dev/null; }
kt_ctl_status_is() { [ "$ctl_status" = "$1" ]; }
kt_ctl_has() { grep -qF -- "$1" /tmp/kt.ctl.out; }
kt_ctl_matches() { grep -qE -- "$1" /tmp/kt.ctl.out; }

# kt_check TEXT COMMAND...: one check; on failure the last command's
# output goes to the log.
kt_check() {
  text=$1
  shift
  if "$@"; then
    kt_result "$scn" ok "$text"
  else
    kt_result "$scn" FAIL "$text"
    kt_log_file /tmp/kt.cmd
    echo "KT-LOG --- status $status; stdout:" >&3
    kt_log_file /tmp/kt.out
    echo "KT-LOG --- stderr:" >&3
    kt_log_file /tmp/kt.err
  fi
}

kt_status_is() { [ "$status" = "$1" ]; }
kt_out_has() { grep -qF -- "$1" /tmp/kt.out; }
kt_err_has() { grep -qF -- "$1" /tmp/kt.err; }
kt_out_lacks() { ! grep -qF -- "$1" /tmp/kt.out; }
kt_err_lacks() { ! grep -qF -- "$1" /tmp/kt.err; }
kt_file_has() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }
kt_same() { [ "$1" = "$2" ]; }

# kt_env DEV: the copy on DEV, checked by kernel_guest: "crc ok|bad",
# "flag N", "tail XXXXXXXX" and one "var NAME=VALUE" line per variable.
kt_env() {
  kernel_guest env "$1" >/tmp/kt.env."${1##*/}" 2>&1
}
kt_env_has() { # DEV LINE
  grep -qxF -- "$2" /tmp/kt.env."${1##*/}"
}
kt_env_value() { # DEV NAME
  sed -n "s/^var $2=//p" /tmp/kt.env."${1##*/}"
}

# After an upgrade of kernel1.bin and rootfs1.ubi (of SIZE_K and SIZE_F
# bytes) onto bank 2: both environment copies valid and the same, the boot
# settings naming bank 2, and its records.
kt_check_bank2_set() { # SIZE_K SIZE_F
  kt_env /dev/mtd1
  kt_env /dev/mtd2
  kt_check "both copies valid" kt_same "$(grep crc /tmp/kt.env.mtd1)/$(grep crc /tmp/kt.env.mtd2)" "crc ok/crc ok"
  kt_check "both copies the same variables" kt_same "$(grep var /tmp/kt.env.mtd1)" "$(grep var /tmp/kt.env.mtd2)"
  kt_check "bootargs names fs2" kt_same "$(kt_env_value /dev/mtd1 bootargs)" \
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
  kt_check "bootcmd names ker2" kt_same "$(kt_env_value /dev/mtd1 bootcmd)" \
    "nand read 0x42000000 ker2 0x400000; bootm 0x42000000"
  kt_check "ker2 record" kt_same "$(kt_env_value /dev/mtd1 ker2)" \
    "$(printf 'name:ker2\tver:0x2d070050\tsize:%u\tdate:0x07e60601 ' "$1")"
  kt_check "fs2 record" kt_same "$(kt_env_value /dev/mtd1 fs2)" \
    "$(printf 'name:fs2\tver:0x2d070050\tsize:%u\tdate:0x07e60601 ' "$2")"
}

# Writes a prepared environment copy to both environment devices.
kt_put_env() { # FILE
  dd if="$1" of=/dev/mtd1 bs=256k count=1 2>/dev/null &&
    dd if="$1" of=/dev/mtd2 bs=256k count=1 2>/dev/null
}

kt_md5() { md5sum <"$1" | cut -d' ' -f1; }

# The partition's UBI volume holds the file of the image.
kt_ubi_shows() { # MTD-NUMBER FILE TEXT
  ok=1
  ubiattach /dev/ubi_ctrl -m "$1" >/tmp/kt.out 2>/tmp/kt.err || ok=0
  if [ $ok = 1 ]; then
    mount -t ubifs ubi0:rootfs /mnt/ubi >>/tmp/kt.out 2>>/tmp/kt.err || ok=0
  fi
  if [ $ok = 1 ]; then
    grep -qF -- "$3" "/mnt/ubi/$2" 2>>/tmp/kt.err || ok=0
    umount /mnt/ubi
  fi
  ubidetach -m "$1" >/dev/null 2>&1
  [ $ok = 1 ]
}

kt_uptime_cs() { # uptime in hundredths of a second
  sed 's/^\([0-9]*\)\.\([0-9][0-9]\).*/\1\2/' /proc/uptime
}

# The whole chip to the virtio disk, partition after partition (they are
# contiguous and cover the chip).
kt_save_chip() {
  for i in 0 1 2 3 4 5 6 7 8 9 10; do cat /dev/mtd$i || return 1; done >/dev/vda 2>>/tmp/kt.err &&
    sync
}

# kt_restore_chip BAD-BLOCKS: the saved chip back onto a fresh one whose bad
# blocks (comma-separated chip-wide block numbers) nandsim has marked; every
# run of good blocks is written with one dd, the bad blocks are left alone.
kt_restore_chip() {
  bad=",$1,"
  first=0
  for i in 0 1 2 3 4 5 6 7 8 9 10; do
    blocks=$(($(cat /sys/class/mtd/mtd$i/size) / 131072))
    b=0
    run=0
    while [ $b -le $blocks ]; do
      end=0
      [ $b -eq $blocks ] && end=1
      case $bad in *,$((first + b)),*) end=1 ;; esac
      if [ $end = 1 ]; then
        if [ $b -gt $run ]; then
          dd if=/dev/vda of=/dev/mtd$i bs=128k skip=$((first + run)) seek=$run \
            count=$((b - run)) conv=notrunc 2>>/tmp/kt.err || return 1
        fi
        run=$((b + 1))
      fi
      b=$((b + 1))
    done
    first=$((first + blocks))
  done
}
