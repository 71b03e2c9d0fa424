# libcrypto (Debian's libssl-dev, and libssl-dev:armhf for the camera's
# build) for SHA-256 alone, as the target update_crypto. The static library
# is taken wherever there is one, as libsodium's is: the camera's program is
# static, and the linker then takes only the digest's own modules and the
# CPU-feature probe they use. Its headers are in two folders: the common
# ones (openssl/sha.h) and the architecture's configuration
# (<triplet>/openssl/configuration.h).
if(CMAKE_CROSSCOMPILING)
  set(update_crypto_hint "for ${CMAKE_LIBRARY_ARCHITECTURE}, from ${UPDATE_TARGET_SYSROOT}: ${UPDATE_TARGET_SETUP_HINT}")
else()
  set(update_crypto_hint "Debian: libssl-dev; scripts/setup.sh installs it")
endif()
find_path(UPDATE_CRYPTO_INCLUDE_DIR openssl/sha.h)
find_library(UPDATE_CRYPTO_LIBRARY NAMES libcrypto.a crypto)
if(NOT UPDATE_CRYPTO_INCLUDE_DIR OR NOT UPDATE_CRYPTO_LIBRARY)
  # The next configure searches again for both (see UpdateSodium.cmake).
  unset(UPDATE_CRYPTO_INCLUDE_DIR CACHE)
  unset(UPDATE_CRYPTO_LIBRARY CACHE)
  message(FATAL_ERROR "libcrypto is missing (${update_crypto_hint})")
endif()
find_path(UPDATE_CRYPTO_CONFIG_INCLUDE_DIR openssl/configuration.h
          HINTS ${UPDATE_CRYPTO_INCLUDE_DIR}/${CMAKE_LIBRARY_ARCHITECTURE} ${UPDATE_CRYPTO_INCLUDE_DIR}
          NO_DEFAULT_PATH)
if(NOT UPDATE_CRYPTO_CONFIG_INCLUDE_DIR)
  unset(UPDATE_CRYPTO_INCLUDE_DIR CACHE)
  unset(UPDATE_CRYPTO_LIBRARY CACHE)
  message(FATAL_ERROR "libcrypto's openssl/configuration.h is not beside ${UPDATE_CRYPTO_INCLUDE_DIR} (${update_crypto_hint})")
endif()
add_library(update_crypto INTERFACE)
target_include_directories(update_crypto SYSTEM INTERFACE ${UPDATE_CRYPTO_INCLUDE_DIR}
                                                          ${UPDATE_CRYPTO_CONFIG_INCLUDE_DIR})
target_link_libraries(update_crypto INTERFACE ${UPDATE_CRYPTO_LIBRARY})
