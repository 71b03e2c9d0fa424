// CRC-32 throughput: this project's crc32() (the path chosen for the CPU)
// and every other path the CPU can run, side by side with zlib's and, where
// the build has it, isa-l's crc32_gzip_refl, at 256 B, 1 KiB, 2 KiB, 4 KiB,
// 64 KiB and 1 MiB. The implementations take turns within every round (the
// order reversed every other round); each speed printed is the median over
// the rounds, and each ratio the median of the per-round ratios with their
// range (every path the CPU has is measured on its own, so the 128-bit
// carry-less path shows also on a CPU whose crc32() takes a wider one).
// Usage: crc32_bench [--rounds N] [--sample SECONDS]
//   (default 21 rounds of 2 ms per implementation and size)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/crc32_rounds.h"
#include "bench/paired.h"
#include "common/crc32.h"

#if defined(UPDATE_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace {

// zlib declares a crc32 of its own; name each one explicitly.
uint32_t (*const project_crc32)(uint32_t, const void*, size_t) = ::crc32;
uLong (*const zlib_crc32)(uLong, const Bytef*, uInt) = ::crc32;

uint32_t zlib_function(uint32_t running, const void* p, size_t n) {
  return static_cast<uint32_t>(
      zlib_crc32(running, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

#if defined(UPDATE_HAVE_ISAL)
uint32_t isal_function(uint32_t running, const void* p, size_t n) {
  return crc32_gzip_refl(running, static_cast<const unsigned char*>(p), n);
}
#endif

std::string cpu_name() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(colon + 2);
  }
  return "unknown CPU";
}

void print_header(const char* title) {
  printf("\n%s\n%-22s", title, "");
  for (size_t size : bench::kCrcSizes) printf(" %19zu", size);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  double sample = 0.002;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--rounds") == 0) {
      rounds = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--sample") == 0) {
      sample = atof(argv[i + 1]);
    } else {
      rounds = 0;
    }
  }
  if (argc % 2 == 0 || rounds < 1 || !(sample > 0)) {
    fprintf(stderr, "usage: crc32_bench [--rounds N] [--sample SECONDS]\n");
    return 2;
  }
  std::vector<bench::Contender> contenders;
  contenders.push_back({std::string("crc32()[") + crc::crc32_path_name() + "]", project_crc32});
  crc::Crc32Path paths[8];
  size_t count = crc::crc32_paths(paths, 8);
  for (size_t i = 0; i < count && i < 8; i++)
    contenders.push_back({paths[i].name, paths[i].function});
  contenders.push_back({"zlib", zlib_function});
  const size_t zlib_index = contenders.size() - 1;
  size_t isal_index = 0;
#if defined(UPDATE_HAVE_ISAL)
  contenders.push_back({"isa-l", isal_function});
  isal_index = contenders.size() - 1;
#endif

  printf("crc32_bench on %s: %d rounds, each implementation once per round (%.1f ms a size)\n",
         cpu_name().c_str(), rounds, sample * 1e3);
  constexpr size_t kSizeCount = sizeof bench::kCrcSizes / sizeof bench::kCrcSizes[0];
  // speeds[size][contender][round]
  std::vector<std::vector<std::vector<double>>> speeds;
  for (size_t size : bench::kCrcSizes) {
    auto data = bench::crc_buffer(size);
    const uint32_t expected = zlib_function(0, data.data(), size);
    for (const auto& c : contenders) {
      if (c.function(0, data.data(), size) != expected) {
        fprintf(stderr, "%s gives a wrong CRC on %zu bytes\n", c.name.c_str(), size);
        return 1;
      }
    }
    speeds.push_back(bench::paired_speeds(contenders, data, rounds, sample));
  }

  print_header("GB/s, median over the rounds");
  for (size_t c = 0; c < contenders.size(); c++) {
    printf("%-22s", contenders[c].name.c_str());
    for (size_t s = 0; s < kSizeCount; s++)
      printf(" %19.2f", bench::spread_of(speeds[s][c]).median / 1e9);
    printf("\n");
  }
  std::vector<std::pair<const char*, size_t>> references = {{"zlib", zlib_index}};
  if (isal_index != 0) references.push_back({"isa-l", isal_index});
  for (const auto& [reference, r] : references) {
    std::string title = std::string("speed as a multiple of ") + reference +
                        "'s: median of the per-round ratios (lowest-highest)";
    print_header(title.c_str());
    for (size_t c = 0; c < contenders.size(); c++) {
      if (c == r) continue;
      printf("%-22s", contenders[c].name.c_str());
      for (size_t s = 0; s < kSizeCount; s++)
        printf(" %19s",
               bench::format_ratio(bench::ratio_spread(speeds[s][c], speeds[s][r])).c_str());
      printf("\n");
    }
  }
  return 0;
}
