#include "ctl/upctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/command_line.h"
#include "ctl/commands.h"

namespace {

constexpr const char* kProgram = "upctl";
constexpr const char* kDefaultImage = "/dev/shm/updateFM.bin";

constexpr const char* kUsage =
    "usage: upctl check [--json] [IMAGE]     what update -u IMAGE would do; writes nothing\n"
    "       upctl status [--json]            running and next bank, environment, records\n"
    "       upctl commit [--json]            the running bank is healthy: stop the boot count\n"
    "       upctl journal [--json] [--runs N] [--enable]\n"
    "                                        the install journal (--enable switches it on)\n"
    "       upctl watch [--json]             follows the install run under way (JSON\n"
    "                                        lines when not on a terminal)\n"
    "       upctl --help | --version\n"
    "Exit status: 0 done (check: update -u would succeed and the new bank looks\n"
    "bootable; watch: the run succeeded), 1 failed (check: it would fail; watch: the\n"
    "run failed or ended without a result), 2 a usage error; check also: 3 it would\n"
    "succeed but needs a person (see \"attention\"), 4 it cannot tell now (another run\n"
    "holds the environment lock); watch: 4 nothing to follow.\n";

int usage(const std::string& problem) { return cmdline::usage_error(kProgram, problem.c_str()); }

}  // namespace

int upctl_main(int argc, char** argv, int (*install_platform)()) {
  if (argc < 2) return usage("a command is needed");
  const char* command = argv[1];
  // --help anywhere (upctl check --help), --version in place of a command.
  for (int i = 1; i < argc; ++i) {
    if (cmdline::asks_for_help(argv[i]) || (i == 1 && strcmp(argv[i], "help") == 0)) {
      fputs(kUsage, stdout);
      return cmdline::kExitSuccess;
    }
  }
  if (cmdline::asks_for_version(command)) return cmdline::print_version(kProgram);
  const bool check = strcmp(command, "check") == 0;
  const bool status = strcmp(command, "status") == 0;
  const bool journal = strcmp(command, "journal") == 0;
  const bool commit = strcmp(command, "commit") == 0;
  const bool watch = strcmp(command, "watch") == 0;
  if (!check && !status && !journal && !commit && !watch)
    return usage(std::string("unknown command: ") + command);
  bool json = false;
  bool enable = false;
  int runs = 0;
  const char* image = nullptr;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--json") == 0) {
      json = true;
    } else if (journal && strcmp(a, "--enable") == 0) {
      enable = true;
    } else if (journal && strcmp(a, "--runs") == 0) {
      if (i + 1 >= argc) return usage("--runs needs a number");
      char* end = nullptr;
      long n = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > 1000) {
        return usage("--runs takes a number from 1 to 1000");
      }
      runs = static_cast<int>(n);
    } else if (check && a[0] != '-' && image == nullptr) {
      image = a;
    } else {
      return usage(std::string("unexpected argument for ") + command + ": " + a);
    }
  }
  if (image != nullptr && strlen(image) > 127)
    return usage("the image path is longer than 127 characters");
  // The command line is whole: now the board (or the kernel) is opened.
  if (install_platform() != 0) return cmdline::kExitFailure;
  if (check) return ctl::run_check(image != nullptr ? image : kDefaultImage, json);
  if (status) return ctl::run_status(json);
  if (commit) return ctl::run_commit(json);
  if (watch) return ctl::run_watch(json);
  return ctl::run_journal(json, runs, enable);
}
