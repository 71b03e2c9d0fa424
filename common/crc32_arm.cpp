// crc32() with the ARMv8 CRC32 instructions, which advance the bare register
// of this very CRC (reflected 0xEDB88320) over 1, 4 or 8 bytes. The kernel
// tells whether the core has them: AT_HWCAP on AArch64, AT_HWCAP2 for
// AArch32 code on an ARMv8 core (the camera's Cortex-A7 has none).
#if defined(__aarch64__) || defined(__arm__)

#include <sys/auxv.h>

#include "common/crc32_paths.h"
#include "common/le.h"

// Only the register loop below is compiled for a core with the CRC32
// instructions; the rest, which runs first to ask the kernel, stays with the
// build's own CPU.
#pragma GCC push_options
#if defined(__aarch64__)
#pragma GCC target("+crc")
#define CRC_BUILTIN(name) __builtin_aarch64_##name
#else
#pragma GCC target("arch=armv8-a+crc")
#define CRC_BUILTIN(name) __builtin_arm_##name
#endif

namespace crc::detail {
namespace {

inline uint32_t crc_byte(uint32_t c, unsigned char b) { return CRC_BUILTIN(crc32b)(c, b); }
inline uint32_t crc_word(uint32_t c, uint32_t w) { return CRC_BUILTIN(crc32w)(c, w); }
#if defined(__aarch64__)
inline uint32_t crc_double(uint32_t c, uint64_t d) { return CRC_BUILTIN(crc32x)(c, d); }
#endif

// Bits of the kernel's capability words (asm/hwcap.h).
#if defined(__aarch64__)
constexpr unsigned long kCapabilityWord = AT_HWCAP;
constexpr unsigned long kCrc32Capability = 1ul << 7;
#else
constexpr unsigned long kCapabilityWord = AT_HWCAP2;
constexpr unsigned long kCrc32Capability = 1ul << 4;
#endif

uint32_t register_armv8(uint32_t reg, const unsigned char* p, size_t length) {
  uint32_t c = reg;
  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    c = crc_byte(c, *p++);
    length--;
  }
#if defined(__aarch64__)
  while (length >= 32) {
    c = crc_double(c, load_le64(p));
    c = crc_double(c, load_le64(p + 8));
    c = crc_double(c, load_le64(p + 16));
    c = crc_double(c, load_le64(p + 24));
    p += 32;
    length -= 32;
  }
  while (length >= 8) {
    c = crc_double(c, load_le64(p));
    p += 8;
    length -= 8;
  }
#else
  while (length >= 16) {
    c = crc_word(c, load_le32(p));
    c = crc_word(c, load_le32(p + 4));
    c = crc_word(c, load_le32(p + 8));
    c = crc_word(c, load_le32(p + 12));
    p += 16;
    length -= 16;
  }
#endif
  while (length >= 4) {
    c = crc_word(c, load_le32(p));
    p += 4;
    length -= 4;
  }
  while (length-- > 0) c = crc_byte(c, *p++);
  return c;
}

}  // namespace
}  // namespace crc::detail

#pragma GCC pop_options

namespace crc::detail {

bool armv8_crc_available() { return (getauxval(kCapabilityWord) & kCrc32Capability) != 0; }

uint32_t crc32_armv8(uint32_t running, const void* buffer, size_t length) {
  return ~register_armv8(~running, static_cast<const unsigned char*>(buffer), length);
}

}  // namespace crc::detail

#endif  // __aarch64__ || __arm__
