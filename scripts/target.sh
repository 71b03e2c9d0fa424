#!/usr/bin/env bash
# The camera's build (32-bit ARM Cortex-A7, hard float) and its tests under
# emulation (scripts/target.sh --setup: step 1 alone, after which the plain
# configure line of step 2 works by hand):
#   1. installs the cross compiler, qemu-user-static, qemu-user and the
#      JSON library when missing, and unpacks libsodium and libcrypto
#      (libssl-dev) for armhf into build/target-sysroot (unpacked, not
#      installed: installing them would install the armhf C library, which
#      the emulated programs would then load in place of the cross
#      compiler's);
#   2. builds the shipped program (update, which is also upctl when started
#      by that name through a link; static, stripped, without the simulated
#      board) in build/target-tool with the plain configure line
#        cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#          -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF -DUPDATE_WITH_SIM=OFF
#      (the toolchain finds the unpacked libsodium and libcrypto in
#      build/target-sysroot by itself; with UPDATE_TARGET_BUILD the folder is
#      named with UPDATE_TARGET_SYSROOT) and everything that
#      line builds, before any zlib for armhf is unpacked (the shipped
#      program needs none), prints its size and fails above 768 KiB (the tool itself is
#      never run here: without a simulated board it would reach this
#      machine's devices);
#   3. installs GoogleTest for armhf when missing and unpacks zlib for armhf
#      (for the tests and the CRC benchmark only) into the same folder;
#   4. builds the unit and simulated-board tests for armhf in build/target
#      and runs them under qemu-arm-static (a Cortex-A7) with ctest, leaving
#      out the long sweeps; the CRC-32 tests also run on an ARMv8 core model,
#      which has the CRC32 instructions;
#   5. runs the CRC-32 benchmark (portable path against zlib, both built for
#      armhf) and the verification step with and without a signature under
#      the same emulator;
#   6. counts guest instructions on the Cortex-A7 model (Debian's dynamically
#      linked qemu-arm, package qemu-user, with the counter plugin of
#      bench/qemu/, scripts/insn-figures.sh): the verification step's per
#      payload byte with and without a signature, and a whole update -u of
#      the 64 MiB benchmark image on a simulated board with and without a
#      key.
# Outside CI a machine that cannot install the tools skips the target run;
# with CI=true that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
setup_only=0
case "${1:-}" in
  --setup) setup_only=1 ;;
  "") ;;
  *)
    echo "usage: scripts/target.sh [--setup]" >&2
    exit 2
    ;;
esac
# UPDATE_JOBS caps the parallel jobs (default: every core).
jobs=${UPDATE_JOBS:-$(nproc)}
# UPDATE_TARGET_BUILD names other build folders (default build/target).
prefix=${UPDATE_TARGET_BUILD:-build/target}
sysroot=$root/$prefix-sysroot
tool_dir=$prefix-tool
test_dir=$prefix
max_tool_size=$((768 * 1024))
qemu=(qemu-arm-static -L /usr/arm-linux-gnueabihf)

setup_failed() {
  echo "target: $*" >&2
  if [[ ${CI:-} == true || $setup_only == 1 ]]; then
    echo "target: set-up failed" >&2
    exit 1
  fi
  echo "target: skipped (set-up failed outside CI)" >&2
  exit 0
}

installed() { dpkg -s "$1" >/dev/null 2>&1; }

apt_updated=0
apt_update() {
  if ((apt_updated == 0)); then
    apt-get update -qq || setup_failed "apt-get update failed"
    apt_updated=1
  fi
}

export DEBIAN_FRONTEND=noninteractive
echo "== target: set-up"
host_tools=()
# (The JSON library is header-only and has no architecture: the host's
# package serves the target build too.)
# (qemu-user's qemu-arm loads plugins, for the instruction counts; the static
# one, which runs the tests, does not.)
for p in g++-arm-linux-gnueabihf qemu-user-static qemu-user nlohmann-json3-dev; do
  installed "$p" || host_tools+=("$p")
done
if ((${#host_tools[@]})); then
  echo "Installing: ${host_tools[*]}"
  apt_update
  apt-get install -y -qq --no-install-recommends "${host_tools[@]}" ||
    setup_failed "cannot install ${host_tools[*]}"
fi

if ! grep -qx armhf <<<"$(dpkg --print-foreign-architectures)"; then
  dpkg --add-architecture armhf || setup_failed "cannot add the armhf architecture"
  apt_updated=0
fi
if ! grep -q 'Candidate: [0-9]' <<<"$(apt-cache policy zlib1g:armhf 2>/dev/null)"; then
  apt_update
fi

# Unpacks armhf packages into the sysroot.
unpack() {
  local debs=$sysroot/debs
  rm -rf "$debs"
  mkdir -p "$debs"
  (cd "$debs" && apt-get download "$@") || setup_failed "cannot download $*"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$sysroot" || setup_failed "cannot unpack $deb"
  done
}
sodium_header=$sysroot/usr/include/sodium.h
sodium_library=$sysroot/usr/lib/arm-linux-gnueabihf/libsodium.a
if [[ ! -f $sodium_header || ! -f $sodium_library ]]; then
  unpack libsodium-dev:armhf
  [[ -f $sodium_header && -f $sodium_library ]] || setup_failed "libsodium for armhf is incomplete"
fi
# libcrypto for SHA-256: libssl-dev carries the static libcrypto.a and the
# headers, the architecture's configuration header in its own folder.
crypto_header=$sysroot/usr/include/openssl/sha.h
crypto_config=$sysroot/usr/include/arm-linux-gnueabihf/openssl/configuration.h
crypto_library=$sysroot/usr/lib/arm-linux-gnueabihf/libcrypto.a
if [[ ! -f $crypto_header || ! -f $crypto_config || ! -f $crypto_library ]]; then
  unpack libssl-dev:armhf
  [[ -f $crypto_header && -f $crypto_config && -f $crypto_library ]] ||
    setup_failed "libcrypto for armhf (libssl-dev:armhf) is incomplete"
fi
if ((setup_only)); then
  echo "target: libsodium and libcrypto for armhf are unpacked in $sysroot"
  exit 0
fi

# The toolchain finds the unpacked libraries in the sysroot.
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake"
  -DUPDATE_TARGET_SYSROOT="$sysroot")

echo "== target: the shipped program, update and upctl (static, stripped, no simulator)"
# The configure line a camera build uses: no tests, no simulated board, and
# so no zlib (the tests' and the benchmark's) and no GoogleTest.
rm -f "$tool_dir/CMakeCache.txt"
cmake -S . -B "$tool_dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DBUILD_TESTING=OFF -DUPDATE_WITH_SIM=OFF >/dev/null
cmake --build "$tool_dir" -j"$jobs"
tool=$tool_dir/bin/update
# A static program asks for no dynamic loader (no INTERP header); a
# stripped one has no symbol table.
# (Outputs are read whole before grep: with pipefail, a grep -q that stops
# early could turn a match into a failed pipeline.)
headers=$(arm-linux-gnueabihf-readelf -lW "$tool")
sections=$(arm-linux-gnueabihf-readelf -SW "$tool")
if grep -q INTERP <<<"$headers"; then
  echo "target: $tool is not static" >&2
  exit 1
fi
if grep -q '\.symtab' <<<"$sections"; then
  echo "target: $tool is not stripped" >&2
  exit 1
fi
size=$(stat -c %s "$tool")
printf 'target: stripped static update (with upctl) for armhf: %d bytes (%d KiB; limit %d KiB)\n' \
  "$size" $(((size + 1023) / 1024)) $((max_tool_size / 1024))
if ((size > max_tool_size)); then
  echo "target: update is larger than $((max_tool_size / 1024)) KiB" >&2
  exit 1
fi


if ! installed libgtest-dev:armhf; then
  apt_update
  # An armhf package that needs a newer C library than the host's would
  # upgrade the host's own (the two must have the same version): refuse that.
  plan=$(apt-get install -s --no-install-recommends libgtest-dev:armhf 2>&1) ||
    setup_failed "libgtest-dev:armhf cannot be installed: $plan"
  host_arch=$(dpkg --print-architecture)
  if grep -E "^Inst (libc6|libc6-dev|libc-bin|libgcc-s1|libstdc\+\+6)(:$host_arch)? " <<<"$plan"; then
    setup_failed "installing libgtest-dev:armhf would change the host's C or C++ library"
  fi
  echo "Installing: libgtest-dev:armhf"
  apt-get install -y -qq --no-install-recommends libgtest-dev:armhf ||
    setup_failed "cannot install libgtest-dev:armhf"
fi

zlib_header=$sysroot/usr/include/zlib.h
zlib_library=$sysroot/usr/lib/arm-linux-gnueabihf/libz.a
if [[ ! -f $zlib_header || ! -f $zlib_library ]]; then
  unpack zlib1g-dev:armhf zlib1g:armhf
  [[ -f $zlib_header && -f $zlib_library ]] || setup_failed "zlib for armhf is incomplete"
fi

echo "== target: tests for armhf under qemu-arm-static"
cmake -S . -B "$test_dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DUPDATE_BUILD_SWEEPS=OFF -DZLIB_INCLUDE_DIR="$sysroot/usr/include" \
  -DZLIB_LIBRARY="$zlib_library" >/dev/null
cmake --build "$test_dir" -j"$jobs"
ctest --test-dir "$test_dir" -j"$jobs" --timeout 900 -LE sweep --output-on-failure

echo "== target: CRC-32 on an ARMv8 core model (CRC32 instructions)"
# The tests compare every path the core offers with zlib; the core model
# must offer the instructions, or they would test the portable path twice.
"${qemu[@]}" -cpu max "$test_dir/bin/crc32_ratio" 0.01 | tee "$test_dir/crc32-armv8.txt"
grep -q 'uses the armv8-crc path' "$test_dir/crc32-armv8.txt" ||
  { echo "target: the ARMv8 core model does not select the CRC32 instructions" >&2; exit 1; }
"${qemu[@]}" -cpu max "$test_dir/bin/common_tests" --gtest_filter='Crc32.*' --gtest_brief=1

echo "== target: CRC-32 speed on the Cortex-A7 model (portable path and zlib, both armhf)"
"${qemu[@]}" -cpu cortex-a7 "$test_dir/bin/crc32_ratio" 0.3

echo "== target: the verification step with and without a signature on the Cortex-A7 model (portable CRC-32 path)"
"${qemu[@]}" -cpu cortex-a7 "$test_dir/bin/signature_bench" 3

echo "== target: guest instructions of the verification step and of whole upgrades on the Cortex-A7 model"
scripts/insn-figures.sh "$test_dir"
