// Paired rounds of CRC-32 implementations over one buffer, for crc32_bench
// and crc32_ratio: every implementation runs once in each round, the order
// reversed every other round (see bench/paired.h).
#ifndef BENCH_CRC32_ROUNDS_H_
#define BENCH_CRC32_ROUNDS_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "common/crc32.h"

namespace bench {

// The sizes measured: those of the verification's reads and of a page up
// to a few blocks, then long inputs.
constexpr size_t kCrcSizes[] = {256, 1 << 10, 2 << 10, 4 << 10, 64 << 10, 1 << 20};

struct Contender {
  std::string name;
  crc::Crc32Function function;
};

// Reproducible bytes without a pattern a CRC could take a short cut on.
inline std::vector<unsigned char> crc_buffer(size_t size) {
  std::vector<unsigned char> data(size);
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return data;
}

// Seconds taken by `calls` calls of `function` over `data`.
inline double time_calls(crc::Crc32Function function, const std::vector<unsigned char>& data,
                         long calls) {
  using Clock = std::chrono::steady_clock;
  volatile uint32_t sink = 0;
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < calls; i++) sink = sink + function(0, data.data(), data.size());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes per second of every contender in every round: speeds[c][round].
// Each round gives each contender about `sample_seconds`.
inline std::vector<std::vector<double>> paired_speeds(const std::vector<Contender>& contenders,
                                                      const std::vector<unsigned char>& data,
                                                      int rounds, double sample_seconds) {
  // The calls that fill a sample, found once (and warming the code up).
  std::vector<long> calls(contenders.size(), 1);
  for (size_t c = 0; c < contenders.size(); c++) {
    double t = 0;
    while ((t = time_calls(contenders[c].function, data, calls[c])) < sample_seconds / 8)
      calls[c] *= 2;
    calls[c] = std::max<long>(
        1, static_cast<long>(static_cast<double>(calls[c]) * sample_seconds / std::max(t, 1e-9)));
  }
  std::vector<std::vector<double>> speeds(contenders.size(), std::vector<double>(rounds, 0.0));
  for (int round = 0; round < rounds; round++) {
    for (size_t i = 0; i < contenders.size(); i++) {
      const size_t c = reversed_round(round) ? contenders.size() - 1 - i : i;
      const double t = time_calls(contenders[c].function, data, calls[c]);
      speeds[c][round] = static_cast<double>(calls[c]) * static_cast<double>(data.size()) / t;
    }
  }
  return speeds;
}

}  // namespace bench

#endif  // BENCH_CRC32_ROUNDS_H_
