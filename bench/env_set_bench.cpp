// The cost of one env_set on the simulated board: CPU time (the benchmark's
// own measure), flash operations and processes started per set, from the
// board's figures, and the estimated flash-device time.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "env/env.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

// Creates a new board in a temporary directory, installs it as the platform and loads the
// environment once, all before the timed loop. Each iteration then stores a new address, and the
// counters are the growth of the board's figures over the loop divided by the successful sets.
void BM_EnvSet(benchmark::State& state) {
  testsupport::TempDir dir;
  if (sim::create_board(dir.path(), sim::BoardOptions()) != 0) {
    state.SkipWithError("cannot create the board");
    return;
  }
  std::unique_ptr<platform::Platform> board = sim::make_board_platform(dir.path());
  if (board == nullptr) {
    state.SkipWithError("cannot open the board");
    return;
  }
  // Declared after the board and the directory, so it is destroyed before both.
  testsupport::ScopedPlatform installed(board.get());
  if (env_load() != 0) {
    state.SkipWithError("env_load failed");
    return;
  }
  // A copy, taken after the load, so that setup costs drop out of the differences.
  const sim::Figures start = *sim::board_figures(*board);
  uint64_t sets = 0;
  char value[32];
  for (auto _ : state) {
    snprintf(value, sizeof value, "10.0.%u.%u", static_cast<unsigned>((sets >> 8) & 0xFF),
             static_cast<unsigned>(sets & 0xFF));
    if (env_set("ipaddr", value) != 0) {
      state.SkipWithError("env_set failed");
      break;
    }
    ++sets;
  }
  const sim::Figures& end = *sim::board_figures(*board);
  // A failure on the first set leaves zero sets; dividing by 1 avoids 0/0.
  const double n = sets == 0 ? 1.0 : static_cast<double>(sets);
  state.counters["page_reads"] = static_cast<double>(end.page_reads - start.page_reads) / n;
  state.counters["page_programs"] =
      static_cast<double>(end.page_programs - start.page_programs) / n;
  state.counters["block_erases"] = static_cast<double>(end.block_erases - start.block_erases) / n;
  state.counters["bytes_read"] = static_cast<double>(end.bytes_read - start.bytes_read) / n;
  state.counters["bytes_programmed"] =
      static_cast<double>(end.bytes_programmed - start.bytes_programmed) / n;
  state.counters["processes"] = static_cast<double>(end.commands - start.commands) / n;
  state.counters["syncs"] = static_cast<double>(end.syncs - start.syncs) / n;
  // Nanoseconds to milliseconds per set: 3000000 ns over 2 sets gives 1.5.
  state.counters["flash_ms"] = static_cast<double>(end.flash_ns - start.flash_ns) / n / 1e6;
  env_release();
}
BENCHMARK(BM_EnvSet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
