// update: installs upgrade images and sets the boot configuration.
#include <stdio.h>
#include <string.h>

#include "cli/options.h"
#include "cli/select_platform.h"
#include "ctl/upctl.h"

namespace {

// The name the program was started by, without its directory.
const char* program_name(const char* argv0) {
  if (argv0 == nullptr) return "";
  const char* slash = strrchr(argv0, '/');
  return slash == nullptr ? argv0 : slash + 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Shell commands that the actions run write to the same standard output:
  // hand over every finished line before one can start.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 0 && strcmp(program_name(argv[0]), "upctl") == 0)
    return upctl_main(argc, argv, install_platform_from_environment);
  if (install_platform_from_environment() != 0) return 255;
  return run_command_line(argc, argv);
}
