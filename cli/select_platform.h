// The choice of the process's platform, made once by main.
#ifndef CLI_SELECT_PLATFORM_H_
#define CLI_SELECT_PLATFORM_H_

// Installs the simulated board named by the UPDATE_BOARD environment
// variable when the build includes the simulator, the real kernel otherwise.
// Returns 0, or -1 after printing why the board could not be opened.
int install_platform_from_environment();

#endif  // CLI_SELECT_PLATFORM_H_
