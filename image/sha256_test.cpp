/*
 * Holds the digests to three yardsticks: published vectors, libsodium's SHA-256 over the same
 * bytes, and the one-buffer sha256 for two states fed in turn. Messages go in whole, in two pieces
 * or interleaved, and the result must not depend on how they were cut.
 */
#include "image/sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <string.h>

#include <string>
#include <vector>

#include "image/signature.h"

namespace {

std::string hex(const unsigned char digest[kSha256Size]) {
  char text[2 * kSha256Size + 1];
  format_hex(digest, kSha256Size, text);
  return text;
}

// Bytes that differ from block to block, so that a block fed twice or
// skipped changes the digest.
std::vector<unsigned char> varied(size_t length) {
  std::vector<unsigned char> data(length);
  // 131 is odd, so the low byte takes 256 different values before it repeats, and i >> 8 then
  // shifts the next run: byte 0 is 0, byte 64 is 192, byte 256 is 1.
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
  return data;
}

// The 56-letter message leaves too little room in its block for the padding: 56 + 1 + 8 bytes is
// 65, one over 64, so a second block is hashed.
TEST(Sha256, StandardVectors) {
  // FIPS 180-2, appendix B, and the empty message.
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    unsigned char digest[kSha256Size];
    sha256(c.message.data(), c.message.size(), digest);
    EXPECT_EQ(hex(digest), c.digest) << c.message.size() << " bytes";
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAsAnotherImplementationComputesIt) {
  // Every length around the 64-byte block and a few larger ones, each fed
  // in two pieces split at several points, against libsodium's SHA-256.
  const std::vector<unsigned char> data = varied(70000);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 70000u}) lengths.push_back(n);
  for (size_t length : lengths) {
    unsigned char expected[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(expected, data.data(), length);
    for (size_t split : {size_t{0}, size_t{1}, length / 3, length / 2 + 7, length}) {
      // Short lengths have split points past their end, as length 10 gives 10 / 2 + 7 = 12; length
      // - split would then wrap round to a huge size_t.
      if (split > length) continue;
      Sha256 hash;
      sha256_init(&hash);
      sha256_update(&hash, data.data(), split);
      sha256_update(&hash, data.data() + split, length - split);
      unsigned char digest[kSha256Size];
      sha256_final(&hash, digest);
      ASSERT_EQ(memcmp(digest, expected, kSha256Size), 0) << length << " bytes split at " << split;
    }
  }
}

TEST(Sha256, AStateStartsAfreshAfterInitAndTwoStatesDoNotMix) {
  const std::vector<unsigned char> data = varied(300);
  unsigned char a[kSha256Size], b[kSha256Size], again[kSha256Size];
  sha256(data.data(), 100, a);
  sha256(data.data() + 100, 200, b);

  Sha256 first, second;
  sha256_init(&first);
  sha256_init(&second);
  // 50 bytes do not fill a block and 130 leave 2 over after two blocks, so each state holds
  // unhashed bytes while the other is fed.
  sha256_update(&first, data.data(), 50);
  sha256_update(&second, data.data() + 100, 130);
  sha256_update(&first, data.data() + 50, 50);
  sha256_update(&second, data.data() + 230, 70);
  unsigned char from_first[kSha256Size], from_second[kSha256Size];
  sha256_final(&first, from_first);
  sha256_final(&second, from_second);
  EXPECT_EQ(hex(from_first), hex(a));
  EXPECT_EQ(hex(from_second), hex(b));

  // A spent state used again from sha256_init.
  sha256_init(&first);
  sha256_update(&first, data.data(), 100);
  sha256_final(&first, again);
  EXPECT_EQ(hex(again), hex(a));
}

}  // namespace
