// The upgrade image: a 2048-byte header of seven 80-byte entries and a 64-bit
// AI mask, followed by the payloads. All integers are little-endian.
#ifndef IMAGE_IMAGE_H_
#define IMAGE_IMAGE_H_

#include <stddef.h>
#include <stdint.h>

constexpr size_t kImageHeaderSize = 2048;
constexpr size_t kImageEntrySize = 80;
constexpr int kImageEntryCount = 7;
constexpr size_t kImageNameSize = 52;
constexpr size_t kAiMaskOffset = 560;

// Entry indices.
constexpr int kEntryCmd = 0;
constexpr int kEntryBld = 1;
constexpr int kEntryKer = 2;
constexpr int kEntryFs = 3;
constexpr int kEntryTool = 4;
constexpr int kEntryBld2 = 5;
constexpr int kEntryAi = 6;

struct ImageEntry {
  uint32_t offset;
  uint32_t size;
  uint32_t version;
  uint32_t addr;
  uint32_t flag;
  uint32_t date;
  char name[kImageNameSize];  // may lack a terminator when read from a file
  uint32_t crc32;
};
static_assert(sizeof(ImageEntry) == kImageEntrySize, "ImageEntry is 80 bytes");

struct AiMask {
  uint32_t low;   // bits 0..31, byte 560
  uint32_t high;  // bits 32..63, byte 564
};
static_assert(sizeof(AiMask) == 8, "AiMask is 8 bytes");

inline uint64_t ai_mask_value(const AiMask& mask) {
  return static_cast<uint64_t>(mask.low) | (static_cast<uint64_t>(mask.high) << 32);
}

struct ImageHeader {
  ImageEntry entries[kImageEntryCount];
  AiMask ai_mask;
  unsigned char reserved[kImageHeaderSize - kAiMaskOffset - sizeof(AiMask)];
};
static_assert(sizeof(ImageHeader) == kImageHeaderSize, "ImageHeader is 2048 bytes");

// Field-by-field conversion between the 2048 file bytes and the record.
void decode_image_header(const unsigned char* raw, ImageHeader* header);
void encode_image_header(const ImageHeader& header, unsigned char* raw);

// An entry carries a payload when both offset and size are non-zero.
inline bool entry_has_payload(const ImageEntry& e) { return e.offset != 0 && e.size != 0; }
// The entry's name, at most 52 characters, as a terminated text.
void entry_name(const ImageEntry& e, char out[kImageNameSize + 1]);
// An entry is defined when its name is not empty.
inline bool entry_defined(const ImageEntry& e) { return e.name[0] != '\0'; }
// Whether offset + size lies within a file of `file_size` bytes; the sum is
// taken in 64 bits, so an entry that wraps past 4 GiB does not fit.
bool entry_within(const ImageEntry& e, uint64_t file_size);

// The image of a run, opened once (image/image_file.h).
struct ImageFile;

// The header of the opened image, into `header` (0, or -1 after a message).
int image_get_header_info(const ImageFile& image, ImageHeader* header);
// Prints the header for -l (0, or -1 when it cannot be read).
int list_image_info(const ImageFile& image);
// Verifies every payload's CRC-32 (0 all match, -1 otherwise). An entry with
// a CRC and no payload fails the verification. The pass records the tags of
// the image's pieces (image/image_proof.h): those of every payload it
// reads, and those of the payloads of entries without a name, read
// silently; a signed image's payloads were read and recorded by the
// verification of its signature, and are not read again.
int check_img_crc(ImageFile* image);
// The same verification, with what was found for each slot: checked only
// for the payloads it reached (it stops at the first failure).
// The smallest page of the accepted NAND geometries: a page of any of them
// can be all 0xFF only where such units of the payload are.
constexpr size_t kErasedUnit = 256;
struct PayloadCheck {
  bool checked;
  bool ok;
  uint32_t computed;
  bool erased_unit;  // some kErasedUnit-byte unit of the payload is all 0xFF
  char name[kImageNameSize + 1];
};
int check_img_crc_results(ImageFile* image, PayloadCheck results[kImageEntryCount]);

// The caller's message buffer for analysis and gate failures.
constexpr size_t kMessageBufferSize = 256;

// The path -a extracts the update command to.
constexpr char kCommandPath[] = "/dev/shm/update";

// Extracts the "cmd" payload to "/dev/shm/update" (0, or -1 with the reason
// in `message`, a buffer of kMessageBufferSize bytes; kImageChanged when a
// piece read differs from the one verified).
int analysis_img(const ImageFile& image, char* message);
// Copies `count` bytes at `offset` of the image descriptor to `out_path`
// (0, or -1 after a message on stderr). The output is written to a new file
// beside the path and renamed over it only when complete, so a link planted
// at the path is replaced, never followed, and no stale tail of an earlier
// file survives. An image that ends before `count` bytes is a failure. On
// failure nothing is left at the path.
int copy_image_range(int fd, const char* out_path, uint32_t offset, uint32_t count);
// The payload of `slot` of the image copied as copy_image_range does, kept
// only when its CRC-32 equals the entry's; where the verification recorded
// the payload, every piece is checked against its tag before it is written
// out (kImageChanged, without a message, when one differs). The file gets the permission bits
// `mode` before it appears at the path.
int copy_image_payload(const ImageFile& image, int slot, const char* out_path, unsigned mode);

#endif  // IMAGE_IMAGE_H_
