// The 64 MiB benchmark image of the verification benchmarks: the payloads
// of upgrade_bench's 64 MiB image (kernel, root file system and AI payload,
// each a multiple of the page), the same bytes in every program.
#ifndef BENCH_BENCH_IMAGE_H_
#define BENCH_BENCH_IMAGE_H_

#include <stddef.h>

#include <string>

#include "image/image.h"
#include "image/image_test_builder.h"

namespace bench {

constexpr size_t kMi = size_t{1} << 20;
constexpr size_t kKerBytes = 7 * kMi / 2, kFsBytes = 38 * kMi, kAiBytes = 45 * kMi / 2;
constexpr size_t kPayloadBytes = kKerBytes + kFsBytes + kAiBytes;

inline std::string benchmark_image() {
  imagetest::TestImage image;
  image.add(kEntryKer, "ker", imagetest::pattern(kKerBytes, 1), 0x2D090103);
  image.add(kEntryFs, "fs", imagetest::pattern(kFsBytes, 2), 0x2D090103);
  image.add(kEntryAi, "ai", imagetest::pattern(kAiBytes, 3), 0x2D090103);
  return image.bytes();
}

}  // namespace bench

#endif  // BENCH_BENCH_IMAGE_H_
