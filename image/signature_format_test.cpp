/*
 * Checks the trailer layout, the key id and the key text parser against fixed bytes and offsets,
 * so that an encoder and a decoder that are wrong in the same way do not pass. The parser is
 * driven by a table of texts with the expected verdict and kind. The trailer is tested once as the
 * signing helper produces it and once as encode_trailer_head writes it into a prefilled buffer,
 * each time read back with decode_trailer.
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
  // The kind is passed as null here, which the parser must accept.
  ASSERT_EQ(parse_key_text("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 64,
                           key, nullptr),
            0);
  unsigned char id[kKeyIdSize];
  public_key_id(key, id);
  char hex[2 * kKeyIdSize + 1];
  format_hex(id, kKeyIdSize, hex);
  EXPECT_STREQ(hex, "21fe31dfa154a261");
}

TEST(SignatureFormat, KeyTextIsSixtyFourHexDigitsBareOrBelowAHeader) {
  // The first half has upper-case letters and the second lower-case ones, so both branches of the
  // digit decoding run: byte 10 comes from "AA" and byte 31 from "ff".
  const std::string digits = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  const std::string pub = "upfw ed25519 public key";
  const std::string secret = "upfw ed25519 secret key";
  struct Case {
    std::string text;
    bool ok;
    KeyKind kind;
  } cases[] = {
      {digits, true, KeyKind::kBare},
      {digits + "\n", true, KeyKind::kBare},
      {digits + "\ncomment on a later line\n", true, KeyKind::kBare},
      {digits + " \n", true, KeyKind::kBare},           // a trailing blank
      {" \t" + digits + "\t\n", true, KeyKind::kBare},  // blanks around it
      {digits + "\r\n", true, KeyKind::kBare},          // CR LF
      {digits + "\r", true, KeyKind::kBare},
      {pub + "\n" + digits + "\n", true, KeyKind::kPublic},
      {pub + "\r\n " + digits + " \r\n", true, KeyKind::kPublic},
      {" " + pub + " \n" + digits, true, KeyKind::kPublic},
      {secret + "\n" + digits + "\n", true, KeyKind::kSecret},
      {pub + "\n", false, KeyKind::kBare},                           // the header alone
      {pub + digits, false, KeyKind::kBare},                         // no line end between
      {"upfw ed25519 publickey\n" + digits, false, KeyKind::kBare},  // another first line
      {pub + "\n\n" + digits, false, KeyKind::kBare},                // an empty second line
      {digits + "\n" + pub + "\n", true, KeyKind::kBare},            // a header later is text
      {digits.substr(0, 63), false, KeyKind::kBare},                 // one digit short
      {digits + "0", false, KeyKind::kBare},                         // 65 digits
      {digits.substr(0, 32) + " " + digits.substr(32), false, KeyKind::kBare},
      {digits + "\r\r\n", false, KeyKind::kBare},  // only one CR ends a line
      {"0x" + digits.substr(2), false, KeyKind::kBare},
      {digits.substr(0, 31) + "g" + digits.substr(32), false, KeyKind::kBare},
      {"\n" + digits, false, KeyKind::kBare},  // the first line is empty
      {"", false, KeyKind::kBare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char key[kPublicKeySize];
    // Anything but the expected kind, so that the parser has to set it.
    KeyKind kind = c.kind == KeyKind::kSecret ? KeyKind::kBare : KeyKind::kSecret;
    // The length is passed explicitly, so the parser is held to it and not to a terminator. For
    // rejected texts neither kind nor key is looked at.
    ASSERT_EQ(parse_key_text(c.text.data(), c.text.size(), key, &kind) == 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(key[0], 0x00);
      EXPECT_EQ(key[10], 0xAA);
      EXPECT_EQ(key[31], 0xFF);
    }
  }
}

TEST(SignatureFormat, TrailerCarriesMagicKeyIdZerosAndSignature) {
  imagetest::TestKey key = imagetest::make_key(7);
  // A header of zeros without payloads is enough here, because decode_trailer looks at the trailer
  // alone; the trailer then starts right at kImageHeaderSize.
  std::string image(kImageHeaderSize, '\0');
  std::string signed_image = imagetest::sign(image, key);
  ASSERT_EQ(signed_image.size(), kImageHeaderSize + kTrailerSize);
  const unsigned char* raw =
      reinterpret_cast<const unsigned char*>(signed_image.data()) + kImageHeaderSize;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 8), "UPFWSIG1");
  // The range takes in the epoch (16..19) as well as the zeros: this image is signed with epoch 0.
  for (size_t i = 16; i < 64; ++i) EXPECT_EQ(raw[i], 0) << i;
  SignatureTrailer trailer;
  ASSERT_TRUE(decode_trailer(raw, &trailer));
  EXPECT_EQ(trailer.epoch, 0u);
  unsigned char id[kKeyIdSize];
  public_key_id(key.public_key, id);
  EXPECT_EQ(memcmp(trailer.key_id, id, kKeyIdSize), 0);
  EXPECT_EQ(memcmp(trailer.signature, raw + 64, kSignatureSize), 0);

  unsigned char spoiled[kTrailerSize];
  memcpy(spoiled, raw, sizeof(spoiled));
  // Changes the last of the eight magic bytes, so a comparison that stopped early would still
  // accept the trailer.
  spoiled[7] = '2';  // UPFWSIG2
  EXPECT_FALSE(decode_trailer(spoiled, &trailer));
}

TEST(SignatureFormat, TheEpochIsBytesSixteenToNineteenLittleEndian) {
  const unsigned char id[kKeyIdSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 0x01020304 has four different bytes and so exposes a swapped order, while 0xFFFFFFFF shows
  // that the top bit survives.
  for (uint32_t epoch : {0u, 1u, 0x01020304u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(epoch);
    unsigned char raw[kTrailerSize];
    // With a fill that is not zero, the zeros found below must have been written by the encoder,
    // and a write past byte 63 would show.
    memset(raw, 0xEE, sizeof(raw));
    encode_trailer_head(id, epoch, raw);
    EXPECT_EQ(raw[16], epoch & 0xFF);
    EXPECT_EQ(raw[17], (epoch >> 8) & 0xFF);
    EXPECT_EQ(raw[18], (epoch >> 16) & 0xFF);
    EXPECT_EQ(raw[19], epoch >> 24);
    for (size_t i = 20; i < kTrailerSignedSize; ++i) EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(raw[kTrailerSignedSize], 0xEE) << "the signature's bytes are not touched";
    SignatureTrailer trailer;
    ASSERT_TRUE(decode_trailer(raw, &trailer));
    EXPECT_EQ(trailer.epoch, epoch);
    EXPECT_EQ(memcmp(trailer.key_id, id, kKeyIdSize), 0);
  }
  // Read byte by byte, whatever the host's order: 04 03 02 01 is 0x01020304.
  unsigned char raw[kTrailerSize] = {'U', 'P', 'F', 'W', 'S', 'I', 'G', '1'};
  raw[16] = 4;
  raw[17] = 3;
  raw[18] = 2;
  raw[19] = 1;
  SignatureTrailer trailer;
  ASSERT_TRUE(decode_trailer(raw, &trailer));
  EXPECT_EQ(trailer.epoch, 0x01020304u);
}

}  // namespace
