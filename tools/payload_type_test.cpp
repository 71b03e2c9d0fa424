/*
 * Checks payload classification, its wording and the entry rule with one table of byte strings.
 * Each case runs through type_of into classify_payload, and the type that comes back, not the
 * expected one, is then passed to type_suits_entry. Legacy headers are built here with a separate
 * CRC routine, so a mistake in the tool's CRC can't cancel itself out.
 */
#include "tools/payload_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image.h"

namespace {

using mkupfw::classify_payload;
using mkupfw::PayloadType;
using mkupfw::type_suits_entry;

// A plain bitwise CRC-32, independent of the tool's.
uint32_t reference_crc(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // When the low bit of c is 1, 0u - 1u is all ones and the polynomial is applied; when it is 0
    // the mask is zero and c is just shifted.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_be32(std::string* s, size_t at, uint32_t v) {
  // For v = 100 the shifts 24, 16, 8 and 0 give the bytes 00 00 00 64.
  for (int i = 0; i < 4; i++) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A legacy image header (64 bytes, big-endian) with a matching header CRC,
// and some data after it.
std::string legacy_image() {
  std::string h(64, '\0');
  put_be32(&h, 0, 0x27051956);
  put_be32(&h, 12, 100);
  put_be32(&h, 16, 0x80008000);
  h[28] = 5;
  h[29] = 2;
  h[30] = 2;
  h.replace(32, 6, "kernel");
  // Comes after the other fields are filled and while bytes 4 to 7 are still zero, as the CRC is
  // taken over exactly that state; a field set after this line would break the match.
  put_be32(&h, 4, reference_crc(h));
  return h + std::string(100, 'k');
}

PayloadType type_of(const std::string& bytes, std::string* found) {
  return classify_payload(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          found);
}

TEST(PayloadType, WhatAFileStartsWithAndWhichEntryTakesIt) {
  std::string bad_crc = legacy_image();
  bad_crc[40] ^= 1;  // in the name: the header CRC no longer matches
  std::string zimage(64, '\0');
  zimage.replace(0x24, 4, "\x18\x28\x6F\x01", 4);
  // Inputs whose literals hold zero bytes are built with an explicit length, since a plain
  // conversion to std::string would stop at the first zero.
  struct Case {
    const char* what;
    std::string bytes;
    PayloadType type;
    std::string found;
    bool ker;
    bool fs;
  } cases[] = {
      {"legacy image", legacy_image(), PayloadType::kLegacyImage, "a legacy image", true, true},
      {"legacy header alone", legacy_image().substr(0, 64), PayloadType::kLegacyImage,
       "a legacy image", true, true},
      {"legacy header with a wrong CRC", bad_crc, PayloadType::kOther,
       "a legacy image header whose header CRC does not match", false, false},
      {"legacy header cut short", legacy_image().substr(0, 40), PayloadType::kOther,
       "a legacy image header cut short", false, false},
      {"device tree", std::string("\xD0\x0D\xFE\xED\0\0\x10\0", 8) + std::string(56, 'x'),
       PayloadType::kDeviceTree, "a flattened device tree image", true, false},
      {"UBI", "UBI#" + std::string(60, '\x01'), PayloadType::kUbi, "a UBI image", false, true},
      {"SquashFS", "hsqs" + std::string(60, '\x02'), PayloadType::kSquashfs,
       "a SquashFS file system", false, true},
      {"bare UBIFS", std::string("\x31\x18\x10\x06", 4) + std::string(60, '\0'),
       PayloadType::kOther, "a bare UBIFS image (wrap it with ubinize)", false, false},
      {"gzip", std::string("\x1F\x8B\x08\0", 4) + std::string(60, 'g'), PayloadType::kOther,
       "gzip data", false, false},
      {"ELF",
       std::string("\x7F"
                   "ELF\x01\x01",
                   6) +
           std::string(58, '\0'),
       PayloadType::kOther, "an ELF file (wrap the kernel with mkimage)", false, false},
      {"zImage", zimage, PayloadType::kOther, "an ARM zImage (wrap it with mkimage)", false, false},
      {"script", "#!/bin/sh\necho hello\n", PayloadType::kOther, "a script", false, false},
      {"erased", std::string(64, '\xFF'), PayloadType::kOther, "erased bytes (0xFF)", false, false},
      {"zeros", std::string(4096, '\0'), PayloadType::kOther, "zero bytes", false, false},
      {"text", "kkkkkkkkkkkkkkkkkkkk", PayloadType::kOther, "unknown bytes 6B 6B 6B 6B", false,
       false},
      {"three bytes", "UBI", PayloadType::kOther, "only 3 bytes", false, false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the cases share the same expectations.
    SCOPED_TRACE(c.what);
    std::string found;
    PayloadType type = type_of(c.bytes, &found);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(type_suits_entry(kEntryKer, type), c.ker);
    EXPECT_EQ(type_suits_entry(kEntryFs, type), c.fs);
    // The other entries take anything.
    for (int index : {kEntryCmd, kEntryBld, kEntryTool, kEntryBld2, kEntryAi})
      EXPECT_TRUE(type_suits_entry(index, type)) << index;
  }
}

}  // namespace
