// The CPU-specific ways of computing crc32(), for common/crc32.cpp to choose
// from at run time. Each *_available() tells whether the running CPU (and
// the kernel, for wide registers) supports that path.
#ifndef COMMON_CRC32_PATHS_H_
#define COMMON_CRC32_PATHS_H_

#include <stddef.h>
#include <stdint.h>

namespace crc::detail {

// Advances the bare CRC register (not complemented) over `length` bytes with
// tables: the hardware paths use it for short inputs and for the last bytes.
uint32_t crc32_register_tables(uint32_t reg, const unsigned char* p, size_t length);

#if defined(__x86_64__)
// Carry-less multiply folding over 128-bit registers (PCLMULQDQ, SSE4.1).
bool pclmul_available();
uint32_t crc32_pclmul(uint32_t running, const void* buffer, size_t length);
// The same folding in the VEX encoding (AVX, and the kernel keeping its
// state).
bool pclmul_avx_available();
uint32_t crc32_pclmul_avx(uint32_t running, const void* buffer, size_t length);
// The same folding over 256-bit registers (VPCLMULQDQ, AVX2).
bool vpclmul_avx2_available();
uint32_t crc32_vpclmul_avx2(uint32_t running, const void* buffer, size_t length);
// The same folding over 512-bit registers (VPCLMULQDQ, AVX-512).
bool vpclmul_available();
uint32_t crc32_vpclmul(uint32_t running, const void* buffer, size_t length);
#endif

#if defined(__aarch64__) || defined(__arm__)
// The ARMv8 CRC32 instructions (AArch64, or AArch32 on an ARMv8 core).
bool armv8_crc_available();
uint32_t crc32_armv8(uint32_t running, const void* buffer, size_t length);
#endif

}  // namespace crc::detail

#endif  // COMMON_CRC32_PATHS_H_
