#!/usr/bin/env bash
# Makes the guest's data on the host: environment copies (mkenvimage),
# kernel payloads (legacy images of random data, mkimage), UBI root file
# systems (mkfs.ubifs + ubinize for 2048-byte pages, 128 KiB blocks, sub-pages
# of 512; with the free-space fix-up, and one without it) and upgrade images
# (mkupfw).
# KT_DATA names the output directory, KT_MKUPFW the mkupfw program; KT_LARGE
# the directory of the large upgrade (a root file system of more than 32 MiB
# and an AI payload of 24 MiB, kept apart because only one boot needs it).
set -euo pipefail
data=${KT_DATA:?}
large=${KT_LARGE:?}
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

# ubi_image DIR MAX-LEBS OUT [MKFS.UBIFS OPTIONS...]: a UBI image of one
# autoresized volume "rootfs" holding a UBIFS image of DIR.
ubi_image() {
  local dir=$1 max_lebs=$2 out=$3
  shift 3
  mkfs.ubifs "$@" -m 2048 -e 129024 -c "$max_lebs" -r "$dir" -o "$tmp/image.ubifs"
  cat >"$tmp/ubinize.cfg" <<EOF
[rootfs]
mode=ubi
image=$tmp/image.ubifs
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_flags=autoresize
EOF
  ubinize -p 128KiB -m 2048 -s 512 -o "$out" "$tmp/ubinize.cfg"
  rm -f "$tmp/image.ubifs" "$tmp/ubinize.cfg"
}

# Payloads and images: two generations, so that the second upgrade of the
# next boot is told apart from the first.
for generation in 1 2; do
  # 307200 bytes with the 64-byte header, a whole number of 2 KiB pages.
  head -c $((307200 - 64)) /dev/urandom >"$tmp/kernel$generation.raw"
  mkimage -A arm -O linux -T kernel -C none -a 0x80008000 -e 0x80008000 \
    -n "kernel-tier kernel $generation" -d "$tmp/kernel$generation.raw" \
    "$data/kernel$generation.bin" >/dev/null
  root=$tmp/root$generation
  mkdir -p "$root/etc" "$root/bin"
  echo "kernel-tier root file system, generation $generation" >"$root/etc/kt-release"
  head -c 200000 /dev/urandom >"$root/bin/filler"
  ubi_image "$root" 200 "$data/rootfs$generation.ubi" -F
  version=45.7.0.$((79 + generation))
  "$mkupfw" -o "$data/upfw$generation.bin" --ai-mask 0 --date 2022/6/$generation \
    "ker:$version:$data/kernel$generation.bin" "fs:$version:$data/rootfs$generation.ubi" \
    >"$tmp/mkupfw$generation.log"
done

# A root file system made without the free-space fix-up: UBIFS takes the
# free space of its erase blocks for erased flash and writes into it.
root=$tmp/root-no-fixup
mkdir -p "$root/etc" "$root/bin"
echo "kernel-tier root file system, no free-space fix-up" >"$root/etc/kt-release"
head -c 200000 /dev/urandom >"$root/bin/filler"
ubi_image "$root" 200 "$data/rootfs-no-fixup.ubi"
"$mkupfw" -o "$data/upfw-no-fixup.bin" --ai-mask 0 --date 2022/6/4 \
  "ker:45.7.0.80:$data/kernel1.bin" "fs:45.7.0.80:$data/rootfs-no-fixup.ubi" \
  >"$tmp/mkupfw-no-fixup.log"

# A signed upgrade: a key pair, generation 1 signed with it, and a copy with
# one byte of the root file system's payload changed after signing.
"$mkupfw" --keygen "$tmp/kt-key" >"$tmp/keygen.log"
cp "$tmp/kt-key.pub" "$data/kt-key.pub"
"$mkupfw" -o "$data/upfw-signed.bin" --ai-mask 0 --date 2022/6/1 --sign "$tmp/kt-key.key" \
  "ker:45.7.0.80:$data/kernel1.bin" "fs:45.7.0.80:$data/rootfs1.ubi" >"$tmp/mkupfw-signed.log"
cp "$data/upfw-signed.bin" "$data/upfw-tampered.bin"
printf 'X' | dd of="$data/upfw-tampered.bin" bs=1 seek=$((2048 + 307200 + 4096)) conv=notrunc \
  status=none

# The large upgrade: random contents, which no compression shrinks. Its
# payloads follow the 2048-byte header back to back (each a multiple of
# 2 KiB, so without padding); layout.sh tells the guest where they are.
root=$tmp/root-large
mkdir -p "$root/etc" "$root/bin"
echo "kernel-tier root file system, large" >"$root/etc/kt-release"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$root/bin/blob"
ubi_image "$root" 300 "$tmp/rootfs-large.ubi" -F
head -c $((24 * 1024 * 1024)) /dev/urandom >"$tmp/ai-large.bin"
"$mkupfw" -o "$large/upfw-large.bin" --date 2022/6/3 --ai-mask 1 \
  "ker:45.7.0.82:$data/kernel1.bin" "fs:45.7.0.82:$tmp/rootfs-large.ubi" \
  "ai:45.7.0.82:$tmp/ai-large.bin" >"$tmp/mkupfw-large.log"
size_k=$(stat -c %s "$data/kernel1.bin")
size_f=$(stat -c %s "$tmp/rootfs-large.ubi")
size_a=$(stat -c %s "$tmp/ai-large.bin")
for size in "$size_k" "$size_f" "$size_a"; do
  ((size % 2048 == 0)) || { echo "make-data: a large payload is not a multiple of 2 KiB" >&2; exit 1; }
done
((size_f >= 32 * 1024 * 1024)) || { echo "make-data: the large root file system is below 32 MiB" >&2; exit 1; }
cat >"$large/layout.sh" <<EOF
KT_LARGE_FS_OFFSET=$((2048 + size_k))
KT_LARGE_FS_SIZE=$size_f
KT_LARGE_AI_OFFSET=$((2048 + size_k + size_f))
KT_LARGE_AI_SIZE=$size_a
KT_LARGE_BLOB_MD5=$(md5sum <"$root/bin/blob" | cut -d' ' -f1)
EOF
rm -rf "$tmp"
