// The standard CRC-32 (reflected polynomial 0xEDB88320, zlib's value).
// A computation starts from 0; the running value is complemented on entry and
// exit, so data may be fed in chunks one after another:
//   crc32(crc32(0, a, n), b, m) == crc32(0, a ++ b, n + m)
#ifndef COMMON_CRC32_H_
#define COMMON_CRC32_H_

#include <stddef.h>
#include <stdint.h>

uint32_t crc32(uint32_t running, const void* buffer, size_t length);

// The CRC-32 of a ++ b from crc32(0, a, n) and crc32(0, b, second_length),
// without the bytes.
uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_length);

namespace crc {

using Crc32Function = uint32_t (*)(uint32_t running, const void* buffer, size_t length);

// One way of computing crc32(): every path gives the same value.
struct Crc32Path {
  // "portable", "pclmul", "pclmul-avx", "vpclmul-avx2", "vpclmul-avx512",
  // "armv8-crc"
  const char* name;
  Crc32Function function;
};

// The portable path (table lookups over interleaved words), whatever the
// CPU offers.
uint32_t crc32_portable(uint32_t running, const void* buffer, size_t length);

// Copies into `out` (at most `capacity` records) the paths this build has
// that the running CPU can execute: the portable path first, then faster
// ones; crc32() uses the last. Returns the number of such paths.
size_t crc32_paths(Crc32Path* out, size_t capacity);

// Name of the path crc32() uses on this CPU.
const char* crc32_path_name();

}  // namespace crc

#endif  // COMMON_CRC32_H_
