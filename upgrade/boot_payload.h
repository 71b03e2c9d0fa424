// Whether the kernel and root file system of an image look bootable on this
// board, as its boot loader and kernel would take them: a kernel starts with
// a legacy boot image header (big-endian: magic 0x27051956 at 0, the header's
// CRC-32 at 4 taken with that field zero); a root is such an image or a UBI
// image whose erase-counter headers (big-endian: magic "UBI#" at 0, version
// 1 at 4, volume-header offset at 16, data offset at 20, CRC-32 of bytes
// 0..59 at 60, not inverted at the end) fit the partition's page and erase
// block sizes.
#ifndef UPGRADE_BOOT_PAYLOAD_H_
#define UPGRADE_BOOT_PAYLOAD_H_

#include <stddef.h>
#include <stdint.h>

#include "image/image_file.h"
#include "platform/platform.h"

namespace upgrade {

constexpr size_t kBootHeaderSize = 64;

// True when the 64 bytes start a legacy boot image with a valid header CRC.
bool legacy_header_valid(const unsigned char* header);

// A UBI erase-counter header's offsets.
struct UbiOffsets {
  uint32_t vid_offset;
  uint32_t data_offset;
};
// True when the 64 bytes hold a valid erase-counter header (`out` is then
// set); `magic` is set when at least the magic is there.
bool read_ubi_ec_header(const unsigned char* header, UbiOffsets* out, bool* magic);
// The offsets a partition of `page_size`-byte pages takes: the volume
// header at the first sub-page after the erase-counter header (sub-pages of
// 512 bytes with 2048-byte pages, whole pages otherwise), the data at the
// first page after it.
UbiOffsets ubi_offsets_for(uint32_t page_size);

// Why the payload of `slot` would not boot from a partition of geometry
// `info`, into `why` (empty when it looks bootable): 0, or -1 when the image
// cannot be read. `root` accepts a UBI image besides a boot image.
int boot_payload_problem(const ImageFile& image, int slot, bool root, const platform::MtdInfo& info,
                         char* why, size_t size);

}  // namespace upgrade

#endif  // UPGRADE_BOOT_PAYLOAD_H_
