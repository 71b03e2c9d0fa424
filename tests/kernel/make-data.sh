#!/usr/bin/env bash
# Makes the guest's data on the host: environment copies (mkenvimage),
# kernel payloads, UBI root file systems (mkfs.ubifs + ubinize for 2048-byte
# pages, 128 KiB blocks, sub-pages of 512) and upgrade images (mkupfw).
# KT_DATA names the output directory, KT_MKUPFW the mkupfw program.
set -euo pipefail
data=${KT_DATA:?}
mkupfw=${KT_MKUPFW:?}
tmp=$data/.work
mkdir -p "$tmp"

# The second half of each environment block, which no copy may touch.
head -c 262144 /dev/urandom >"$data/pattern.bin"

# A record as the tool stores it: name, version, size, date.
record() { printf 'name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ' "$1" "$2" "$3" "$4"; }
version_45_7_0_79=$((45 << 24 | 7 << 16 | 0 << 8 | 79))
date_2022_1_1=$((2022 << 16 | 1 << 8 | 1))

# Bank 1 running: bootargs and bootcmd name fs1 and ker1, and the fs1 record
# carries the processor family (field a = 45) the images are built for.
{
  echo "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
  echo "bootcmd=nand read 0x42000000 ker1 0x400000; bootm 0x42000000"
  echo "bootdelay=1"
  echo "ker1=$(record ker1 "$version_45_7_0_79" 307200 "$date_2022_1_1")"
  echo "fs1=$(record fs1 "$version_45_7_0_79" 1048576 "$date_2022_1_1")"
} >"$tmp/env-bank1.txt"
mkenvimage -r -s 0x40000 -o "$data/env-bank1.bin" "$tmp/env-bank1.txt"

# Payloads and images: two generations, so that the second upgrade of the
# next boot is told apart from the first.
for generation in 1 2; do
  head -c 307200 /dev/urandom >"$data/kernel$generation.bin"
  root=$tmp/root$generation
  mkdir -p "$root/etc" "$root/bin"
  echo "kernel-tier root file system, generation $generation" >"$root/etc/kt-release"
  head -c 200000 /dev/urandom >"$root/bin/filler"
  mkfs.ubifs -F -m 2048 -e 129024 -c 200 -r "$root" -o "$tmp/root$generation.ubifs"
  cat >"$tmp/ubinize$generation.cfg" <<EOF
[rootfs]
mode=ubi
image=$tmp/root$generation.ubifs
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_flags=autoresize
EOF
  ubinize -p 128KiB -m 2048 -s 512 -o "$data/rootfs$generation.ubi" "$tmp/ubinize$generation.cfg"
  version=45.7.0.$((79 + generation))
  "$mkupfw" -o "$data/upfw$generation.bin" --ai-mask 0 --date 2022/6/$generation \
    "ker:$version:$data/kernel$generation.bin" "fs:$version:$data/rootfs$generation.ubi" \
    >"$tmp/mkupfw$generation.log"
done
rm -rf "$tmp"
