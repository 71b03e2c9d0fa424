// The standard CRC-32 (reflected polynomial 0xEDB88320, zlib's value).
// A computation starts from 0; the running value is complemented on entry and
// exit, so data may be fed in chunks one after another:
//   crc32(crc32(0, a, n), b, m) == crc32(0, a ++ b, n + m)
#ifndef COMMON_CRC32_H_
#define COMMON_CRC32_H_

#include <stddef.h>
#include <stdint.h>

uint32_t crc32(uint32_t running, const void* buffer, size_t length);

namespace crc {
// The portable path (slicing-by-8), whatever the CPU offers.
uint32_t crc32_portable(uint32_t running, const void* buffer, size_t length);
// Name of the path crc32() uses on this CPU ("portable", "pclmul", ...).
const char* crc32_path_name();
}  // namespace crc

#endif  // COMMON_CRC32_H_
