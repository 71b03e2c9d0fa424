// The simulated board as the tool's platform.
#ifndef SIM_SIM_PLATFORM_H_
#define SIM_SIM_PLATFORM_H_

#include "platform/platform.h"

namespace sim {

// Opens the board in directory `dir` and returns a process-wide platform
// serving it, or nullptr after printing why on standard error.
platform::Platform* open_board_platform(const char* dir);

}  // namespace sim

#endif  // SIM_SIM_PLATFORM_H_
