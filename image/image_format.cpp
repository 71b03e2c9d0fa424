// Field-by-field conversion of the 2048-byte image header.
#include <string.h>

#include "common/le.h"
#include "common/text.h"
#include "image/image.h"

namespace {

// Byte positions inside one 80-byte entry.
constexpr size_t kOffsetField = 0;
constexpr size_t kSizeField = 4;
constexpr size_t kVersionField = 8;
constexpr size_t kAddrField = 12;
constexpr size_t kFlagField = 16;
constexpr size_t kDateField = 20;
constexpr size_t kNameField = 24;
constexpr size_t kCrcField = 76;
// Six 4-byte numbers fill bytes 0 to 23, the 52-byte name bytes 24 to 75 and the checksum bytes 76
// to 79. If a position or the name size changes alone, the build stops here.
static_assert(kNameField + kImageNameSize == kCrcField, "the name ends where the crc32 starts");
static_assert(kCrcField + 4 == kImageEntrySize, "the crc32 ends the entry");

// Needs kImageEntrySize readable bytes at raw. Going field by field keeps the file layout
// independent of the struct's padding and the host's byte order.
void decode_entry(const unsigned char* raw, ImageEntry* entry) {
  entry->offset = load_le32(raw + kOffsetField);
  entry->size = load_le32(raw + kSizeField);
  entry->version = load_le32(raw + kVersionField);
  entry->addr = load_le32(raw + kAddrField);
  entry->flag = load_le32(raw + kFlagField);
  entry->date = load_le32(raw + kDateField);
  // The name is copied as raw bytes and may fill the field without a zero byte, so read it through
  // entry_name().
  memcpy(entry->name, raw + kNameField, kImageNameSize);
  entry->crc32 = load_le32(raw + kCrcField);
}

void encode_entry(const ImageEntry& entry, unsigned char* raw) {
  store_le32(raw + kOffsetField, entry.offset);
  store_le32(raw + kSizeField, entry.size);
  store_le32(raw + kVersionField, entry.version);
  store_le32(raw + kAddrField, entry.addr);
  store_le32(raw + kFlagField, entry.flag);
  store_le32(raw + kDateField, entry.date);
  memcpy(raw + kNameField, entry.name, kImageNameSize);
  store_le32(raw + kCrcField, entry.crc32);
}

}  // namespace

// Needs kImageHeaderSize readable bytes and accepts any values; bounds are a matter for
// entry_within().
void decode_image_header(const unsigned char* raw, ImageHeader* header) {
  for (int i = 0; i < kImageEntryCount; i++) {
    decode_entry(raw + kImageEntrySize * i, &header->entries[i]);
  }
  header->ai_mask.low = load_le32(raw + kAiMaskOffset);
  header->ai_mask.high = load_le32(raw + kAiMaskOffset + 4);
  // The reserved bytes are kept so that decoding and encoding again gives back the same header.
  memcpy(header->reserved, raw + kAiMaskOffset + sizeof(AiMask), sizeof(header->reserved));
}

void encode_image_header(const ImageHeader& header, unsigned char* raw) {
  for (int i = 0; i < kImageEntryCount; i++) {
    encode_entry(header.entries[i], raw + kImageEntrySize * i);
  }
  store_le32(raw + kAiMaskOffset, header.ai_mask.low);
  store_le32(raw + kAiMaskOffset + 4, header.ai_mask.high);
  memcpy(raw + kAiMaskOffset + sizeof(AiMask), header.reserved, sizeof(header.reserved));
}

// The extra byte in out leaves room for the ending zero when a name uses all 52 bytes.
void entry_name(const ImageEntry& e, char out[kImageNameSize + 1]) {
  copy_field(out, e.name, kImageNameSize);
}

// Both numbers are widened before they are added, so the sum cannot wrap. A payload that ends
// exactly at the file size is within it.
bool entry_within(const ImageEntry& e, uint64_t file_size) {
  return static_cast<uint64_t>(e.offset) + static_cast<uint64_t>(e.size) <= file_size;
}
