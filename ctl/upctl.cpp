#include "ctl/upctl.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/command_line.h"
#include "ctl/commands.h"
#include "upgrade/stream_install.h"

namespace {

constexpr const char* kProgram = "upctl";
constexpr const char* kDefaultImage = "/dev/shm/updateFM.bin";

constexpr const char* kUsage =
    "usage: upctl check [--json] [IMAGE]     what update -u IMAGE would do; writes nothing\n"
    "       upctl status [--json]            running and next bank, environment, records\n"
    "       upctl commit [--json]            the running bank is healthy: stop the boot count\n"
    "       upctl install [--json] [--progress] [--hold-limit SIZE] [--timeout SECONDS]\n"
    "                     SOURCE             installs as update -u does; SOURCE - reads\n"
    "                                        the image from standard input as it arrives;\n"
    "                                        --progress draws its bar on standard error\n"
    "       upctl journal [--json] [--runs N] [--enable]\n"
    "                                        the install journal (--enable switches it on)\n"
    "       upctl watch [--json]             follows the install run under way (JSON\n"
    "                                        lines when not on a terminal)\n"
    "       upctl --help | --version\n"
    "SIZE is bytes, or a number with K or M (KiB, MiB); the hold limit is 2M and\n"
    "the timeout 60 seconds unless given.\n"
    "Exit status: 0 done (check: update -u would succeed and the new bank looks\n"
    "bootable; watch: the run succeeded), 1 failed (check: it would fail; install:\n"
    "refused or failed; watch: the run failed or ended without a result), 2 a usage\n"
    "error; check also: 3 it would succeed but needs a person (see \"attention\"), 4 it\n"
    "cannot tell now (another run holds the environment lock); watch: 4 nothing to\n"
    "follow.\n";

// Returns the status of usage_error, so that a caller can report and leave in one statement.
int usage(const std::string& problem) { return cmdline::usage_error(kProgram, problem.c_str()); }

// A size of bytes, or of KiB or MiB with K or M: false when it is none.
bool parse_size(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = strtoull(text, &end, 10);
  if (end == text || text[0] == '-' || errno != 0) return false;
  uint64_t unit = 1;
  if (*end == 'K' || *end == 'k') {
    unit = 1024;
    ++end;
  } else if (*end == 'M' || *end == 'm') {
    unit = 1024 * 1024;
    ++end;
  }
  if (*end != '\0' || n > (1ull << 32) / unit) return false;
  *out = n * unit;
  return true;
}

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
  const bool install = strcmp(command, "install") == 0;
  if (!check && !status && !journal && !commit && !watch && !install)
    return usage(std::string("unknown command: ") + command);
  bool json = false;
  bool progress = false;
  bool enable = false;
  int runs = 0;
  const char* image = nullptr;
  uint64_t hold_limit = kDefaultHoldLimit;
  uint64_t timeout = kDefaultStallSeconds;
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
    } else if (install && strcmp(a, "--progress") == 0) {
      progress = true;
    } else if (install && strcmp(a, "--hold-limit") == 0) {
      if (i + 1 >= argc || !parse_size(argv[++i], &hold_limit))
        return usage("--hold-limit takes a size: bytes, or a number with K or M");
    } else if (install && strcmp(a, "--timeout") == 0) {
      char* end = nullptr;
      if (i + 1 >= argc) return usage("--timeout needs a number of seconds");
      const long n = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > 86400)
        return usage("--timeout takes a number of seconds from 1 to 86400");
      timeout = static_cast<uint64_t>(n);
    } else if ((check || install) && (a[0] != '-' || (install && strcmp(a, "-") == 0)) &&
               image == nullptr) {
      image = a;
    } else {
      return usage(std::string("unexpected argument for ") + command + ": " + a);
    }
  }
  if (image != nullptr && strlen(image) > 127)
    return usage("the image path is longer than 127 characters");
  // The command line is whole: now the board (or the kernel) is opened.
  if (install && image == nullptr) return usage("install needs a SOURCE: an image file, or -");
  if (install_platform() != 0) return cmdline::kExitFailure;
  if (install) return ctl::run_install(image, json, progress, hold_limit, timeout);
  if (check) return ctl::run_check(image != nullptr ? image : kDefaultImage, json);
  if (status) return ctl::run_status(json);
  if (commit) return ctl::run_commit(json);
  if (watch) return ctl::run_watch(json);
  return ctl::run_journal(json, runs, enable);
}
