// The timing model of the board's NAND part, shared by the simulated board
// (which estimates each run's device time with it), the benchmark and the
// run's progress: a typical 1 Gbit SLC NAND part (2 KiB pages) on an 8-bit
// asynchronous bus: page read (array to register) 25 us, page program
// 250 us, block erase 2 ms, bus transfer 40 MB/s (25 ns a byte) for page and
// OOB.
#ifndef COMMON_NAND_TIMING_H_
#define COMMON_NAND_TIMING_H_

#include <stdint.h>

namespace nand_timing {

constexpr uint64_t kPageReadNs = 25000;
constexpr uint64_t kPageProgramNs = 250000;
constexpr uint64_t kBlockEraseNs = 2000000;
constexpr uint64_t kBusNsPerByte = 25;

}  // namespace nand_timing

#endif  // COMMON_NAND_TIMING_H_
