#include "ctl/upctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ctl/commands.h"

namespace {

constexpr const char* kDefaultImage = "/dev/shm/updateFM.bin";

constexpr const char* kUsage =
    "usage: upctl check [--json] [IMAGE]     what update -u IMAGE would do; writes nothing\n"
    "       upctl status [--json]            running and next bank, environment, records\n"
    "       upctl commit [--json]            the running bank is healthy: stop the boot count\n"
    "       upctl journal [--json] [--runs N] [--enable]\n"
    "                                        the install journal (--enable switches it on)\n";

int usage(const char* problem) {
  if (problem != nullptr) fprintf(stderr, "upctl: %s\n", problem);
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int upctl_main(int argc, char** argv) {
  if (argc < 2) return usage("a command is needed");
  const char* command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
      strcmp(command, "help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  bool json = false;
  bool enable = false;
  int runs = 0;
  const char* image = nullptr;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--json") == 0) {
      json = true;
    } else if (strcmp(command, "journal") == 0 && strcmp(a, "--enable") == 0) {
      enable = true;
    } else if (strcmp(command, "journal") == 0 && strcmp(a, "--runs") == 0) {
      if (i + 1 >= argc) return usage("--runs needs a number");
      char* end = nullptr;
      long n = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > 1000) {
        return usage("--runs takes a number from 1 to 1000");
      }
      runs = static_cast<int>(n);
    } else if (strcmp(command, "check") == 0 && a[0] != '-' && image == nullptr) {
      image = a;
    } else {
      fprintf(stderr, "upctl: unexpected argument for %s: %s\n", command, a);
      return usage(nullptr);
    }
  }
  if (strcmp(command, "check") == 0) {
    if (image != nullptr && strlen(image) > 127)
      return usage("the image path is longer than 127 characters");
    return ctl::run_check(image != nullptr ? image : kDefaultImage, json);
  }
  if (strcmp(command, "status") == 0) return ctl::run_status(json);
  if (strcmp(command, "commit") == 0) return ctl::run_commit(json);
  if (strcmp(command, "journal") == 0) return ctl::run_journal(json, runs, enable);
  fprintf(stderr, "upctl: unknown command: %s\n", command);
  return usage(nullptr);
}
