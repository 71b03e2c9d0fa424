// The simulated board as the tool's platform.
//
// A board platform serves every call of the seam from a board directory
// (see README.md, "The board directory"): files at system paths under
// DIR/root, the MTD devices /dev/mtdN over the chip in DIR/nand.bin with the
// kernel's NAND rules, /dev/i2c-2 (the product-code EEPROM), /dev/mem (the
// MDIO registers), shell commands emulated with their effects on the board
// and logged to DIR/commands.log, the mount table root/proc/mounts, and a
// virtual clock: the wall clock of every run starts at kBoardClockStart and
// advances only with the time the run sleeps.
// The faults armed in DIR/board.conf act on the run (an armed power cut
// kills the calling process, also an in-process test); the run's figures are
// written to DIR/last-run when the platform ends (process exit, reboot,
// power cut, or destruction of a platform made by make_board_platform).
#ifndef SIM_SIM_PLATFORM_H_
#define SIM_SIM_PLATFORM_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "sim/flash.h"

namespace sim {

// Where the board's wall clock starts each run: 2024-01-01T00:00:00Z.
constexpr int64_t kBoardClockStart = 1704067200;

// Opens the board in directory `dir` and returns a process-wide platform
// serving it (it lives until the process ends), or nullptr after printing
// why on standard error.
platform::Platform* open_board_platform(const char* dir);

// A board platform owned by the caller, for in-process tests that use
// several boards or several runs; nullptr after printing why. Each one is a
// run of its own: fault counts start at zero and its figures are written to
// DIR/last-run when it is destroyed.
std::unique_ptr<platform::Platform> make_board_platform(const std::string& dir);

// The figures of the run so far of a board platform (nullptr when the
// platform is not one).
const Figures* board_figures(platform::Platform& platform);

}  // namespace sim

#endif  // SIM_SIM_PLATFORM_H_
