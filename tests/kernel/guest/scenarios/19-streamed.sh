# Installs streamed from a pipe (`cat image | upctl install -`) on the real
# MTD stack: the bank written from the stream is switched to with the
# environment that update -u of the same image leaves; a signed stream
# installs under a key, and one whose signature fails after the whole
# stream leaves the running bank booting; the large image streams through
# the same small memory as the small one. The installing process's peak
# memory (VmHWM at its exit) is printed for the small and the large image.
image=$KT_DATA/upfw1.bin
size_i=$(stat -c %s "$image")
size_k=$(stat -c %s "$KT_DATA/kernel1.bin")
size_f=$(stat -c %s "$KT_DATA/rootfs1.ubi")

# kt_memory WHAT: the last streamed install's peak memory, as a result line.
kt_memory() {
  echo "KT-INFO memory $1: VmHWM $(kt_stream_peak) KiB, $(sed -n 's/^maxrss //p' /tmp/kt.peak) KiB" \
    "by wait4; at the exit (KiB): $(sed -n 's/^rss //p' /tmp/kt.peak | sed 's/^/rss /');" \
    "$(sed -n 's/^mapped /most resident: /p' /tmp/kt.peak)" >&3
}

# The last streamed install's peak memory is a number of KiB.
kt_peak_read() {
  peak=$(kt_stream_peak)
  [ -n "$peak" ] && [ "$peak" -gt 0 ] 2>/dev/null
}
# The variables of /dev/mtd1 and their values are those update -u left, in
# any order (the gate's store goes in with the records when streamed); the
# difference in /tmp/kt.err.
kt_vars_as_by_update() {
  grep '^var ' /tmp/kt.env.mtd1 | sort >/tmp/kt.env.streamed
  diff /tmp/kt.env.by-update /tmp/kt.env.streamed >/tmp/kt.err
}
# The marker in the environment names PARTITION.
kt_marker_names() { kt_env_value /dev/mtd1 upfw_writing | grep -qw -- "$1"; }

# The reference: update -u of the same image on the same chip and environment.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_update -u "$image"
kt_check "update -u of the reference exits 0" kt_status_is 0
kt_env /dev/mtd1
grep '^var ' /tmp/kt.env.mtd1 | sort >/tmp/kt.env.by-update

# The same image from a pipe.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_stream "$image" --json
kt_check "the streamed install exits 0" kt_status_is 0
kt_check "its answer: ok" kt_out_has '"ok": true'
kt_check "its answer: streamed" kt_out_has '"streamed": true'
kt_check "its answer: every byte of the image read" kt_out_has "\"bytes\": $size_i"
kt_check "the real flash_erase erased" kt_err_has "Erasing"
kt_check "log holds 0" kt_same "$(head -c 2 /mnt/nand/upfw.log)" "0"
kt_check "the peak memory was read at the exit" kt_peak_read
kt_memory "streamed install of $size_i bytes (kernel $size_k, root file system $size_f)"
kt_upctl status --json
kt_check "upctl status after: next bank 2" kt_ctl_has '"next_bank": 2,'
kt_check "upctl status after: the lock is free" kt_ctl_has '"lock_held": false'

kt_check_bank2_set "$size_k" "$size_f"
kt_check "the variables update -u leaves" kt_vars_as_by_update
kt_check "no marker left" kt_same "$(kt_env_value /dev/mtd1 upfw_writing)" ""
kt_check "ker2 holds the kernel payload" kt_same \
  "$(kernel_guest crc /dev/mtd4 0 "$size_k")" "$(kernel_guest crc "$KT_DATA/kernel1.bin")"
kt_check "UBI attaches fs2 and shows the image's file" \
  kt_ubi_shows 6 etc/kt-release "generation 1"

# Signed streams with a key installed: the signed image installs; the same
# image with a byte of its signature changed is refused once the stream has
# ended (-50), with ker2 and fs2 written but marked and not recorded, and
# bank 1 still the one that boots.
mkdir -p /etc/update/keys
cp "$KT_DATA/kt-key.pub" /etc/update/keys/kt.pub
signed=$KT_DATA/upfw-signed.bin
bad=/tmp/upfw-bad-signature.bin
cp "$signed" "$bad"
at=$(($(stat -c %s "$bad") - 10))
byte=$(od -An -tu1 -j "$at" -N 1 "$bad" | tr -d ' ')
# shellcheck disable=SC2059
printf "\\$(printf %o $((byte ^ 1)))" | dd of="$bad" bs=1 seek="$at" conv=notrunc 2>/dev/null

kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_stream "$bad" --json
kt_check "a stream with a bad signature exits 1" kt_status_is 1
kt_check "its code is -50" kt_out_has '"code": -50'
kt_check "the log holds -50" kt_same "$(head -c 4 /mnt/nand/upfw.log)" "-50"
kt_env /dev/mtd1
kt_check "bank 1 still boots" kt_same "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" \
  "ubi.mtd=fs1"
kt_check "bootcmd still names ker1" kt_same "$(kt_env_value /dev/mtd1 bootcmd | grep -o 'ker[0-9]')" "ker1"
kt_check "the idle bank stays marked" kt_marker_names fs2
kt_check "no ker2 record" kt_same "$(kt_env_value /dev/mtd1 ker2)" ""
kt_check "no fs2 record" kt_same "$(kt_env_value /dev/mtd1 fs2)" ""

kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_stream "$signed"
kt_check "the signed stream installs" kt_status_is 0
kt_check "its signature was verified" kt_err_has "Signature of - verified: key "
kt_env /dev/mtd1
kt_check "signed: bootargs names fs2" kt_same \
  "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs2"
kt_check "signed: ker2 holds the kernel payload" kt_same \
  "$(kernel_guest crc /dev/mtd4 0 "$size_k")" "$(kernel_guest crc "$KT_DATA/kernel1.bin")"
kt_check "signed: UBI attaches fs2 and shows the image's file" \
  kt_ubi_shows 6 etc/kt-release "generation 1"
rm -rf /etc/update "$bad"

# The large image (a root file system of more than 32 MiB, an AI payload of
# 24 MiB) streamed: the bytes on flash are the image's own.
if [ ! -f /kt/large/layout.sh ]; then
  kt_result "$scn" FAIL "the large upgrade image is in the initramfs"
  return 0
fi
. /kt/large/layout.sh
large=/kt/large/upfw-large.bin
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
kt_stream "$large"
kt_check "the large stream installs" kt_status_is 0
kt_memory "streamed install of $(stat -c %s "$large") bytes (root file system $KT_LARGE_FS_SIZE, AI $KT_LARGE_AI_SIZE)"
kt_env /dev/mtd1
kt_check "large: fs2 record with the whole size" kt_same "$(kt_env_value /dev/mtd1 fs2)" \
  "$(printf 'name:fs2\tver:0x2d070052\tsize:%u\tdate:0x07e60603 ' "$KT_LARGE_FS_SIZE")"
kt_check "large: fs2 holds the image's root file system" kt_same \
  "$(kernel_guest crc /dev/mtd6 0 "$KT_LARGE_FS_SIZE")" \
  "$(kernel_guest crc "$large" "$KT_LARGE_FS_OFFSET" "$KT_LARGE_FS_SIZE")"
kt_check "large: ai holds the image's AI payload" kt_same \
  "$(kernel_guest crc /dev/mtd10 0 "$KT_LARGE_AI_SIZE")" \
  "$(kernel_guest crc "$large" "$KT_LARGE_AI_OFFSET" "$KT_LARGE_AI_SIZE")"
