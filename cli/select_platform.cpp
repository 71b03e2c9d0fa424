// Chooses the process's platform: a simulated board when UPDATE_BOARD names
// one (builds with the simulated board, every host build), the real kernel
// when the variable is not set (builds without it: the camera's).
#include "cli/select_platform.h"

#include <stdio.h>
#include <stdlib.h>

#include "platform/platform.h"

#ifdef UPDATE_WITH_SIM
#include "sim/sim_platform.h"
#endif

int install_platform_from_environment() {
  const char* board = getenv("UPDATE_BOARD");
  if (board == nullptr) {
#ifdef UPDATE_WITH_SIM
    // A build for the host acts on simulated boards only, whatever name it
    // is started by: never on the devices of the machine it runs on.
    fprintf(
        stderr,
        "UPDATE_BOARD is not set: this build acts only on simulated boards (UPDATE_BOARD=DIR)\n");
    return -1;
#else
    platform::install(platform::linux_platform());
    return 0;
#endif
  }
  // A variable that is set names a board, also when it came out empty (an
  // unset shell variable in "UPDATE_BOARD=$dir"): never the real kernel then.
  if (board[0] == '\0') {
    fprintf(stderr, "UPDATE_BOARD is set but empty: name a board directory, or unset it\n");
    return -1;
  }
#ifdef UPDATE_WITH_SIM
  platform::Platform* simulated = sim::open_board_platform(board);
  if (simulated == nullptr) return -1;
  platform::install(simulated);
  return 0;
#else
  fprintf(stderr, "UPDATE_BOARD is set, but this build has no simulated board\n");
  return -1;
#endif
}
