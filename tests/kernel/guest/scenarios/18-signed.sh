# Signed images on the real stack: with a key in /etc/update/keys, an image
# changed after signing is refused before anything is written (-50, exit
# 206), and the signed image installs.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
mkdir -p /etc/update/keys
cp "$KT_DATA/kt-key.pub" /etc/update/keys/kt.pub
# The image must be root's and writable by root only.
cp "$KT_DATA/upfw-signed.bin" "$KT_DATA/upfw-tampered.bin" /tmp/
chmod 0644 /tmp/upfw-signed.bin /tmp/upfw-tampered.bin

env_before="$(kernel_guest crc /dev/mtd1 0 0x40000) $(kernel_guest crc /dev/mtd2 0 0x40000)"
kt_update -u /tmp/upfw-tampered.bin
kt_check "a tampered image is refused with -50" kt_status_is 206
kt_check "its line names the key file" \
  kt_err_has "Bad signature: /tmp/upfw-tampered.bin does not verify with /etc/update/keys/kt.pub"
kt_check "the log holds -50" kt_same "$(head -c 4 /mnt/nand/upfw.log)" "-50"
kt_check "the refusal comes before the gate" kt_out_lacks "==date:"
kt_check "no environment copy was written" kt_same \
  "$(kernel_guest crc /dev/mtd1 0 0x40000) $(kernel_guest crc /dev/mtd2 0 0x40000)" "$env_before"

kt_update -u /tmp/upfw-signed.bin
kt_check "the signed image installs" kt_status_is 0
kt_check "its signature was verified" kt_out_has "Signature of /tmp/upfw-signed.bin verified: key "
kt_env /dev/mtd1
kt_check "bootargs names fs2" kt_same "$(kt_env_value /dev/mtd1 bootargs)" \
  "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
size_k=$(stat -c %s "$KT_DATA/kernel1.bin")
kt_check "ker2 holds the kernel payload" kt_same \
  "$(kernel_guest crc /dev/mtd4 0 "$size_k")" "$(kernel_guest crc "$KT_DATA/kernel1.bin")"
kt_check "UBI attaches fs2 and shows the image's file" \
  kt_ubi_shows 6 etc/kt-release "generation 1"
rm -rf /etc/update /tmp/upfw-signed.bin /tmp/upfw-tampered.bin
