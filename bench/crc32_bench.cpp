// CRC-32 throughput: this project's crc32 (the path chosen for the CPU and the
// portable path) side by side with zlib's, on 4 KiB, 64 KiB and 1 MiB buffers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "common/crc32.h"

namespace {

// zlib declares a crc32 of its own; name each one explicitly.
uint32_t (*const project_crc32)(uint32_t, const void*, size_t) = ::crc32;
uLong (*const zlib_crc32)(uLong, const Bytef*, uInt) = ::crc32;

std::vector<unsigned char> make_buffer(size_t size) {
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

void BM_Crc32(benchmark::State& state) {
  auto data = make_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(project_crc32(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(crc::crc32_path_name());
}

void BM_Crc32Portable(benchmark::State& state) {
  auto data = make_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc::crc32_portable(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Zlib(benchmark::State& state) {
  auto data = make_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(zlib_crc32(0L, data.data(), static_cast<uInt>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32Portable)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Zlib)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
