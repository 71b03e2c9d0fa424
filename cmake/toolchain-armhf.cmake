# Cross build for the camera: a Cortex-A7 (32-bit ARMv7-A, NEON, hard float)
# with Debian's arm-linux-gnueabihf compilers. Programs built here run on the
# build machine under qemu-arm-static; the armhf C library and the compiler's
# run-time libraries come from /usr/arm-linux-gnueabihf. The target's
# libraries that are unpacked rather than installed (libsodium and libcrypto
# for the shipped program, zlib for the tests) are found by themselves in
# build/target-sysroot of the source tree, where `scripts/target.sh --setup`
# unpacks them (UPDATE_TARGET_SYSROOT names another folder):
#
#   scripts/target.sh --setup
#   cmake -S . -B build/target -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(UPDATE_TARGET_CPU_FLAGS "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${UPDATE_TARGET_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${UPDATE_TARGET_CPU_FLAGS}")

set(UPDATE_ARMHF_SYSROOT /usr/arm-linux-gnueabihf)
if(NOT DEFINED UPDATE_TARGET_SYSROOT)
  get_filename_component(UPDATE_TARGET_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/target-sysroot"
                         ABSOLUTE)
endif()
# What a configure that misses them says to do.
set(UPDATE_TARGET_SETUP_HINT
    "run scripts/target.sh --setup, which unpacks libsodium and libcrypto for armhf into build/target-sysroot")
# The emulated core is the camera's own, so that code paths chosen at run
# time by CPU features are those the camera takes.
# The absolute path: the tests start programs with execve(), which does not
# search PATH.
find_program(UPDATE_QEMU_ARM qemu-arm-static NO_CMAKE_FIND_ROOT_PATH)
if(NOT UPDATE_QEMU_ARM)
  set(UPDATE_QEMU_ARM /usr/bin/qemu-arm-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM} -cpu cortex-a7 -L ${UPDATE_ARMHF_SYSROOT})

# Libraries and headers only from the target's directories (the cross C
# library, the unpacked armhf packages, and the installed ones under
# /usr/lib/arm-linux-gnueabihf), build tools from the host.
set(CMAKE_FIND_ROOT_PATH ${UPDATE_ARMHF_SYSROOT} ${UPDATE_TARGET_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# MinSizeRel is the build shipped on the camera: a static, stripped `update`
# (with UPDATE_WITH_SIM=OFF and without tests, so only product code is
# compiled), small code, unused sections dropped, and no exception or RTTI
# support, which the product code does not use and which would bring the C++
# run time's unwinder and demangler into the program. The tool runs a single
# thread, so local statics need no thread-safe guards (whose run-time
# support pulls the same unwinder in).
# (CMake adds its own -Os -DNDEBUG for MinSizeRel.)
set(UPDATE_SIZE_FLAGS "-ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "${UPDATE_SIZE_FLAGS}")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "${UPDATE_SIZE_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-static -s -Wl,--gc-sections")
