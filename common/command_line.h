// The command-line conventions of the project's own programs (mkupfw,
// boardsim, upctl): --help prints the usage on standard output and exits 0;
// --version prints "NAME VERSION"; a usage error is one line on standard
// error, "NAME: PROBLEM (see 'NAME --help')", and exit status 2; a failure
// of the work itself exits 1. Sizes take K, M and G suffixes.
#ifndef COMMON_COMMAND_LINE_H_
#define COMMON_COMMAND_LINE_H_

#include <stdint.h>

namespace cmdline {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The version of the project's programs (the build's project version).
const char* project_version();

// True for "--help" and "-h".
bool asks_for_help(const char* argument);
// True for "--version".
bool asks_for_version(const char* argument);

// Prints "PROGRAM VERSION" and a newline on standard output; returns
// kExitSuccess.
int print_version(const char* program);

// Prints "PROGRAM: PROBLEM (see 'PROGRAM --help')" and a newline on
// standard error; returns kExitUsage.
int usage_error(const char* program, const char* problem);

// A byte count: decimal, or hexadecimal after 0x, optionally followed by one
// of K, M, G (KiB, MiB, GiB; lower case too). True and *value set when the
// text is such a number and at most `limit`; false otherwise, *value
// unchanged.
bool parse_size(const char* text, uint64_t limit, uint64_t* value);

}  // namespace cmdline

#endif  // COMMON_COMMAND_LINE_H_
