// update: installs upgrade images and sets the boot configuration.
#include <stdio.h>

#include "cli/options.h"
#include "cli/select_platform.h"
#include "env/env.h"

int main(int argc, char** argv) {
  if (install_platform_from_environment() != 0) return 255;
  // Shell commands that the actions run write to the same standard output:
  // hand over every finished line before one can start.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  env_load();  // the actions that need the environment report its absence
  parse_command_line(argc, argv);
  return run_deferred_actions();
}
