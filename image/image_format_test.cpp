/*
 * Checks the image header conversion against byte positions written out as plain numbers, so a
 * wrong constant in the code under test cannot hide itself. Raw bytes are decoded, compared field
 * by field and encoded again to the same bytes. Tables of cases then cover names that fill or cut
 * short their field, and entry bounds near 4 GiB.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "image/image.h"

namespace {

// Writes little-endian without the library's own helpers, so that an error shared by its load and
// store would still be noticed.
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

TEST(ImageFormat, DecodesEveryFieldAtItsBytePosition) {
  unsigned char raw[kImageHeaderSize];
  memset(raw, 0, sizeof(raw));
  for (int i = 0; i < kImageEntryCount; i++) {
    unsigned char* e = raw + 80 * i;
    // The values differ by field and by entry, so two swapped fields or a wrong entry step would
    // show.
    put32(e + 0, 0x1000u * (i + 1));
    put32(e + 4, 0x11223344u + i);
    put32(e + 8, 0x2D03052Fu + i);
    put32(e + 12, 0xA0000000u + i);
    put32(e + 16, 0xF0000000u + i);
    put32(e + 20, 0x07E7050Au + i);
    std::string name = "entry" + std::to_string(i);
    memcpy(e + 24, name.data(), name.size());
    put32(e + 76, 0xCAFE0000u + i);
  }
  raw[560] = 0x10;      // AiMask bit 4
  // Byte 567 is the top byte of the high word: its bit 31 there is bit 63 of the whole mask.
  raw[564 + 3] = 0x80;  // AiMask bit 63
  // The last byte of the header lies in the reserved area and is checked only by the round trip
  // below.
  raw[2047] = 0x5A;

  ImageHeader h;
  decode_image_header(raw, &h);
  for (int i = 0; i < kImageEntryCount; i++) {
    const ImageEntry& e = h.entries[i];
    EXPECT_EQ(e.offset, 0x1000u * (i + 1));
    EXPECT_EQ(e.size, 0x11223344u + i);
    EXPECT_EQ(e.version, 0x2D03052Fu + i);
    EXPECT_EQ(e.addr, 0xA0000000u + i);
    EXPECT_EQ(e.flag, 0xF0000000u + i);
    EXPECT_EQ(e.date, 0x07E7050Au + i);
    EXPECT_EQ(e.crc32, 0xCAFE0000u + i);
    char name[kImageNameSize + 1];
    entry_name(e, name);
    EXPECT_STREQ(name, ("entry" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(h.ai_mask.low, 0x10u);
  EXPECT_EQ(h.ai_mask.high, 0x80000000u);
  EXPECT_EQ(ai_mask_value(h.ai_mask), 0x8000000000000010ull);

  unsigned char again[kImageHeaderSize];
  // Filled with a value other than zero, so that a byte the encoder fails to write does not match
  // by chance.
  memset(again, 0xEE, sizeof(again));
  encode_image_header(h, again);
  EXPECT_EQ(memcmp(raw, again, sizeof(raw)), 0);
}

TEST(ImageFormat, AiMaskIsStoredLittleEndianAtByte560) {
  ImageHeader h;
  memset(&h, 0, sizeof(h));
  h.ai_mask.low = 0x10;
  unsigned char raw[kImageHeaderSize];
  encode_image_header(h, raw);
  const unsigned char expected[8] = {0x10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(raw + 560, expected, 8), 0);
}

// A name ends at its first zero byte or at the end of the 52-byte field, whichever comes first.
TEST(ImageFormat, NamesAreReadWithinTheirField) {
  struct Case {
    std::string field;  // bytes of the 52-byte field (zero-filled after)
    std::string name;
  } cases[] = {
      {"", ""},
      {"cmd", "cmd"},
      {std::string(51, 'n'), std::string(51, 'n')},
      {std::string(52, 'x'), std::string(52, 'x')},  // no zero byte in the field
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    ImageEntry e;
    memset(&e, 0, sizeof(e));
    memcpy(e.name, c.field.data(), c.field.size());
    e.crc32 = 0x41414141;  // what follows the field must not leak into the name
    char name[kImageNameSize + 1];
    // With no zeros in the buffer beforehand, a missing terminator would show as trailing Z
    // characters.
    memset(name, 'Z', sizeof(name));
    entry_name(e, name);
    EXPECT_EQ(std::string(name), c.name) << c.field.size();
    // An entry counts as defined exactly when its name is not empty.
    EXPECT_EQ(entry_defined(e), !c.name.empty());
  }
}

TEST(ImageFormat, EntryBoundsAreComputedWithoutWrapping) {
  struct Case {
    uint32_t offset, size;
    uint64_t file_size;
    bool within;
  } cases[] = {
      {2048, 100, 2148, true},
      {2048, 101, 2148, false},
      {0xFFFFF000u, 0x2000u, 0x100000000ull, false},  // wraps to 0x1000 in 32 bits
      {0xFFFFFFFFu, 1, 0x100000000ull, true},
      {0, 0, 0, true},
  };
  // The limit is inclusive: 2048 + 100 fits a file of 2148 bytes, while one byte more does not.
  for (const Case& c : cases) {
    ImageEntry e;
    memset(&e, 0, sizeof(e));
    e.offset = c.offset;
    e.size = c.size;
    EXPECT_EQ(entry_within(e, c.file_size), c.within) << std::hex << c.offset << "+" << c.size;
  }
}

}  // namespace
