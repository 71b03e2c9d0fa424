/*
 * Checks the key id, the key file text and the trailer layout, using one published key and keys
 * made from a seed byte. The functions work on memory alone, so no platform is installed. The
 * trailer test lets imagetest::sign build a trailer and decode_trailer take it apart again,
 * comparing both with the raw bytes.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "image/image_test_signing.h"
#include "image/signature.h"

namespace {

TEST(SignatureFormat, KeyIdIsTheFirstEightBytesOfTheKeysSha256) {
  // The public key of RFC 8032's first test vector; its SHA-256 computed
  // independently (Python's hashlib) starts with 21fe31dfa154a261.
  unsigned char key[kPublicKeySize];
  ASSERT_EQ(
      parse_key_text("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 64, key),
      0);
  unsigned char id[kKeyIdSize];
  public_key_id(key, id);
  char hex[2 * kKeyIdSize + 1];
  format_hex(id, kKeyIdSize, hex);
  EXPECT_STREQ(hex, "21fe31dfa154a261");
}

TEST(SignatureFormat, KeyTextIsSixtyFourHexDigitsOnTheFirstLine) {
  // The first half has upper-case letters and the second lower-case, so both forms are parsed.
  const std::string digits = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {digits, true},
      {digits + "\n", true},
      {digits + "\ncomment on a later line\n", true},
      {digits.substr(0, 63), false},     // one digit short
      {digits + "0", false},             // 65 digits
      {digits + " \n", false},           // trailing blank
      {digits + "\r\n", false},          // a CR is not the end of the line
      {"0x" + digits.substr(2), false},  // no prefix
      {digits.substr(0, 31) + "g" + digits.substr(32), false},
      {"\n" + digits, false},  // the first line is empty
      {"", false},
  };
  for (const Case& c : cases) {
    unsigned char key[kPublicKeySize];
    // Length is passed separately, so the text needs no terminator and the empty case is refused
    // by size.
    EXPECT_EQ(parse_key_text(c.text.data(), c.text.size(), key) == 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(key[0], 0x00);
      // Byte 10 comes from digits 20 and 21, the upper-case "AA"; byte 31 comes from the last two,
      // the lower-case "ff".
      EXPECT_EQ(key[10], 0xAA);
      EXPECT_EQ(key[31], 0xFF);
    }
  }
}

TEST(SignatureFormat, TrailerCarriesMagicKeyIdZerosAndSignature) {
  imagetest::TestKey key = imagetest::make_key(7);
  // A header of zeros without payloads is enough, because sign treats the image as plain bytes.
  std::string image(kImageHeaderSize, '\0');
  std::string signed_image = imagetest::sign(image, key);
  ASSERT_EQ(signed_image.size(), kImageHeaderSize + kTrailerSize);
  const unsigned char* raw =
      reinterpret_cast<const unsigned char*>(signed_image.data()) + kImageHeaderSize;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 8), "UPFWSIG1");
  for (size_t i = 16; i < 64; ++i) EXPECT_EQ(raw[i], 0) << i;
  SignatureTrailer trailer;
  ASSERT_TRUE(decode_trailer(raw, &trailer));
  unsigned char id[kKeyIdSize];
  public_key_id(key.public_key, id);
  EXPECT_EQ(memcmp(trailer.key_id, id, kKeyIdSize), 0);
  EXPECT_EQ(memcmp(trailer.signature, raw + 64, kSignatureSize), 0);

  unsigned char spoiled[kTrailerSize];
  memcpy(spoiled, raw, sizeof(spoiled));
  // Changes the last magic byte, so a comparison of fewer than eight bytes would still accept it.
  spoiled[7] = '2';  // UPFWSIG2
  EXPECT_FALSE(decode_trailer(spoiled, &trailer));
}

}  // namespace
