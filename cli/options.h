// The command line of update: the process-wide option state, the option
// tables, the help listing and the parsing loop with its immediate options.
#ifndef CLI_OPTIONS_H_
#define CLI_OPTIONS_H_

#include <getopt.h>
#include <stddef.h>
#include <stdint.h>

#include "image/image.h"

constexpr size_t kImagePathSize = 128;
constexpr size_t kShortTextSize = 32;     // sn_text, pri_file_text
constexpr size_t kSettingTextSize = 512;  // setting_text
constexpr int kOptionCount = 25;

extern char image_path[kImagePathSize];
extern uint8_t opt_update;
extern uint8_t opt_analysis;
extern uint8_t opt_list;
extern char sn_text[kShortTextSize];
extern char setting_text[kSettingTextSize];
extern char pri_file_text[kShortTextSize];
extern uint8_t bootdelay_value;
extern uint8_t auto_boot_value;
extern uint8_t auto_dl_value;
extern uint32_t pri_addr_value;
extern char message_buffer[kMessageBufferSize];

struct OptionHelp {
  const char* placeholder;  // "" when the option takes no argument
  const char* description;
};

// 25 rows and the closing all-zero row; the help table runs parallel to it.
extern const struct option option_table[kOptionCount + 1];
extern const OptionHelp option_help_table[kOptionCount];
extern const char short_options[];

// The help listing on standard output.
void print_usage();
// Parses the command line and runs the immediate options in their order.
// Returns 0, or -1 after an option error (messages and the help listing
// printed).
int parse_options(int argc, char** argv);
// parse_options, ending the process with status 255 on an option error.
void parse_command_line(int argc, char** argv);
// What ends the process after an option error: exit(-1), unless a harness
// that runs the command line over and over in one process puts its own end
// in place (nullptr puts exit back). The harness's end must not return (it
// jumps back to where the harness started the run; the frames it leaves
// hold no objects to destroy); if it does, exit(-1) follows.
using OptionErrorEnd = void (*)(int status);
void set_option_error_end(OptionErrorEnd end);
// The deferred actions in their fixed order; returns the exit status.
int run_deferred_actions();
// A run of update once the platform is installed: the environment loaded,
// the command line parsed (ending the process on an option error), the
// deferred actions; returns the exit status.
int run_command_line(int argc, char** argv);

#endif  // CLI_OPTIONS_H_
