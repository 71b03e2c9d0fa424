# A signed image rewritten in place while it installs, as a second upload
# through the camera's upload page would rewrite it: the same file (the same
# inode) keeps its signed header and trailer and gets other kernel and root
# file system bytes, after the run verified it. The run is held in its
# quiescing step by a process that keeps the AI mount busy; a second process
# waits for the run's journal line of the marker stored just before that
# step, rewrites the file, and lets the mount go. The run must refuse the
# changed bytes with -54 (exit 202), leave the board booting bank 1 with
# bank 2 still marked, and put none of the rewritten bytes on ker2 or fs2.
kt_chip "$KT_CHIP_2048" || return 0
kt_put_env "$KT_DATA/env-bank1.bin"
touch /tmp/updbg
mkdir -p /etc/update/keys
cp "$KT_DATA/kt-key.pub" /etc/update/keys/kt.pub
image=/tmp/upfw-signed.bin
cp "$KT_DATA/upfw-signed.bin" "$image"
chmod 0644 "$image"
size_k=$(stat -c %s "$KT_DATA/kernel1.bin")
size_f=$(stat -c %s "$KT_DATA/rootfs1.ubi")
# The payloads follow the 2048-byte header back to back. What the second
# upload writes: the signed header and trailer around other kernel and root
# bytes (random, so that any page of them on the flash is told apart); made
# here rather than carried in the initramfs, whose every megabyte the next
# boot's 256 MiB must hold.
payloads="2048 $((size_k + size_f))"
second=/tmp/upfw-second.bin
cp "$image" "$second"
head -c $((size_k + size_f)) /dev/urandom >/tmp/kt.payloads
dd if=/tmp/kt.payloads of="$second" bs=2048 seek=1 conv=notrunc 2>/dev/null
rm -f /tmp/kt.payloads
total=$(stat -c %s "$image")
ends() { echo "$(kernel_guest crc "$1" 0 2048) $(kernel_guest crc "$1" $((total - 128)) 128)"; }
kt_check "the second upload keeps the signed header and trailer" kt_same "$(ends "$second")" \
  "$(ends "$image")"
kt_check "the second upload carries other payloads" [ "$(kt_md5 "$second")" != "$(kt_md5 "$image")" ]
journal=/mnt/nand/upfw-journal.jsonl
rm -f "$journal"
kt_upctl journal --enable
kt_check "the journal is switched on" kt_ctl_status_is 0

# The AI partition's mount, held by a process whose working directory is in
# it until it is told to go; it says when it is in place.
mkdir -p /mnt/nand4
mount -t tmpfs tmpfs /mnt/nand4
rm -f /tmp/kt.held /tmp/kt.release
mkfifo /tmp/kt.held /tmp/kt.release
(cd /mnt/nand4 && echo held >/tmp/kt.held && read -r _ </tmp/kt.release) &
holder=$!
held=$(timeout 60 cat /tmp/kt.held)
kt_check "the AI mount is held busy" kt_same "$held $(readlink /proc/$holder/cwd)" "held /mnt/nand4"

# The second upload: once the marker is stored (the run's last journal line
# before quiescing, which cannot end while the mount is held); the journal
# must still have no quiescing line when the file is rewritten. The mount is
# let go whatever happened.
inode_before=$(stat -c %i "$image")
rm -f /tmp/kt.signal /tmp/kt.quiesced-early /tmp/kt.rewritten
(
  if kernel_guest wait-line "$journal" 120 '"step":"env_store"' '"upfw_writing"' >/tmp/kt.signal; then
    dd if="$second" of="$image" bs=64k conv=notrunc 2>/dev/null &&
      : >/tmp/kt.rewritten
    grep -qF '"step":"quiesce"' "$journal" && : >/tmp/kt.quiesced-early
  fi
  timeout 60 sh -c 'echo go >/tmp/kt.release'
) &
rewriter=$!

kt_update -u "$image"
wait "$rewriter"
wait "$holder"
umount /mnt/nand4 2>/dev/null
rmdir /mnt/nand4

kt_check "the run showed the marker stored before quiescing" kt_file_has /tmp/kt.signal '"upfw_writing"'
kt_check "the file was rewritten while the run was held in quiescing" \
  kt_same "$([ -f /tmp/kt.rewritten ] && echo yes)/$([ -f /tmp/kt.quiesced-early ] && echo early)" "yes/"
kt_check "the rewrite kept the file and its inode" kt_same \
  "$(stat -c %i "$image") $(kt_md5 "$image")" "$inode_before $(kt_md5 "$second")"
kt_check "the run found the AI mount still there after its first unmount" \
  [ "$(grep -c 'mnt_dir:\[/mnt/nand4\]' /tmp/kt.out)" -ge 2 ]
kt_check "quiescing ended once the mount was let go" kt_file_has "$journal" '"step":"quiesce"'
kt_check "the signature was verified before the change" \
  kt_out_has "Signature of $image verified: key "
kt_check "update -u exits 202" kt_status_is 202
kt_check "its line says the image changed" \
  kt_err_has "The image changed after it was verified; nothing switched"
kt_check "the log holds -54" kt_same "$(head -c 4 /mnt/nand/upfw.log)" "-54"
kt_check "the log's message" kt_same \
  "$(dd if=/mnt/nand/upfw.log bs=256 skip=1 count=1 2>/dev/null | tr -d '\000')" \
  "image changed, update stopped!"

# Bank 1 still boots, and bank 2 stays marked: switching to it is refused.
kt_env /dev/mtd1
kt_env /dev/mtd2
kt_check "both copies valid" kt_same "$(grep crc /tmp/kt.env.mtd1)/$(grep crc /tmp/kt.env.mtd2)" \
  "crc ok/crc ok"
kt_check "bootargs still names fs1" kt_same \
  "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs1"
kt_check "bootcmd still names ker1" kt_same "$(kt_env_value /dev/mtd1 bootcmd | grep -o 'ker[0-9]')" "ker1"
marker=$(kt_env_value /dev/mtd1 upfw_writing)
kt_check "the marker still names ker2 and fs2" kt_same \
  "$(echo "$marker" | grep -ow ker2)/$(echo "$marker" | grep -ow fs2)" "ker2/fs2"
mkdir -p /tmp/rec
printf '#!/bin/sh\necho "reboot $*" >>/tmp/reboot.rec\n' >/tmp/rec/reboot
chmod +x /tmp/rec/reboot
saved_path=$PATH
PATH=/tmp/rec:$PATH
kt_update -S 2
PATH=$saved_path
kt_check "-S 2 to the marked bank is refused" kt_status_is 255
kt_check "and reboots nothing" [ ! -e /tmp/reboot.rec ]
kt_env /dev/mtd1
kt_check "bootargs names fs1 after the refusal" kt_same \
  "$(kt_env_value /dev/mtd1 bootargs | grep -o 'ubi.mtd=fs[0-9]')" "ubi.mtd=fs1"

# None of the rewritten bytes reached the idle bank (the count finds them
# where they are: in the rewritten file itself).
pages=$((size_k / 2048 + size_f / 2048))
# shellcheck disable=SC2086
kt_check "the page count finds the rewritten pages in the file" kt_same \
  "$(kernel_guest shared-pages "$second" $payloads "$image" 2048)" "$pages"
# shellcheck disable=SC2086
kt_check "ker2 holds none of the rewritten pages" kt_same \
  "$(kernel_guest shared-pages "$second" $payloads /dev/mtd4 2048)" "0"
# shellcheck disable=SC2086
kt_check "fs2 holds none of the rewritten pages" kt_same \
  "$(kernel_guest shared-pages "$second" $payloads /dev/mtd6 2048)" "0"
rm -rf /etc/update /tmp/rec "$image" "$second" "$journal" /tmp/kt.held /tmp/kt.release
