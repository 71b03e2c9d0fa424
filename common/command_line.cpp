/*
 * Gives the project's programs one way to recognise --help and --version, to report usage errors
 * and to read byte counts. The printing functions return the exit status, so a caller can return
 * their result directly.
 */
#include "common/command_line.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef UPDATE_PROJECT_VERSION
#error "UPDATE_PROJECT_VERSION comes from the build's project version"
#endif

namespace cmdline {

const char* project_version() { return UPDATE_PROJECT_VERSION; }

bool asks_for_help(const char* argument) {
  return argument != nullptr && (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0);
}

bool asks_for_version(const char* argument) {
  return argument != nullptr && strcmp(argument, "--version") == 0;
}

int print_version(const char* program) {
  printf("%s %s\n", program, project_version());
  return kExitSuccess;
}

int usage_error(const char* program, const char* problem) {
  fprintf(stderr, "%s: %s (see '%s --help')\n", program, problem, program);
  return kExitUsage;
}

bool parse_size(const char* text, uint64_t limit, uint64_t* value) {
  // strtoull would take blanks, a sign and octal: none of them is a size.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (text[0] == '0' && text[1] >= '0' && text[1] <= '9') return false;  // no octal
  char* end = nullptr;
  errno = 0;
  unsigned long long number = strtoull(text, &end, hex ? 16 : 10);
  // errno catches numbers past 64 bits, for which strtoull returns its maximum and still moves
  // end.
  if (errno != 0 || end == text + (hex ? 2 : 0)) return false;
  unsigned shift = 0;
  switch (*end) {
    case '\0':
      break;
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    default:
      return false;
  }
  // Nothing may follow a suffix: 1KB is refused.
  if (shift != 0 && end[1] != '\0') return false;
  // Compares before shifting, so the shift cannot overflow: with limit 0xFFFFFFFF and G, limit >>
  // 30 is 3, which lets 3G pass and refuses 4G.
  if (number > (limit >> shift)) return false;
  *value = static_cast<uint64_t>(number) << shift;
  return true;
}

}  // namespace cmdline
