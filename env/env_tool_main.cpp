// env_store_tool: loads the environment of the simulated board named by
// UPDATE_BOARD and runs commands on it, for the process-level tests.
//
//   env_store_tool [--pause] COMMAND...
//     get NAME            prints "NAME=VALUE", or "NAME unset"
//     set NAME VALUE      one env_set
//     set-many N NAME VALUE ... (N pairs)   one env_set_many
//     print               hs_printenv
//   --pause: after the load, prints "loaded" and waits for a line on
//   standard input before running the commands.
//
// Exit status: 0 when the load and every command succeeded, 1 otherwise,
// 2 on a usage error or when the board cannot be opened.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "env/env.h"
#include "platform/platform.h"
#include "sim/sim_platform.h"

namespace {

constexpr int kMaxPairs = 16;

int usage() {
  fputs(
      "usage: env_store_tool [--pause] get NAME | set NAME VALUE | set-many N NAME VALUE... | "
      "print\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* board = getenv("UPDATE_BOARD");
  if (board == nullptr || board[0] == '\0') {
    fputs("env_store_tool: UPDATE_BOARD must name a simulated board\n", stderr);
    return 2;
  }
  platform::Platform* simulated = sim::open_board_platform(board);
  if (simulated == nullptr) return 2;
  platform::install(simulated);

  int i = 1;
  bool pause = false;
  if (i < argc && strcmp(argv[i], "--pause") == 0) {
    pause = true;
    ++i;
  }
  int status = env_load() == 0 ? 0 : 1;
  if (pause) {
    printf("loaded\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr) return 2;
  }

  while (i < argc) {
    const char* command = argv[i++];
    if (strcmp(command, "get") == 0 && i < argc) {
      const char* name = argv[i++];
      const char* value = env_get(name);
      if (value != nullptr) {
        printf("%s=%s\n", name, value);
      } else {
        printf("%s unset\n", name);
      }
    } else if (strcmp(command, "set") == 0 && i + 1 < argc) {
      if (env_set(argv[i], argv[i + 1]) != 0) status = 1;
      i += 2;
    } else if (strcmp(command, "set-many") == 0 && i < argc) {
      int count = atoi(argv[i++]);
      if (count < 0 || count > kMaxPairs || i + 2 * count > argc) return usage();
      const char* names[kMaxPairs];
      const char* values[kMaxPairs];
      for (int k = 0; k < count; ++k) {
        names[k] = argv[i + 2 * k];
        values[k] = argv[i + 2 * k + 1];
      }
      i += 2 * count;
      if (env_set_many(names, values, count) != 0) status = 1;
    } else if (strcmp(command, "print") == 0) {
      if (hs_printenv() != 0) status = 1;
    } else {
      return usage();
    }
    fflush(stdout);
  }
  env_release();
  return status;
}
