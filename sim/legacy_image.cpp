/*
 * Builds a reproducible boot image in memory and checks one through a read function the caller
 * supplies. Both sides rely on the same big-endian helpers and header offsets, so a field moved in
 * one must move in the other. The header CRC also covers the stored data CRC, so the builder fills
 * in the data, then the fields, then the header CRC. The checker goes the other way and uses the
 * size field only once the header CRC has matched.
 */
#include "sim/legacy_image.h"

#include <string.h>

#include "common/crc32.h"

namespace sim {

namespace {

void store_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t load_be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

std::vector<unsigned char> make_legacy_image(const std::string& name, size_t total, uint8_t type) {
  if (total < kLegacyHeaderSize) total = kLegacyHeaderSize;
  std::vector<unsigned char> image(total, 0);
  unsigned char* h = image.data();
  // Deterministic data: a xorshift sequence seeded from the name.
  uint32_t state = crc32(0, name.data(), name.size()) | 1u;
  // Xorshift never leaves the zero state; the low bit forced on in the seed keeps the data from
  // being all zeros.
  for (size_t i = kLegacyHeaderSize; i < total; i++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<unsigned char>(state);
  }
  uint32_t data_size = static_cast<uint32_t>(total - kLegacyHeaderSize);
  store_be32(h + 0, kLegacyMagic);
  store_be32(h + 8, 0x5F000000u);  // image time
  store_be32(h + 12, data_size);
  store_be32(h + 16, 0x80008000u);  // load address
  store_be32(h + 20, 0x80008000u);  // entry point
  store_be32(h + 24, crc32(0, h + kLegacyHeaderSize, data_size));
  h[28] = 5;  // Linux
  h[29] = 2;  // ARM
  h[30] = type;
  h[31] = 0;  // not compressed
  // A longer name is cut to 32 bytes and then has no NUL in the header.
  size_t n = name.size() < 32 ? name.size() : 32;
  memcpy(h + 32, name.data(), n);
  // Must come last: it covers every other field and counts its own four bytes as the zeros the
  // buffer began with.
  store_be32(h + 4, crc32(0, h, kLegacyHeaderSize));
  return image;
}

bool check_legacy_image(const std::function<bool(uint64_t, void*, size_t)>& read,
                        uint64_t partition_size, std::string* name, std::string* reason,
                        const char* limit) {
  unsigned char h[kLegacyHeaderSize];
  if (!read(0, h, sizeof(h))) {
    *reason = "cannot read the image header";
    return false;
  }
  if (load_be32(h) != kLegacyMagic) {
    *reason = "no boot image (bad magic)";
    return false;
  }
  uint32_t stored = load_be32(h + 4);
  // The builder summed the header with this field zero, so it is cleared after its value has been
  // saved.
  memset(h + 4, 0, 4);
  if (crc32(0, h, sizeof(h)) != stored) {
    *reason = "bad image header CRC";
    return false;
  }
  uint32_t size = load_be32(h + 12);
  if (size > partition_size - kLegacyHeaderSize) {
    *reason = std::string("image data larger than ") + limit;
    return false;
  }
  uint32_t crc = 0;
  std::vector<unsigned char> chunk(64 * 1024);
  // The CRC is carried from chunk to chunk: 150000 bytes are read as 65536, 65536 and 18928.
  for (uint64_t done = 0; done < size;) {
    size_t n = size - done < chunk.size() ? static_cast<size_t>(size - done) : chunk.size();
    if (!read(kLegacyHeaderSize + done, chunk.data(), n)) {
      *reason = "cannot read the image data";
      return false;
    }
    crc = crc32(crc, chunk.data(), n);
    done += n;
  }
  if (crc != load_be32(h + 24)) {
    *reason = "bad image data CRC";
    return false;
  }
  // The extra byte ends a name that fills all 32.
  char text[33];
  memcpy(text, h + 32, 32);
  text[32] = '\0';
  *name = text;
  return true;
}

}  // namespace sim
