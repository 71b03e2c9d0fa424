// UBI images as the flash holds them, for the boot model: every erase block
// starts with a 64-byte erase-counter header (big-endian: magic "UBI#",
// version, erase counter, volume-header offset, data offset, image sequence
// number, header CRC at 60); the volume-identifier header ("UBI!") follows at
// its offset, and the layout volume's blocks hold the volume table (records
// of 172 bytes, each with a volume's name). Header CRCs are CRC-32 over the
// bytes before them, started at all ones and not inverted at the end.
//
// Also builds such an image with the platform's UBI tools (mkfs.ubifs and
// ubinize) when they are installed.
#ifndef SIM_UBI_IMAGE_H_
#define SIM_UBI_IMAGE_H_

#include <stdint.h>

#include <functional>
#include <string>

namespace sim {

constexpr uint32_t kUbiEcMagic = 0x55424923;   // "UBI#"
constexpr uint32_t kUbiVidMagic = 0x55424921;  // "UBI!"
constexpr uint32_t kUbiLayoutVolume = 0x7FFFEFFF;

// True when the partition's first block starts with an erase-counter header
// (the magic alone): the root is then checked as UBI, not as a legacy image.
bool looks_like_ubi(const std::function<bool(uint64_t, void*, size_t)>& read);

// Checks a UBI root partition of `blocks` good erase blocks of `block_size`
// bytes: a valid erase-counter header in the first block, a valid
// volume-identifier header at its offset, and the volume `volume` in the
// volume table. `read` fetches bytes at an offset of the partition's good
// blocks. On success true; otherwise `reason` says what is wrong.
bool check_ubi_root(const std::function<bool(uint64_t, void*, size_t)>& read, uint64_t blocks,
                    uint32_t block_size, const std::string& volume, std::string* reason);

// The headers' places a board of `page_size`-byte pages expects: the
// volume-identifier header at the first sub-page after the erase-counter
// header (sub-pages of 512 bytes with 2048-byte pages, whole pages
// otherwise), the data at the first page after it. The logical erase block
// is the block less that data offset.
struct UbiGeometry {
  uint32_t vid_offset;
  uint32_t data_offset;
};
UbiGeometry ubi_geometry_for(uint32_t page_size);

// Whether a UBI image fits the board's geometry, as the kernel attaching it
// requires: the first block's erase-counter header names the offsets of
// ubi_geometry_for(page_size), and every one of the `blocks` good blocks of
// `block_size` bytes starts with an erase-counter header with the same
// offsets or is erased (an image made for larger blocks has data there).
bool check_ubi_geometry(const std::function<bool(uint64_t, void*, size_t)>& read, uint64_t blocks,
                        uint32_t page_size, uint32_t block_size, std::string* reason);

// The volume named by "root=ubi0:NAME" in `bootargs`, or "" when none is.
std::string ubi_root_volume(const std::string& bootargs);

// Options of a UBI root image built with the platform's tools.
struct UbiImageOptions {
  std::string name;              // the release name, stored in /etc/release
  uint64_t data_size = 0;        // bytes of incompressible data in /data
  uint32_t page_size = 2048;     // minimal I/O unit
  uint32_t block_size = 131072;  // physical erase block
  bool free_space_fixup = true;  // mkfs.ubifs -F
  std::string volume = "rootfs";
};
// Writes the image to `path`: 0, or -1 after a message (also when the tools
// are not installed).
int write_ubi_payload(const std::string& path, const UbiImageOptions& options);

}  // namespace sim

#endif  // SIM_UBI_IMAGE_H_
