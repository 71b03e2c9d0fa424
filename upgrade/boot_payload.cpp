/*
 * Judges a payload mainly by its first 64 bytes: boot_payload_problem tries the legacy boot header
 * and then, for a root only, the UBI erase-counter header, which when valid leads on to a probe of
 * the later erase blocks. A finding goes into the text buffer with result 0, so 0 with an empty
 * buffer means nothing was found. A failed read gives -1, so the result has to be looked at before
 * the text.
 */
#include "upgrade/boot_payload.h"

#include <stdio.h>
#include <string.h>

#include "common/crc32.h"
#include "image/image.h"

namespace upgrade {

namespace {

constexpr uint32_t kLegacyMagic = 0x27051956;
constexpr uint32_t kUbiEcMagic = 0x55424923;

uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool erased(const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (data[i] != 0xFF) return false;
  return true;
}

// The UBI image's fit: its first header's offsets, then every erase block
// of the partition's size that the payload covers starts with a header of
// the same offsets or is erased (an image made for larger blocks has data
// there).
int ubi_problem(const ImageFile& image, const ImageEntry& entry, const UbiOffsets& first,
                const platform::MtdInfo& info, char* why, size_t size) {
  const UbiOffsets want = ubi_offsets_for(info.writesize);
  if (first.vid_offset != want.vid_offset || first.data_offset != want.data_offset) {
    snprintf(why, size,
             "UBI image made for another page size: volume header at %u and data at %u, "
             "%u-byte pages need %u and %u",
             first.vid_offset, first.data_offset, info.writesize, want.vid_offset,
             want.data_offset);
    return 0;
  }
  // The first block's header was compared above, so the probe starts one block in: with 128 KiB
  // blocks a 300 KiB payload is probed at 0x20000 and 0x40000. A tail shorter than a header is not
  // probed. The erase size must not be 0, or the loop would never advance.
  for (uint64_t at = info.erasesize; at + kBootHeaderSize <= entry.size; at += info.erasesize) {
    unsigned char header[kBootHeaderSize];
    if (image_pread(image, header, sizeof(header), entry.offset + at) !=
        static_cast<ssize_t>(sizeof(header)))
      return -1;
    UbiOffsets here;
    bool magic = false;
    const bool valid = read_ubi_ec_header(header, &here, &magic);
    if (!magic && erased(header, sizeof(header))) continue;
    if (valid && here.vid_offset == want.vid_offset && here.data_offset == want.data_offset) {
      continue;
    }
    snprintf(why, size,
             "UBI image made for erase blocks other than the partition's %u bytes (no "
             "erase-counter header at 0x%llx)",
             info.erasesize, static_cast<unsigned long long>(at));
    return 0;
  }
  return 0;
}

}  // namespace

bool legacy_header_valid(const unsigned char* header) {
  if (be32(header) != kLegacyMagic) return false;
  unsigned char copy[kBootHeaderSize];
  memcpy(copy, header, sizeof(copy));
  // Cleared in a copy, because the caller's header must still supply the stored CRC for the
  // comparison.
  memset(copy + 4, 0, 4);
  return crc32(0, copy, sizeof(copy)) == be32(header + 4);
}

bool read_ubi_ec_header(const unsigned char* header, UbiOffsets* out, bool* magic) {
  *magic = be32(header) == kUbiEcMagic;
  if (!*magic || header[4] != 1) return false;
  // The XOR takes back the final inversion of crc32, which the stored checksum lacks.
  if ((crc32(0, header, 60) ^ 0xFFFFFFFFu) != be32(header + 60)) return false;
  out->vid_offset = be32(header + 16);
  out->data_offset = be32(header + 20);
  return true;
}

// Integer division rounds both offsets up to whole units. Pages of 2048 bytes give (64 + 511) /
// 512 * 512 = 512 and (512 + 64 + 2047) / 2048 * 2048 = 2048; pages of 4096 give 4096 and 8192.
UbiOffsets ubi_offsets_for(uint32_t page_size) {
  const uint32_t subpage = page_size == 2048 ? 512 : page_size;
  const uint32_t header = static_cast<uint32_t>(kBootHeaderSize);
  UbiOffsets o;
  o.vid_offset = (header + subpage - 1) / subpage * subpage;
  o.data_offset = (o.vid_offset + header + page_size - 1) / page_size * page_size;
  return o;
}

int boot_payload_problem(const ImageFile& image, int slot, bool root, const platform::MtdInfo& info,
                         char* why, size_t size) {
  why[0] = '\0';
  const ImageEntry& entry = image.header.entries[slot];
  unsigned char header[kBootHeaderSize];
  if (entry.size < sizeof(header) || image_pread(image, header, sizeof(header), entry.offset) !=
                                         static_cast<ssize_t>(sizeof(header))) {
    snprintf(why, size, "the payload is too short for a boot image");
    // The size is tested before the read, so a payload under 64 bytes is a finding and not a read
    // error.
    return entry.size < sizeof(header) ? 0 : -1;
  }
  if (legacy_header_valid(header)) return 0;
  UbiOffsets first;
  bool magic = false;
  if (root && read_ubi_ec_header(header, &first, &magic)) {
    return ubi_problem(image, entry, first, info, why, size);
  }
  // The magic matched but the version or the CRC did not. For a kernel the UBI reader is never
  // called.
  if (root && magic) {
    snprintf(why, size, "UBI image with a damaged erase-counter header");
  } else {
    snprintf(why, size, root ? "neither a boot image nor a UBI image" : "not a boot image");
  }
  return 0;
}

}  // namespace upgrade
