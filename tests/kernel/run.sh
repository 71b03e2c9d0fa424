#!/usr/bin/env bash
# The real-kernel tier: runs `update` (Linux platform) in a qemu guest on
# Debian's own kernel, with nandsim as the NAND chip, named partitions from
# the kernel's command-line partition parser, UBI and UBIFS.
#
#   tests/kernel/run.sh                 x86-64: the host build on Debian's
#                                       amd64 kernel
#   tests/kernel/run.sh --arch armhf    the camera's architecture: the
#                                       shipped static, stripped MinSizeRel
#                                       build on Debian's 32-bit armmp kernel
#                                       (qemu's virt machine, a Cortex-A7)
#
# Both run the same scenarios (tests/kernel/guest). Everything comes from
# Debian's packages and is set up here when missing; the kernel, its modules,
# the partition-parser module (and for armhf the guest's user space) are
# cached under build/kernel-cache[-armhf]/<kernel version>, so a second run
# only rebuilds the tool, the images and the initramfs. Packages of the
# other architecture are downloaded and unpacked, never installed.
#
# Under CI=true a tier that cannot run is a failure; elsewhere it is skipped
# with one line saying what is missing.
#
# Environment: KERNEL_TIER_KEEP=1 keeps the work directory (consoles,
# results) for inspection; KERNEL_TIER_TIMEOUT sets the limit of one boot in
# seconds (default 240, 600 for armhf); KERNEL_TIER_NO_BUILD=1 takes the
# programs already built; KERNEL_TIER_ONLY=PREFIX runs only the first boot's
# scenarios whose file name starts with PREFIX (e.g. 19-streamed) and no
# second boot, for working on one scenario.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
started=$(date +%s)

arch=x86_64
while (($#)); do
  case $1 in
    --arch) arch=${2:-}; shift 2 || shift ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    *) echo "usage: tests/kernel/run.sh [--arch x86_64|armhf]" >&2; exit 2 ;;
  esac
done

# What differs between the architectures. The modules to load are the
# transport the guest needs and the flash stack, with the compressors that
# UBIFS asks the crypto layer for when it loads (lzo, deflate, zstd: no
# module dependency names them); which of them (and of their dependencies)
# are modules at all is read from the kernel itself.
case $arch in
  x86_64 | amd64)
    arch=x86_64
    tier="kernel tier"
    deb_arch=amd64
    kernel_meta=linux-image-amd64
    cache_root=$root/build/kernel-cache
    build_dir=$root/build/h-kernel
    board_build_dir=$root/build/release
    work=$root/build/kernel-work
    qemu="qemu-system-x86_64"
    console=ttyS0
    results_device=/dev/ttyS1
    wanted_modules=(virtio_pci virtio_blk nandsim lzo deflate zstd ubifs)
    boot_timeout=${KERNEL_TIER_TIMEOUT:-240}
    ;;
  armhf)
    tier="kernel tier (armhf)"
    deb_arch=armhf
    kernel_meta=linux-image-armmp
    cache_root=$root/build/kernel-cache-armhf
    build_dir=$root/build/a-kernel
    board_build_dir=$root/build/release
    work=$root/build/kernel-work-armhf
    qemu="qemu-system-arm"
    qemu_cpu=cortex-a7
    console=ttyAMA0
    # The virt machine has one serial port: results go to a virtio console.
    results_device=/dev/hvc0
    wanted_modules=(virtio_mmio virtio_blk virtio_console nandsim lzo deflate zstd ubifs)
    boot_timeout=${KERNEL_TIER_TIMEOUT:-600}
    ;;
  *) echo "run.sh: unknown architecture '$arch' (x86_64 or armhf)" >&2; exit 2 ;;
esac

say() { printf '%s: %s\n' "$tier" "$*"; }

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
host_packages=(busybox-static mtd-utils kmod dash u-boot-tools cpio cmake g++ make
               libgtest-dev zlib1g-dev libsodium-dev libssl-dev)
if [[ $arch == armhf ]]; then
  host_packages+=(qemu-system-arm g++-arm-linux-gnueabihf qemu-user-static binutils-arm-linux-gnueabihf)
else
  host_packages+=(qemu-system-x86)
fi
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

# Packages of the guest's architecture can be downloaded once dpkg knows it.
ensure_foreign_arch() {
  [[ $deb_arch == "$(dpkg --print-architecture)" ]] && return 0
  grep -qx "$deb_arch" <<<"$(dpkg --print-foreign-architectures)" && return 0
  [[ $(id -u) == 0 ]] || cannot_run "dpkg does not know the $deb_arch architecture and not root to add it"
  dpkg --add-architecture "$deb_arch" || cannot_run "cannot add the $deb_arch architecture"
  apt-get update -qq || cannot_run "apt-get update failed"
}

# ------------------------------------------------------------------- kernel
# The kernel version that Debian's kernel meta-package depends on right now.
resolve_kernel() {
  local dep
  dep=$(apt-cache depends "$kernel_meta:$deb_arch" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [[ -z $dep ]]; then
    apt-get update -qq >/dev/null 2>&1 || true
    dep=$(apt-cache depends "$kernel_meta:$deb_arch" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  fi
  [[ -n $dep ]] || cannot_run "cannot resolve the kernel version of $kernel_meta"
  kernel_package=${dep%:*}
  kernel_version=${kernel_package#linux-image-}
  kernel_series=$(echo "$kernel_version" | cut -d. -f1,2)
}

# module_closure NAME...: appends to load_order the modules of the unpacked
# kernel that loading NAME takes, each after its dependencies (modinfo's
# "depends"); a name built into the kernel (modules.builtin) needs nothing.
declare -A module_seen
load_order=()
module_closure() {
  local m path deps
  for m in "$@"; do
    [[ -n ${module_seen[$m]:-} ]] && continue
    module_seen[$m]=1
    grep -qE "/(${m}|${m//_/-})\.ko$" "$modules_root/modules.builtin" && continue
    path=$(find "$modules_root" \( -name "$m.ko" -o -name "${m//_/-}.ko" \) -print -quit)
    [[ -n $path ]] || cannot_run "module $m is neither built into nor shipped with $kernel_package"
    deps=$(modinfo -F depends "$path")
    # shellcheck disable=SC2086
    module_closure ${deps//,/ }
    cp "$path" "$kernel_dir/modules/$m.ko"
    load_order+=("$m")
  done
}

# The guest's user space for armhf: busybox, dash and the mtd-utils
# programs with the C library they need, zlib for the guest program, and
# libsodium and libcrypto (libssl-dev: their static libraries) for update.
guest_userland_packages=(busybox-static dash mtd-utils libc6 zlib1g-dev libsodium-dev libssl-dev)

# Downloads and unpacks the kernel (without installing it) and builds
# cmdlinepart.ko from the kernel's own source against its headers: on the
# host's architecture the installed headers, on another one its headers
# downloaded and unpacked, built with the cross compiler and the host's own
# linux-kbuild of the same version.
# The cache's layout: a cache made by an earlier layout is made again.
cache_layout=4
ensure_kernel() {
  kernel_dir=$cache_root/$kernel_version
  [[ $(cat "$kernel_dir/ready" 2>/dev/null) == "layout $cache_layout" ]] && return 0
  rm -rf "$kernel_dir"
  local t0 dl package_version m headers kbuild_version make_args=() packages p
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
  package_version=$(apt-cache policy "$kernel_package:$deb_arch" | awk '/Candidate:/ {print $2}')
  packages=("$kernel_package:$deb_arch" "linux-source-$kernel_series=$package_version")
  if [[ $deb_arch != "$(dpkg --print-architecture)" ]]; then
    packages+=("linux-headers-$kernel_version:$deb_arch"
               "linux-headers-${kernel_version%-*}-common=$package_version")
    for p in "${guest_userland_packages[@]}"; do packages+=("$p:$deb_arch"); done
  fi
  (cd "$dl" && apt-get download -q "${packages[@]}" >"$kernel_dir/download.log" 2>&1) ||
    { cat "$kernel_dir/download.log" >&2; cannot_run "cannot download ${packages[*]}"; }
  dpkg-deb -x "$dl/${kernel_package}_"*.deb "$dl/image"
  cp "$dl/image/boot/vmlinuz-$kernel_version" "$kernel_dir/vmlinuz"
  modules_root=$dl/image/lib/modules/$kernel_version
  module_closure "${wanted_modules[@]}"
  # nandsim is loaded by each scenario's chip; the rest once per boot.
  printf '%s\n' "${load_order[@]}" | grep -vx nandsim >"$kernel_dir/modules/order"

  if [[ $deb_arch == "$(dpkg --print-architecture)" ]]; then
    headers=/usr/src/linux-headers-$kernel_version
    if [[ ! -d $headers ]]; then
      [[ $(id -u) == 0 ]] || cannot_run "linux-headers-$kernel_version missing"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-upgrade \
        "linux-headers-$kernel_version" >/dev/null 2>&1 ||
        cannot_run "cannot install linux-headers-$kernel_version"
    fi
  else
    # The headers' scripts and tools link to ../../lib/linux-kbuild-<series>:
    # the host's programs of the same kernel version.
    kbuild_version=$(dpkg-query -W -f '${Version}' "linux-kbuild-$kernel_series" 2>/dev/null || true)
    if [[ $kbuild_version != "$package_version" ]]; then
      [[ $(id -u) == 0 ]] || cannot_run "linux-kbuild-$kernel_series $package_version missing"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-upgrade \
        "linux-kbuild-$kernel_series=$package_version" >/dev/null 2>&1 ||
        cannot_run "cannot install linux-kbuild-$kernel_series $package_version"
    fi
    for p in "$dl"/linux-headers-*.deb; do dpkg-deb -x "$p" "$dl/headers"; done
    mkdir -p "$dl/headers/usr/lib"
    ln -s "/usr/lib/linux-kbuild-$kernel_series" "$dl/headers/usr/lib/linux-kbuild-$kernel_series"
    headers=$dl/headers/usr/src/linux-headers-$kernel_version
    # Its Makefile includes the -common one by its installed path.
    sed -i "s|^include /usr/src/|include $dl/headers/usr/src/|" "$headers/Makefile"
    make_args=(ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-)

    local userland=$kernel_dir/userland
    for p in "${guest_userland_packages[@]}"; do
      dpkg-deb -x "$dl/${p}_"*"_$deb_arch.deb" "$userland" ||
        cannot_run "cannot unpack $p:$deb_arch"
    done
  fi
  mkdir -p "$dl/cmdlinepart"
  dpkg-deb --fsys-tarfile "$dl/linux-source-$kernel_series"_*.deb |
    tar -xO "./usr/src/linux-source-$kernel_series.tar.xz" | xz -dc -T0 |
    tar -xO "linux-source-$kernel_series/drivers/mtd/parsers/cmdlinepart.c" \
      >"$dl/cmdlinepart/cmdlinepart.c"
  echo 'obj-m := cmdlinepart.o' >"$dl/cmdlinepart/Kbuild"
  make -s -C "$headers" M="$dl/cmdlinepart" "${make_args[@]}" modules >"$dl/cmdlinepart.log" 2>&1 ||
    { tail -20 "$dl/cmdlinepart.log" >&2; cannot_run "cannot build cmdlinepart.ko against linux-headers-$kernel_version"; }
  cp "$dl/cmdlinepart/cmdlinepart.ko" "$kernel_dir/modules/"
  rm -rf "$dl"
  echo "layout $cache_layout" >"$kernel_dir/ready"
  say "kernel set up in $(($(date +%s) - t0)) s"
}

# ------------------------------------------------------------------ builds
# The host tools the tiers run besides the guest's programs: the simulated
# board and the tool built with it (the chip that make-board.sh exports for
# the guest comes from an upgrade on that board), and for armhf the host's
# mkupfw. They are the release build's own (scripts/build.sh release, which
# scripts/test.sh has made by then): a tier builds only these targets there,
# configuring that build first when it does not exist yet.
build_board_tools() {
  if [[ ! -f $board_build_dir/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$board_build_dir" -DCMAKE_BUILD_TYPE=Release >"$work/cmake-board.log" 2>&1 ||
      { cat "$work/cmake-board.log" >&2; return 1; }
  fi
  cmake --build "$board_build_dir" -j"$(nproc)" --target boardsim update mkupfw \
    >"$work/build-board.log" 2>&1 || { tail -40 "$work/build-board.log" >&2; return 1; }
}

# x86-64: update, mkupfw and kernel_guest built for the host as the camera's
# tool is built (MinSizeRel, no simulated board, no tests). armhf: update
# and kernel_guest built for the camera the way scripts/target.sh builds the
# shipped tool (MinSizeRel: static, stripped, no simulated board), with zlib
# for armhf from the cache, and the release build's mkupfw.
build_tools() {
  build_board_tools || return 1
  if [[ $arch == x86_64 ]]; then
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATE_WITH_SIM=OFF \
      -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_KERNEL_GUEST=ON \
      >"$work/cmake.log" 2>&1 ||
      { cat "$work/cmake.log" >&2; return 1; }
    cmake --build "$build_dir" -j"$(nproc)" --target update mkupfw kernel_guest \
      >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; return 1; }
    return 0
  fi
  local userland=$kernel_dir/userland targets=(update kernel_guest)
  cmake -S "$root" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATE_WITH_SIM=OFF -DUPDATE_BUILD_TESTS=OFF \
    -DUPDATE_BUILD_BENCH=OFF -DUPDATE_BUILD_KERNEL_GUEST=ON \
    -DZLIB_INCLUDE_DIR="$userland/usr/include" \
    -DZLIB_LIBRARY="$userland/usr/lib/arm-linux-gnueabihf/libz.a" \
    -DUPDATE_SODIUM_INCLUDE_DIR="$userland/usr/include" \
    -DUPDATE_SODIUM_LIBRARY="$userland/usr/lib/arm-linux-gnueabihf/libsodium.a" \
    -DUPDATE_CRYPTO_INCLUDE_DIR="$userland/usr/include" \
    -DUPDATE_CRYPTO_LIBRARY="$userland/usr/lib/arm-linux-gnueabihf/libcrypto.a" \
    >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; return 1; }
  # The camera's other programs, once the build knows them.
  grep -q '^\.\.\. upctl$' <<<"$(cmake --build "$build_dir" --target help)" && targets+=(upctl)
  cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}" >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log" >&2; return 1; }
}

# The programs under test, described as the output names them; for armhf
# they must be the shipped kind: static (no INTERP header) and stripped (no
# symbol table).
describe_tools() {
  local tool=$build_dir/bin/update build_type headers sections
  mkupfw=$build_dir/bin/mkupfw
  [[ $arch == armhf ]] && mkupfw=$board_build_dir/bin/mkupfw
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  tool_size=$(stat -c %s "$tool")
  tool_description="update $tool_size bytes, $build_type"
  [[ $arch == x86_64 ]] && return 0
  headers=$(arm-linux-gnueabihf-readelf -hlW "$tool")
  sections=$(arm-linux-gnueabihf-readelf -SW "$tool")
  if ! grep -q 'Machine: *ARM' <<<"$headers" || grep -q INTERP <<<"$headers" ||
    grep -q '\.symtab' <<<"$sections" || [[ $build_type != MinSizeRel ]]; then
    say "FAILED: $tool is not the shipped build (32-bit ARM, static, stripped, MinSizeRel)" >&2
    exit 1
  fi
  tool_description+=", static, stripped, 32-bit ARM"
}

# ---------------------------------------------------------------- initramfs
# Copies a program and the shared libraries it needs into the staging tree:
# x86-64 programs with the host's libraries (ldd), armhf ones with those of
# the unpacked armhf packages (the ELF's NEEDED entries, followed through).
stage_program() {
  local program=$1 dest=${2:-$1} lib
  mkdir -p "$stage$(dirname "$dest")"
  cp -L "$program" "$stage$dest"
  if [[ $arch == armhf ]]; then
    stage_armhf_libraries "$program"
    return 0
  fi
  for lib in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*'); do
    [[ -e $stage$lib ]] && continue
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
}

stage_armhf_libraries() {
  local elf=$1 userland=$kernel_dir/userland name dir found interp
  interp=$(arm-linux-gnueabihf-readelf -lW "$elf" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
  if [[ -n $interp && ! -e $stage$interp ]]; then
    mkdir -p "$stage$(dirname "$interp")"
    cp -L "$userland$interp" "$stage$interp"
  fi
  for name in $(arm-linux-gnueabihf-readelf -dW "$elf" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    found=
    for dir in /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /lib; do
      if [[ -e $stage$dir/$name ]]; then found=staged; break; fi
      if [[ -e $userland$dir/$name ]]; then
        mkdir -p "$stage$dir"
        cp -L "$userland$dir/$name" "$stage$dir/$name"
        stage_armhf_libraries "$userland$dir/$name"
        found=copied
        break
      fi
    done
    [[ -n $found ]] || cannot_run "$name (needed by ${elf##*/}) is not in the armhf packages"
  done
}

build_initramfs() {
  stage=$work/stage
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,lib/kt,dev,proc,sys,tmp,mnt,kt}
  local busybox=/bin/busybox sbin=/usr/sbin applets
  if [[ $arch == armhf ]]; then
    busybox=$kernel_dir/userland/bin/busybox
    sbin=$kernel_dir/userland/usr/sbin
    applets=$(qemu-arm-static "$busybox" --list)
  else
    applets=$("$busybox" --list)
  fi
  cp "$busybox" "$stage/bin/busybox"
  local applet
  for applet in $applets; do
    [[ $applet == sh || $applet == busybox ]] && continue
    ln -s busybox "$stage/bin/$applet"
  done
  # A shell that searches PATH, so that commands the tool runs can be recorded.
  if [[ $arch == armhf ]]; then
    stage_program "$kernel_dir/userland/bin/dash" /bin/sh
  else
    stage_program /bin/dash /bin/sh
  fi
  local tool
  for tool in flash_erase ubiattach ubidetach ubinfo mtdinfo nanddump; do
    stage_program "$sbin/$tool" "/usr/sbin/$tool"
  done
  cp "$kernel_dir"/modules/*.ko "$kernel_dir/modules/order" "$stage/lib/kt/"
  stage_program "$build_dir/bin/update" /usr/bin/update
  # upctl is update started by that name: a link, as on the camera.
  [[ -L $build_dir/bin/upctl ]] && ln -sf update "$stage/usr/bin/upctl"
  stage_program "$build_dir/bin/kernel_guest" /usr/bin/kernel_guest
  cp "$here/guest/init" "$stage/init"
  cp "$here"/guest/*.sh "$stage/kt/"
  cp -r "$here/guest/scenarios" "$stage/kt/"
  cp -r "$work/data" "$stage/kt/data"
  # What the scenarios need to know of the machine.
  {
    echo "KT_ARCH=$arch"
    echo "KT_MEM_CHECK=\"$mem_check\""
  } >"$stage/kt/machine.sh"
  chmod +x "$stage/init"
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
  # The large upgrade image only for the first boot, as a second archive
  # appended to the first: the second boot runs with the 256 MiB of the
  # stored bootargs.
  mkdir -p "$work/large-stage/kt"
  mv "$work/large" "$work/large-stage/kt/large"
  (cd "$work/large-stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/large.cpio.gz"
  cat "$work/initramfs.gz" "$work/large.cpio.gz" >"$work/initramfs-first.gz"
  rm -rf "$work/large-stage" "$work/large.cpio.gz"
}

# ------------------------------------------------------------------ images
build_data() {
  local data=$work/data
  rm -rf "$data"
  mkdir -p "$data" "$work/large"
  KT_DATA=$data KT_LARGE=$work/large KT_MKUPFW=$mkupfw "$here/make-data.sh" >"$work/data.log" 2>&1 ||
    { cat "$work/data.log" >&2; say "FAILED: the guest's data could not be made" >&2; exit 1; }
  KT_DATA=$data KT_BOARDSIM=$board_build_dir/bin/boardsim KT_BOARD_UPDATE=$board_build_dir/bin/update \
    KT_MKUPFW=$mkupfw "$here/make-board.sh" >"$work/board.log" 2>&1 ||
    { cat "$work/board.log" >&2; say "FAILED: the simulated board's chip could not be made" >&2; exit 1; }
  # The register window is checked where /dev/mem is readable without
  # holding RAM: on a PC the BIOS area below 1 MiB (the kernel's read() of
  # /dev/mem serves it too); on the virt machine the second flash bank,
  # which holds a known pattern (the kernel's read() serves only RAM there).
  if [[ $arch == armhf ]]; then
    head -c 4096 /dev/urandom >"$data/flash1.head"
    cp "$data/flash1.head" "$work/flash1.img"
    truncate -s 64M "$work/flash1.img"
    mem_check="0x4000010 /kt/data/flash1.head 16"
  else
    mem_check="0xf0010"
  fi
}

# -------------------------------------------------------------------- boots
accel_options() {
  if [[ $arch == x86_64 ]] && grep -qE '\b(vmx|svm)\b' /proc/cpuinfo && [[ -w /dev/kvm ]]; then
    echo "-accel kvm -cpu host"
  elif [[ $arch == x86_64 ]]; then
    echo "-accel tcg"
  else
    echo "-accel tcg -cpu $qemu_cpu"
  fi
}

# The machine: its chip disk (for saving the chip between boots) and the
# port the results go to.
machine_options() {
  local name=$1
  if [[ $arch == x86_64 ]]; then
    echo "-drive file=$work/chip.img,if=virtio,format=raw"
    echo "-serial file:$work/$name.console -serial file:$work/$name.results"
  else
    echo "-M virt -drive file=$work/chip.img,if=none,id=chip,format=raw"
    echo "-device virtio-blk-device,drive=chip"
    echo "-drive file=$work/flash1.img,if=pflash,unit=1,format=raw,readonly=on"
    echo "-serial file:$work/$name.console"
    echo "-device virtio-serial-device -chardev file,id=results,path=$work/$name.results"
    echo "-device virtconsole,chardev=results"
  fi
}

# boot NAME INITRAMFS CMDLINE: one guest; its results land in $work/NAME.results.
boot() {
  local name=$1 initramfs=$2 cmdline=$3 t0 status=0
  t0=$(date +%s%N)
  # shellcheck disable=SC2046
  timeout --foreground -k 5 "$boot_timeout" "$qemu" $(accel_options) -m 512 -smp 1 \
    -nodefaults -no-reboot -display none -monitor none \
    -kernel "$kernel_dir/vmlinuz" -initrd "$initramfs" \
    -append "$cmdline" $(machine_options "$name") \
    </dev/null >"$work/$name.qemu" 2>&1 || status=$?
  boot_ms[$name]=$((($(date +%s%N) - t0) / 1000000))
  if ((status == 124 || status == 137)); then
    echo "KT boot FAIL $name: timed out after ${boot_timeout} s" >>"$work/$name.results"
  elif ((status != 0)); then
    echo "KT boot FAIL $name: qemu exited with $status" >>"$work/$name.results"
  fi
  if ! grep -q "^KT-END" "$work/$name.results" 2>/dev/null; then
    echo "KT boot FAIL $name: the guest did not finish its scenarios" >>"$work/$name.results"
  fi
}

# ------------------------------------------------------------------- report
declare -A boot_ms
guest_cpu=unknown
peak_memory=()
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
      KT-INFO/*)
        [[ $scenario == cpu ]] && guest_cpu="$word $rest"
        [[ $scenario == memory ]] && peak_memory+=("$word $rest")
        ;;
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
ensure_foreign_arch
resolve_kernel
ensure_kernel
rm -rf "$work"
mkdir -p "$work"
if [[ ${KERNEL_TIER_NO_BUILD:-} != 1 ]]; then
  say "building update, mkupfw and kernel_guest in ${build_dir#"$root"/}, boardsim in ${board_build_dir#"$root"/}"
  build_tools || { say "FAILED: the build failed" >&2; exit 1; }
fi
describe_tools
say "programs under test: $tool_description"
build_data
build_initramfs
setup_seconds=$(($(date +%s) - started))

# Boot 1: every scenario on a fresh chip; the chip after the upgrade with
# bad blocks is saved to the virtio disk for boot 2.
truncate -s 0 "$work/chip.img"
truncate -s 128M "$work/chip.img"
base_cmdline="console=$console panic=-1 loglevel=4 kt.results=$results_device"
only=${KERNEL_TIER_ONLY:-}
boot first "$work/initramfs-first.gz" "ubi.mtd=fs1 $base_cmdline kt.boot=1${only:+ kt.only=$only}"
report first
# Boot 2: the next boot takes the bootargs that the tool stored as its
# kernel command line.
stored=$(sed -n 's/^KT-BOOTARGS //p' "$work/first.clean" | tail -1)
if [[ -n $only ]]; then
  say "only the first boot's scenarios $only*: no second boot"
elif [[ -n $stored ]]; then
  boot second "$work/initramfs.gz" "$stored $base_cmdline kt.boot=2"
  report second
else
  echo "  FAIL: boot 1 reported no stored bootargs; the next-boot scenario did not run"
  failed=$((failed + 1))
fi

total=$(($(date +%s) - started))
say "kernel $kernel_version; CPU ${qemu_cpu:+$qemu_cpu, }$guest_cpu; $tool_description"
for line in "${peak_memory[@]}"; do say "peak memory, $line"; done
printf '%s: set-up %d s, boot 1 %d.%03d s, boot 2 %d.%03d s, whole tier %d s\n' \
  "$tier" "$setup_seconds" $((${boot_ms[first]:-0} / 1000)) $((${boot_ms[first]:-0} % 1000)) \
  $((${boot_ms[second]:-0} / 1000)) $((${boot_ms[second]:-0} % 1000)) "$total"
echo "${tier%% tier*}${tier#kernel tier}: $passed passed, $failed failed"
if [[ ${KERNEL_TIER_KEEP:-} != 1 && $failed == 0 ]]; then
  rm -rf "$work"
else
  say "guest consoles and results kept in ${work#"$root"/}"
fi
((failed == 0))
