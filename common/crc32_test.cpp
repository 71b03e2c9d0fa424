#include "common/crc32.h"

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// zlib declares a crc32 of its own; name each one explicitly.
uint32_t (*const project_crc32)(uint32_t, const void*, size_t) = ::crc32;
uLong (*const zlib_crc32)(uLong, const Bytef*, uInt) = ::crc32;

uint32_t zlib_value(uint32_t running, const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(zlib_crc32(running, p, static_cast<uInt>(n)));
}

// Every path the running CPU has, and crc32() itself as one more.
std::vector<crc::Crc32Path> all_paths() {
  crc::Crc32Path paths[8];
  size_t count = crc::crc32_paths(paths, 8);
  std::vector<crc::Crc32Path> out(paths, paths + std::min<size_t>(count, 8));
  out.push_back({"crc32()", project_crc32});
  return out;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> data(n);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  return data;
}

TEST(Crc32, PathListStartsWithPortableAndEndsWithTheChosenPath) {
  crc::Crc32Path paths[8];
  size_t count = crc::crc32_paths(paths, 8);
  ASSERT_GE(count, 1u);
  ASSERT_LE(count, 8u);
  EXPECT_STREQ(paths[0].name, "portable");
  EXPECT_STREQ(paths[count - 1].name, crc::crc32_path_name());
  // A short buffer is filled only up to its capacity.
  crc::Crc32Path one[1] = {{"untouched", nullptr}};
  EXPECT_EQ(crc::crc32_paths(one, 0), count);
  EXPECT_STREQ(one[0].name, "untouched");
}

#if defined(__x86_64__)
TEST(Crc32, CarrylessPathIsUsedWhereTheCpuHasIt) {
  __builtin_cpu_init();
  std::vector<std::string> names;
  for (const auto& p : all_paths()) names.emplace_back(p.name);
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
    EXPECT_TRUE(has("pclmul"));
    EXPECT_EQ(has("pclmul-avx"), __builtin_cpu_supports("avx") != 0);
  }
  if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2")) {
    EXPECT_TRUE(has("vpclmul-avx2"));
  }
  if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
    EXPECT_TRUE(has("vpclmul-avx512"));
  }
}
#endif

TEST(Crc32, KnownVectorsOnEveryPath) {
  struct Vector {
    std::string data;
    uint32_t crc;
  };
  const Vector vectors[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
      {std::string(4096, '\0'), 0xC71C0011u},
  };
  for (const auto& path : all_paths()) {
    for (const auto& v : vectors)
      EXPECT_EQ(path.function(0, v.data.data(), v.data.size()), v.crc)
          << path.name << " on " << v.data.size() << " bytes";
  }
}

// Every length up to 300 from every start within 8 bytes of alignment, and
// lengths around each path's block sizes and loop thresholds (up to 1 KiB)
// and random ones, from a non-zero running value as well as from 0.
TEST(Crc32, EveryPathMatchesZlibOnAllShortLengthsAndBoundaries) {
  auto data = random_bytes(8192 + 16, 777);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t base : {511u, 512u, 576u, 768u, 1024u, 1536u, 1600u, 2048u, 4096u, 8192u})
    for (size_t d = 0; d < 3; d++) lengths.push_back(base + d - 1);
  std::mt19937 rng(99);
  for (int i = 0; i < 40; i++) lengths.push_back(300 + rng() % 7800);
  for (const auto& path : all_paths()) {
    for (size_t skew = 0; skew < 8; skew++) {
      for (size_t n : lengths) {
        const unsigned char* p = data.data() + skew;
        ASSERT_EQ(path.function(0, p, n), zlib_value(0, p, n))
            << path.name << " length " << n << " skew " << skew;
        ASSERT_EQ(path.function(0x9E3779B9u, p, n), zlib_value(0x9E3779B9u, p, n))
            << path.name << " length " << n << " skew " << skew << " running";
      }
    }
  }
}

// Inputs from every start within a 64-byte line, on both sides of the
// lengths from which the wide path folds 512 bits at a time and from which
// it aligns its loads (taking the bytes before the first boundary apart).
TEST(Crc32, EveryPathMatchesZlibFromEveryStartInACacheLine) {
  auto data = random_bytes(6000 + 128, 4242);
  // A 64-byte aligned base, so that skew s means a start at s mod 64.
  size_t base = (64 - (reinterpret_cast<uintptr_t>(data.data()) & 63u)) & 63u;
  for (const auto& path : all_paths()) {
    for (size_t skew = 0; skew < 64; skew++) {
      for (size_t n :
           {255u, 256u, 319u, 320u, 383u, 1100u, 2047u, 2048u, 2111u, 4095u, 4096u, 5000u}) {
        const unsigned char* p = data.data() + base + skew;
        ASSERT_EQ(path.function(0x5A5A5A5Au, p, n), zlib_value(0x5A5A5A5Au, p, n))
            << path.name << " length " << n << " start " << skew << " in the line";
      }
    }
  }
}

TEST(Crc32, EveryPathMatchesZlibWholeAndInRandomChunks) {
  std::mt19937 rng(12345);
  for (size_t size : {1000u, 4096u, 65537u, (1u << 20) + 3}) {
    auto data = random_bytes(size, static_cast<uint32_t>(size));
    for (size_t skew : {0u, 1u, 3u}) {
      const unsigned char* p = data.data() + skew;
      size_t n = size - skew;
      uint32_t expected = zlib_value(0, p, n);
      for (const auto& path : all_paths()) {
        ASSERT_EQ(path.function(0, p, n), expected) << path.name << " " << size << " skew " << skew;
        uint32_t running = 0;
        size_t done = 0;
        while (done < n) {
          size_t chunk = std::min<size_t>(n - done, 1 + rng() % 5000);
          running = path.function(running, p + done, chunk);
          done += chunk;
        }
        ASSERT_EQ(running, expected) << path.name << " " << size << " in chunks";
      }
    }
  }
}

// A single changed bit anywhere in a long buffer changes every path's value
// exactly as it changes zlib's (catches folds that drop a lane or a half).
TEST(Crc32, EveryPathSeesEachBitOfALongBuffer) {
  std::vector<unsigned char> data(2048, 0);
  for (const auto& path : all_paths()) {
    for (size_t bit = 0; bit < data.size() * 8; bit += 37) {
      data[bit / 8] = static_cast<unsigned char>(1u << (bit % 8));
      ASSERT_EQ(path.function(0, data.data(), data.size()), zlib_value(0, data.data(), data.size()))
          << path.name << " bit " << bit;
      data[bit / 8] = 0;
    }
  }
}

}  // namespace
