// CRC-32 speed as a multiple of zlib's, without a benchmark library: for
// builds where only the compiler, zlib and this project are at hand (the
// camera's target under emulation). Usage: crc32_ratio [SECONDS]
// (time spent on each function and size, default 0.3). Prints, for each of
// crc32_bench's sizes, the speed of zlib, of the portable path and of every
// other path this CPU runs, with each one's ratio to zlib: the median of the
// per-round ratios, the range beside it (all functions take turns in every
// round); exits with status 1 if any path gives a value other than zlib's.
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <vector>

#include "bench/crc32_rounds.h"
#include "bench/paired.h"
#include "common/crc32.h"

namespace {

uLong (*const zlib_crc32)(uLong, const Bytef*, uInt) = ::crc32;

uint32_t zlib_function(uint32_t running, const void* p, size_t n) {
  return static_cast<uint32_t>(
      zlib_crc32(running, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

constexpr int kRounds = 15;

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 0.3;
  if (!(seconds > 0)) {
    fprintf(stderr, "usage: crc32_ratio [SECONDS]\n");
    return 2;
  }
  crc::Crc32Path paths[8];
  size_t count = crc::crc32_paths(paths, 8);
  if (count > 8) count = 8;
  printf("crc32() uses the %s path\n", crc::crc32_path_name());
  int status = 0;
  for (size_t size : bench::kCrcSizes) {
    auto data = bench::crc_buffer(size);
    uint32_t expected = zlib_function(0, data.data(), size);
    std::vector<bench::Contender> contenders{{"zlib", zlib_function}};
    for (size_t i = 0; i < count; i++) {
      if (paths[i].function(0, data.data(), size) != expected) {
        printf("%s gives a wrong CRC on %zu bytes\n", paths[i].name, size);
        status = 1;
        continue;
      }
      contenders.push_back({paths[i].name, paths[i].function});
    }
    auto speeds = bench::paired_speeds(contenders, data, kRounds, seconds / kRounds);
    printf("%8zu bytes: zlib %7.3f GB/s", size, bench::spread_of(speeds[0]).median / 1e9);
    for (size_t c = 1; c < contenders.size(); c++) {
      printf(", %s %7.3f GB/s (%s zlib)", contenders[c].name.c_str(),
             bench::spread_of(speeds[c]).median / 1e9,
             bench::format_ratio(bench::ratio_spread(speeds[c], speeds[0])).c_str());
    }
    printf("\n");
  }
  return status;
}
