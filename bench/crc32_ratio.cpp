// CRC-32 speed as a multiple of zlib's, without a benchmark library: for
// builds where only the compiler, zlib and this project are at hand (the
// camera's target under emulation). Usage: crc32_ratio [SECONDS]
// (time spent on each function and size, default 0.3). Prints, for 4 KiB,
// 64 KiB and 1 MiB buffers, the speed of zlib, of the portable path and of
// every other path this CPU runs, with each one's ratio to zlib; exits with
// status 1 if any path gives a value other than zlib's.
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <vector>

#include "common/crc32.h"

namespace {

uLong (*const zlib_crc32)(uLong, const Bytef*, uInt) = ::crc32;

uint32_t zlib_function(uint32_t running, const void* p, size_t n) {
  return static_cast<uint32_t>(
      zlib_crc32(running, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

constexpr int kRounds = 15;

// Bytes per second of `function` on `data` in one round of about `seconds`.
double round_speed(crc::Crc32Function function, const std::vector<unsigned char>& data,
                   double seconds) {
  using Clock = std::chrono::steady_clock;
  volatile uint32_t sink = 0;
  Clock::time_point start = Clock::now();
  double elapsed = 0;
  long iterations = 0;
  do {
    sink = sink + function(0, data.data(), data.size());
    iterations++;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(iterations) * static_cast<double>(data.size()) / elapsed;
}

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
  for (size_t size : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
    std::vector<unsigned char> data(size);
    uint32_t x = 2463534242u;
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    uint32_t expected = zlib_function(0, data.data(), size);
    // zlib first, then every path; the rounds take turns so that a slow
    // moment of the machine (or of the emulator) hits them all alike, and
    // each keeps its best round.
    std::vector<crc::Crc32Function> functions{zlib_function};
    std::vector<const char*> names{"zlib"};
    for (size_t i = 0; i < count; i++) {
      if (paths[i].function(0, data.data(), size) != expected) {
        printf("%s gives a wrong CRC on %zu bytes\n", paths[i].name, size);
        status = 1;
        continue;
      }
      functions.push_back(paths[i].function);
      names.push_back(paths[i].name);
    }
    std::vector<double> best(functions.size(), 0.0);
    for (int round = 0; round < kRounds; round++) {
      for (size_t f = 0; f < functions.size(); f++) {
        double v = round_speed(functions[f], data, seconds / kRounds);
        if (v > best[f]) best[f] = v;
      }
    }
    printf("%8zu bytes: zlib %7.3f GB/s", size, best[0] / 1e9);
    for (size_t f = 1; f < functions.size(); f++)
      printf(", %s %7.3f GB/s (%.2fx zlib)", names[f], best[f] / 1e9, best[f] / best[0]);
    printf("\n");
  }
  return status;
}
