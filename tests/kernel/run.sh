#!/usr/bin/env bash
# The real-kernel tier: runs the host build of `update` (Linux platform) in a
# qemu guest on Debian's own kernel, with nandsim as the NAND chip, named
# partitions from the kernel's command-line partition parser, UBI and UBIFS.
#
# Everything comes from Debian's packages and is set up here when missing;
# the kernel, its modules and the partition-parser module are cached under
# build/kernel-cache/<kernel version>, so a second run only rebuilds the
# tool, the images and the initramfs.
#
# Under CI=true a tier that cannot run is a failure; elsewhere it is skipped
# with one line saying what is missing.
#
# Environment: KERNEL_TIER_KEEP=1 keeps the work directory (consoles,
# results) for inspection; KERNEL_TIER_TIMEOUT sets the limit of one boot in seconds (default
# 240); KERNEL_TIER_NO_BUILD=1 takes the programs already in build/h-kernel.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache_root=$root/build/kernel-cache
build_dir=$root/build/h-kernel
work=$root/build/kernel-work
boot_timeout=${KERNEL_TIER_TIMEOUT:-240}
started=$(date +%s)

say() { printf 'kernel tier: %s\n' "$*"; }

# Cannot run: a failure under CI, a one-line skip elsewhere.
cannot_run() {
  if [[ ${CI:-} == true ]]; then
    say "FAILED: cannot run: $*" >&2
    exit 1
  fi
  say "skipped: $*"
  exit 0
}

# ---------------------------------------------------------------- host tools
host_packages=(qemu-system-x86 busybox-static mtd-utils kmod dash u-boot-tools cpio
               cmake g++ make libgtest-dev zlib1g-dev)
ensure_host_packages() {
  local missing=() p arch
  arch=$(dpkg --print-architecture)
  for p in "${host_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || dpkg -s "$p:$arch" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) != 0 ]]; then
    cannot_run "packages missing and not root to install them: ${missing[*]}"
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || cannot_run "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    cannot_run "could not install ${missing[*]}"
}

# ------------------------------------------------------------------- kernel
# The kernel version that Debian's linux-image-amd64 depends on right now.
resolve_kernel() {
  local dep
  dep=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [[ -z $dep ]]; then
    apt-get update -qq >/dev/null 2>&1 || true
    dep=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  fi
  [[ -n $dep ]] || cannot_run "cannot resolve the kernel version of linux-image-amd64"
  kernel_package=$dep
  kernel_version=${dep#linux-image-}
  kernel_series=$(echo "$kernel_version" | cut -d. -f1,2)
}

# Modules the guest loads, in dependency order.
guest_modules=(mtd bch nandcore nand nandsim ubi crc16 zstd_compress zstd ubifs
               virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
               virtio_blk)

# Downloads and unpacks the kernel (without installing it), installs the
# matching headers and builds cmdlinepart.ko from the kernel's own source.
ensure_kernel() {
  kernel_dir=$cache_root/$kernel_version
  [[ -f $kernel_dir/ready ]] && return 0
  local t0 dl package_version m path
  t0=$(date +%s)
  say "setting up kernel $kernel_version"
  # Artefacts of kernels Debian no longer points at are of no further use.
  if [[ -d $cache_root ]]; then
    find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -name "$kernel_version" -exec rm -rf {} +
  fi
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir/modules"
  dl=$kernel_dir/download
  mkdir -p "$dl"
  package_version=$(apt-cache policy "$kernel_package" | awk '/Candidate:/ {print $2}')
  (cd "$dl" && apt-get download -q "$kernel_package" "linux-source-$kernel_series=$package_version" \
    >"$kernel_dir/download.log" 2>&1) ||
    { cat "$kernel_dir/download.log" >&2; cannot_run "cannot download $kernel_package and linux-source-$kernel_series"; }
  dpkg-deb -x "$dl/${kernel_package}_"*.deb "$dl/image"
  cp "$dl/image/boot/vmlinuz-$kernel_version" "$kernel_dir/vmlinuz"
  for m in "${guest_modules[@]}"; do
    path=$(find "$dl/image/lib/modules/$kernel_version" -name "$m.ko" -print -quit)
    [[ -n $path ]] || cannot_run "module $m.ko not in $kernel_package"
    cp "$path" "$kernel_dir/modules/"
  done

  if [[ ! -d /usr/src/linux-headers-$kernel_version ]]; then
    [[ $(id -u) == 0 ]] || cannot_run "linux-headers-$kernel_version missing"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-upgrade \
      "linux-headers-$kernel_version" >/dev/null 2>&1 ||
      cannot_run "cannot install linux-headers-$kernel_version"
  fi
  mkdir -p "$dl/cmdlinepart"
  dpkg-deb --fsys-tarfile "$dl/linux-source-$kernel_series"_*.deb |
    tar -xO "./usr/src/linux-source-$kernel_series.tar.xz" | xz -dc -T0 |
    tar -xO "linux-source-$kernel_series/drivers/mtd/parsers/cmdlinepart.c" \
      >"$dl/cmdlinepart/cmdlinepart.c"
  echo 'obj-m := cmdlinepart.o' >"$dl/cmdlinepart/Kbuild"
  make -s -C "/usr/src/linux-headers-$kernel_version" M="$dl/cmdlinepart" modules >/dev/null 2>&1 ||
    cannot_run "cannot build cmdlinepart.ko against linux-headers-$kernel_version"
  cp "$dl/cmdlinepart/cmdlinepart.ko" "$kernel_dir/modules/"
  rm -rf "$dl"
  touch "$kernel_dir/ready"
  say "kernel set up in $(($(date +%s) - t0)) s"
}

# ---------------------------------------------------------------- host build
build_tools() {
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DUPDATE_WITH_SIM=OFF \
    -DUPDATE_BUILD_BENCH=OFF >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; return 1; }
  cmake --build "$build_dir" -j"$(nproc)" --target update mkupfw kernel_guest \
    >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; return 1; }
}

# ---------------------------------------------------------------- initramfs
# Copies a program and the shared libraries it needs into the staging tree.
stage_program() {
  local program=$1 dest=${2:-$1} lib
  mkdir -p "$stage$(dirname "$dest")"
  cp -L "$program" "$stage$dest"
  for lib in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*'); do
    [[ -e $stage$lib ]] && continue
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
}

build_initramfs() {
  stage=$work/stage
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,lib/kt,dev,proc,sys,tmp,mnt,kt}
  cp /bin/busybox "$stage/bin/busybox"
  local applet
  for applet in $(/bin/busybox --list); do
    [[ $applet == sh || $applet == busybox ]] && continue
    ln -s busybox "$stage/bin/$applet"
  done
  # A shell that searches PATH, so that commands the tool runs can be recorded.
  stage_program /bin/dash /bin/sh
  local tool
  for tool in flash_erase ubiattach ubidetach mtdinfo; do
    stage_program "/usr/sbin/$tool"
  done
  cp "$kernel_dir"/modules/*.ko "$stage/lib/kt/"
  stage_program "$build_dir/bin/update" /usr/bin/update
  stage_program "$build_dir/bin/kernel_guest" /usr/bin/kernel_guest
  cp "$here/guest/init" "$stage/init"
  cp "$here"/guest/*.sh "$stage/kt/"
  cp -r "$here/guest/scenarios" "$stage/kt/"
  cp -r "$work/data" "$stage/kt/data"
  chmod +x "$stage/init"
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
}

# ------------------------------------------------------------------ images
build_data() {
  local data=$work/data
  rm -rf "$data"
  mkdir -p "$data"
  KT_DATA=$data KT_MKUPFW=$build_dir/bin/mkupfw "$here/make-data.sh" >"$work/data.log" 2>&1 ||
    { cat "$work/data.log" >&2; say "FAILED: the guest's data could not be made" >&2; exit 1; }
}

# -------------------------------------------------------------------- boots
accel_options() {
  if grep -qE '\b(vmx|svm)\b' /proc/cpuinfo && [[ -w /dev/kvm ]]; then
    echo "-accel kvm -cpu host"
  else
    echo "-accel tcg"
  fi
}

# boot NAME CMDLINE: one guest; its results land in $work/NAME.results.
boot() {
  local name=$1 cmdline=$2 t0 status=0
  t0=$(date +%s%N)
  # shellcheck disable=SC2046
  timeout --foreground -k 5 "$boot_timeout" qemu-system-x86_64 $(accel_options) -m 512 -smp 1 \
    -nodefaults -no-reboot -display none -monitor none \
    -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.gz" \
    -append "$cmdline" \
    -drive "file=$work/chip.img,if=virtio,format=raw" \
    -serial "file:$work/$name.console" -serial "file:$work/$name.results" \
    </dev/null >"$work/$name.qemu" 2>&1 || status=$?
  boot_ms[$name]=$((($(date +%s%N) - t0) / 1000000))
  if ((status == 124 || status == 137)); then
    echo "KT boot $name FAIL timed out after ${boot_timeout} s" >>"$work/$name.results"
  elif ((status != 0)); then
    echo "KT boot $name FAIL qemu exited with $status" >>"$work/$name.results"
  fi
  if ! grep -q "^KT-END" "$work/$name.results" 2>/dev/null; then
    echo "KT boot $name FAIL the guest did not finish its scenarios" >>"$work/$name.results"
  fi
}

# ------------------------------------------------------------------- report
declare -A boot_ms
passed=0
failed=0
report() {
  local name=$1 line tag scenario word rest
  tr -d '\r' <"$work/$name.results" >"$work/$name.clean"
  while IFS= read -r line; do
    read -r tag scenario word rest <<<"$line"
    case $tag/$word in
      KT/ok) passed=$((passed + 1)) ;;
      KT/FAIL)
        failed=$((failed + 1))
        echo "  FAIL: $scenario: $rest"
        ;;
      KT-LOG/*) echo "    ${line#KT-LOG }" ;;
    esac
  done <"$work/$name.clean"
  awk '/^KT / { if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
       /^KT / { total[$2]++ }
       /^KT / && $3 == "FAIL" { bad[$2]++ }
       END { for (i = 1; i <= n; i++) {
               s = order[i]
               if (s in bad) printf "  %-20s FAIL (%d of %d checks failed)\n", s, bad[s], total[s]
               else printf "  %-20s ok (%d checks)\n", s, total[s] } }' "$work/$name.clean"
}

# --------------------------------------------------------------------- main
command -v apt-get >/dev/null || cannot_run "not a Debian system (no apt-get)"
[[ $(uname -m) == x86_64 ]] || cannot_run "needs an x86-64 host"
ensure_host_packages
resolve_kernel
ensure_kernel
rm -rf "$work"
mkdir -p "$work"
if [[ ${KERNEL_TIER_NO_BUILD:-} != 1 ]]; then
  say "building update, mkupfw and kernel_guest in ${build_dir#"$root"/}"
  build_tools || { say "FAILED: the host build failed" >&2; exit 1; }
fi
build_data
build_initramfs
setup_seconds=$(($(date +%s) - started))

# Boot 1: every scenario on a fresh chip; the chip after the upgrade with
# bad blocks is saved to the virtio disk for boot 2.
truncate -s 0 "$work/chip.img"
truncate -s 128M "$work/chip.img"
base_cmdline="console=ttyS0 panic=-1 loglevel=4"
boot first "ubi.mtd=fs1 $base_cmdline kt.boot=1"
report first
# Boot 2: the next boot takes the bootargs that the tool stored as its
# kernel command line.
stored=$(sed -n 's/^KT-BOOTARGS //p' "$work/first.clean" | tail -1)
if [[ -n $stored ]]; then
  boot second "$stored $base_cmdline kt.boot=2"
  report second
else
  echo "  FAIL: boot 1 reported no stored bootargs; the next-boot scenario did not run"
  failed=$((failed + 1))
fi

total=$(($(date +%s) - started))
printf 'kernel tier: kernel %s; set-up %d s, boot 1 %d.%03d s, boot 2 %d.%03d s, whole tier %d s\n' \
  "$kernel_version" "$setup_seconds" $((${boot_ms[first]:-0} / 1000)) $((${boot_ms[first]:-0} % 1000)) \
  $((${boot_ms[second]:-0} / 1000)) $((${boot_ms[second]:-0} % 1000)) "$total"
echo "kernel: $passed passed, $failed failed"
if [[ ${KERNEL_TIER_KEEP:-} != 1 && $failed == 0 ]]; then
  rm -rf "$work"
else
  say "guest consoles and results kept in ${work#"$root"/}"
fi
((failed == 0))
