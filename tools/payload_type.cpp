/*
 * Matches the first bytes of a payload against known magics and says which entries may hold the
 * result. classify_payload tests the accepted types first, then a table of recognised but refused
 * formats, and last describes bytes it can't name, so found is set on each path. type_suits_entry
 * turns the type into a yes or no for an entry, and entry_requirement words the same rule for a
 * refusal; the two switches have to change together. Nothing here keeps state or reads a file.
 */
#include "tools/payload_type.h"

#include <stdio.h>
#include <string.h>

#include "common/crc32.h"
#include "image/image.h"

namespace mkupfw {
namespace {

uint32_t load_be32(const unsigned char* p) {
  // The casts come before the shifts because an unsigned char promotes to int, and 0xD0 << 24 does
  // not fit one.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool starts_with(const unsigned char* p, size_t length, const char* magic, size_t size) {
  // The length test stands first so that memcmp does not read past a short buffer.
  return length >= size && memcmp(p, magic, size) == 0;
}

// The legacy image header: 64 bytes, big-endian; its CRC-32 at byte 4 covers
// the header with that field taken as zero.
constexpr uint32_t kLegacyMagic = 0x27051956;
constexpr size_t kLegacyHeaderSize = 64;

bool legacy_header_crc_ok(const unsigned char* p) {
  unsigned char header[kLegacyHeaderSize];
  memcpy(header, p, sizeof(header));
  // The field is cleared in a copy, so the stored CRC can still be read from p for the comparison.
  memset(header + 4, 0, 4);
  return crc32(0, header, sizeof(header)) == load_be32(p + 4);
}

// Formats that are no payload of either checked entry, but that people pack
// by mistake: named so that the refusal says what the file is.
struct Known {
  size_t offset;
  const char* magic;
  // The size is explicit because a magic may contain a zero byte: strlen would count 5 of the 6 xz
  // bytes.
  size_t size;
  const char* words;
};

const Known kKnown[] = {
    {0, "\x31\x18\x10\x06", 4, "a bare UBIFS image (wrap it with ubinize)"},
    {0, "sqsh", 4, "a big-endian SquashFS file system"},
    {0, "\x1F\x8B", 2, "gzip data"},
    {0,
     "\xFD"
     "7zXZ\0",
     6, "xz data"},
    {0, "\x28\xB5\x2F\xFD", 4, "zstd data"},
    {0, "BZh", 3, "bzip2 data"},
    {0,
     "\x7F"
     "ELF",
     4, "an ELF file (wrap the kernel with mkimage)"},
    {0, "07070", 5, "a cpio archive"},
    {0, "#!", 2, "a script"},
    {0x24, "\x18\x28\x6F\x01", 4, "an ARM zImage (wrap it with mkimage)"},
};

bool all_bytes(const unsigned char* p, size_t length, unsigned char value) {
  // An empty range gives true, which is why the callers ask for at least 16 bytes first.
  for (size_t i = 0; i < length; i++)
    if (p[i] != value) return false;
  return true;
}

}  // namespace

PayloadType classify_payload(const unsigned char* start, size_t length, std::string* found) {
  if (length > kPayloadProbeSize) length = kPayloadProbeSize;
  if (length >= 4 && load_be32(start) == kLegacyMagic) {
    if (length < kLegacyHeaderSize) {
      *found = "a legacy image header cut short";
      return PayloadType::kOther;
    }
    if (!legacy_header_crc_ok(start)) {
      *found = "a legacy image header whose header CRC does not match";
      return PayloadType::kOther;
    }
    *found = "a legacy image";
    return PayloadType::kLegacyImage;
  }
  if (length >= 4 && load_be32(start) == 0xD00DFEEDu) {
    *found = "a flattened device tree image";
    return PayloadType::kDeviceTree;
  }
  if (starts_with(start, length, "UBI#", 4)) {
    *found = "a UBI image";
    return PayloadType::kUbi;
  }
  if (starts_with(start, length, "hsqs", 4)) {
    *found = "a SquashFS file system";
    return PayloadType::kSquashfs;
  }
  for (const Known& k : kKnown) {
    // The offset is checked first so that length - k.offset can't wrap; the zImage magic at 0x24
    // needs 36 + 4 = 40 bytes.
    if (k.offset <= length && starts_with(start + k.offset, length - k.offset, k.magic, k.size)) {
      *found = k.words;
      return PayloadType::kOther;
    }
  }
  if (length >= 16 && all_bytes(start, length, 0xFF)) {
    *found = "erased bytes (0xFF)";
  } else if (length >= 16 && all_bytes(start, length, 0x00)) {
    *found = "zero bytes";
  } else if (length < 4) {
    *found = "only " + std::to_string(length) + " bytes";
  } else {
    // Shorter input has left by the branch above, so start[0] to start[3] exist.
    char text[sizeof("unknown bytes 00 00 00 00")];
    snprintf(text, sizeof(text), "unknown bytes %02X %02X %02X %02X", start[0], start[1], start[2],
             start[3]);
    *found = text;
  }
  return PayloadType::kOther;
}

bool type_suits_entry(int index, PayloadType type) {
  switch (index) {
    case kEntryKer:
      return type == PayloadType::kLegacyImage || type == PayloadType::kDeviceTree;
    case kEntryFs:
      return type == PayloadType::kUbi || type == PayloadType::kSquashfs ||
             type == PayloadType::kLegacyImage;
    default:
      return true;
  }
}

const char* entry_requirement(int index) {
  switch (index) {
    case kEntryKer:
      return "a legacy boot image or a flattened device tree image";
    case kEntryFs:
      return "a UBI image, a SquashFS file system or a legacy image";
    default:
      return "";
  }
}

}  // namespace mkupfw
