// The legacy boot image the board's boot loader starts: a 64-byte header
// (big-endian fields: magic 0x27051956, header CRC, time, data size, load
// address, entry point, data CRC, OS, architecture, type, compression, a
// 32-byte name), then the data.
#ifndef SIM_LEGACY_IMAGE_H_
#define SIM_LEGACY_IMAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kLegacyMagic = 0x27051956;
constexpr size_t kLegacyHeaderSize = 64;
constexpr uint8_t kLegacyTypeKernel = 2;
constexpr uint8_t kLegacyTypeFilesystem = 7;

// A bootable image of `total` bytes (at least the header): the header named
// `name`, then data derived from the name only (the same name gives the same
// bytes).
std::vector<unsigned char> make_legacy_image(const std::string& name, size_t total, uint8_t type);

// Checks the image at the start of a partition. `read` fetches bytes at an
// offset of the partition (false when they cannot be read); the image must
// fit `partition_size` bytes, which `limit` names in the reason. On success
// sets `name`; otherwise `reason` says what is wrong.
bool check_legacy_image(const std::function<bool(uint64_t, void*, size_t)>& read,
                        uint64_t partition_size, std::string* name, std::string* reason,
                        const char* limit = "the partition");

}  // namespace sim

#endif  // SIM_LEGACY_IMAGE_H_
