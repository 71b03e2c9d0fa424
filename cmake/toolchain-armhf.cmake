# Cross build for the camera: a Cortex-A7 (32-bit ARMv7-A, NEON, hard float)
# with Debian's arm-linux-gnueabihf compilers. Programs built here run on the
# build machine under qemu-arm-static; the armhf C library and the compiler's
# run-time libraries come from /usr/arm-linux-gnueabihf.
#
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
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L ${UPDATE_ARMHF_SYSROOT})

# Libraries and headers only from the target's directories (the cross C
# library and the armhf packages under /usr/lib/arm-linux-gnueabihf), build
# tools from the host.
set(CMAKE_FIND_ROOT_PATH ${UPDATE_ARMHF_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
