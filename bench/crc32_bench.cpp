// CRC-32 throughput: this project's crc32 (the path chosen for the CPU and
// every other path the CPU can run) side by side with zlib's and, where the
// build has it, isa-l's crc32_gzip_refl, on 4 KiB, 64 KiB and 1 MiB buffers.
// After the usual table, each result is printed as a ratio to zlib's speed
// on the same size, and to isa-l's where the build has it (every path the
// CPU has is measured on its own, so the 128-bit carry-less path shows also
// on a CPU whose crc32() takes a wider one).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "common/crc32.h"

#if defined(UPDATE_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace {

// zlib declares a crc32 of its own; name each one explicitly.
uint32_t (*const project_crc32)(uint32_t, const void*, size_t) = ::crc32;
uLong (*const zlib_crc32)(uLong, const Bytef*, uInt) = ::crc32;

constexpr size_t kSizes[] = {4 << 10, 64 << 10, 1 << 20};

uint32_t zlib_function(uint32_t running, const void* p, size_t n) {
  return static_cast<uint32_t>(
      zlib_crc32(running, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

#if defined(UPDATE_HAVE_ISAL)
uint32_t isal_function(uint32_t running, const void* p, size_t n) {
  return crc32_gzip_refl(running, static_cast<const unsigned char*>(p), n);
}
#endif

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

void run_crc(benchmark::State& state, crc::Crc32Function function) {
  auto data = make_buffer(static_cast<size_t>(state.range(0)));
  uint32_t expected = zlib_function(0, data.data(), data.size());
  if (function(0, data.data(), data.size()) != expected) {
    state.SkipWithError("wrong CRC value");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(function(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void add(const std::string& name, crc::Crc32Function function) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), run_crc, function);
  for (size_t size : kSizes) b->Arg(static_cast<int64_t>(size));
}

// The console table, then the speed of each result over zlib's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Single runs, or the median where runs are repeated.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.str();
      size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      std::string family = name.substr(0, slash);
      if (speeds_.find(family) == speeds_.end()) order_.push_back(family);
      speeds_[family][name.substr(slash + 1)] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratios("zlib");
    print_ratios("isa-l");
  }

 private:
  // Every result as a multiple of the speed of `reference` on the same size.
  void print_ratios(const std::string& reference) {
    auto base_row = speeds_.find(reference);
    if (base_row == speeds_.end()) return;
    printf("\nspeed as a multiple of %s's (GB/s in brackets)\n%-24s", reference.c_str(), "");
    for (size_t size : kSizes) printf(" %18zu", size);
    printf("\n");
    for (const auto& family : order_) {
      printf("%-24s", family.c_str());
      for (size_t size : kSizes) {
        const auto& row = speeds_[family];
        auto own = row.find(std::to_string(size));
        auto base = base_row->second.find(std::to_string(size));
        if (own == row.end() || base == base_row->second.end() || base->second <= 0) {
          printf(" %18s", "-");
          continue;
        }
        printf("   %6.2fx (%6.2f)", own->second / base->second, own->second / 1e9);
      }
      printf("\n");
    }
  }

  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, double>> speeds_;
};

}  // namespace

int main(int argc, char** argv) {
  add(std::string("crc32()[") + crc::crc32_path_name() + "]", project_crc32);
  crc::Crc32Path paths[8];
  size_t count = crc::crc32_paths(paths, 8);
  for (size_t i = 0; i < count && i < 8; i++) add(paths[i].name, paths[i].function);
  add("zlib", zlib_function);
#if defined(UPDATE_HAVE_ISAL)
  add("isa-l", isal_function);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colours only on a terminal, so that logs stay plain text.
  RatioReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
