# libsodium (Debian's libsodium-dev, and libsodium-dev:armhf for the camera's
# build) for Ed25519, as the target update_sodium (SHA-256 comes from
# libcrypto: UpdateCrypto.cmake). The static library is taken wherever there
# is one: the camera's program is static, and the linker then keeps only the
# functions that are called.
find_path(UPDATE_SODIUM_INCLUDE_DIR sodium.h)
find_library(UPDATE_SODIUM_LIBRARY NAMES libsodium.a sodium)
if(NOT UPDATE_SODIUM_INCLUDE_DIR OR NOT UPDATE_SODIUM_LIBRARY)
  # The next configure searches again for both, so that the header and the
  # library come from the same place.
  unset(UPDATE_SODIUM_INCLUDE_DIR CACHE)
  unset(UPDATE_SODIUM_LIBRARY CACHE)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "libsodium for ${CMAKE_LIBRARY_ARCHITECTURE} is missing from "
                        "${UPDATE_TARGET_SYSROOT}: ${UPDATE_TARGET_SETUP_HINT}")
  endif()
  message(FATAL_ERROR "libsodium is missing (Debian: libsodium-dev; scripts/setup.sh installs it)")
endif()
add_library(update_sodium INTERFACE)
target_include_directories(update_sodium SYSTEM INTERFACE ${UPDATE_SODIUM_INCLUDE_DIR})
target_link_libraries(update_sodium INTERFACE ${UPDATE_SODIUM_LIBRARY})

# libsodium's start-up (sodium_init) selects the fastest code the CPU runs:
# on x86-64 its vector Poly1305 (the MAC of the image's pieces) runs about
# three times the portable code's speed. 32-bit ARM has no other code, so
# the camera's program leaves the start-up out, and with it the library's
# random-number modules (cli/sodium_unused_link.cpp).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(UPDATE_SODIUM_STARTUP ON)
  target_compile_definitions(update_sodium INTERFACE UPDATE_SODIUM_STARTUP=1)
else()
  set(UPDATE_SODIUM_STARTUP OFF)
endif()
