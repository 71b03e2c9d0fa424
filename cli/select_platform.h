// The choice of the process's platform, made once by main.
#ifndef CLI_SELECT_PLATFORM_H_
#define CLI_SELECT_PLATFORM_H_

// Installs the simulated board named by the UPDATE_BOARD environment
// variable when the build includes the simulator, the real kernel when the
// variable is not set in a build without it. Returns 0, or -1 after
// printing one line of why nothing was installed (an empty UPDATE_BOARD, a
// board that cannot be opened, UPDATE_BOARD set in a build without the
// simulator, or not set in a build with it).
int install_platform_from_environment();

#endif  // CLI_SELECT_PLATFORM_H_
