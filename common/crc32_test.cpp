#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// zlib declares a crc32 of its own; name each one explicitly.
uint32_t (*const project_crc32)(uint32_t, const void*, size_t) = ::crc32;
uLong (*const zlib_crc32)(uLong, const Bytef*, uInt) = ::crc32;

struct Vector {
  const char* text;
  uint32_t crc;
};

TEST(Crc32, KnownVectors) {
  const Vector vectors[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& v : vectors) {
    std::string text = v.text;
    EXPECT_EQ(project_crc32(0, text.data(), text.size()), v.crc) << text;
    EXPECT_EQ(crc::crc32_portable(0, text.data(), text.size()), v.crc) << text;
  }
}

TEST(Crc32, MatchesZlibWholeAndInRandomChunks) {
  std::mt19937 rng(12345);
  for (size_t size : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u, 4096u, 65537u, 1u << 20}) {
    std::vector<unsigned char> data(size);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Misaligned starts exercise the head and tail handling of every path.
    for (size_t skew : {0u, 1u, 3u}) {
      if (skew >= size) continue;
      const unsigned char* p = data.data() + skew;
      size_t n = size - skew;
      uint32_t expected = static_cast<uint32_t>(zlib_crc32(0L, p, static_cast<uInt>(n)));
      ASSERT_EQ(project_crc32(0, p, n), expected) << size << " skew " << skew;
      ASSERT_EQ(crc::crc32_portable(0, p, n), expected) << size << " skew " << skew;
      uint32_t running = 0;
      size_t done = 0;
      while (done < n) {
        size_t chunk = std::min<size_t>(n - done, 1 + rng() % 5000);
        running = project_crc32(running, p + done, chunk);
        done += chunk;
      }
      ASSERT_EQ(running, expected) << size << " in chunks";
    }
  }
}

}  // namespace
