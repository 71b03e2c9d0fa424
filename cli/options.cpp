/*
 * Turns the command line of update into actions and state. parse_options has getopt_long walk the
 * arguments and passes each value to act, which changes a boot setting at once, prints something,
 * or only raises a flag such as opt_update for later. Settings therefore take effect in
 * command-line order, and those already made stay made when a later option fails. A single operand
 * left after the options replaces the image path. parse_command_line wraps this and ends the
 * process on an error.
 */
#include "cli/options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/text.h"
#include "parts/commands.h"

char image_path[kImagePathSize] = "/dev/shm/updateFM.bin";
// act only sets these three flags and parse_options does not clear them: a process that parses
// several command lines must reset them between runs.
uint8_t opt_update = 0;
uint8_t opt_analysis = 0;
uint8_t opt_list = 0;
char sn_text[kShortTextSize];
char setting_text[kSettingTextSize];
char pri_file_text[kShortTextSize];
uint8_t bootdelay_value = 1;
uint8_t auto_boot_value = 1;
uint8_t auto_dl_value = 1;
uint32_t pri_addr_value = 0;
char message_buffer[kMessageBufferSize];

namespace {

// Option values without a letter.
enum : int {
  // These share one number space with the letters, so none may fall on a letter or on '?' (63):
  // print_usage shows a short form for letter values, and parse_options takes '?' as an error.
  // Zero is usable because the table's flag pointers are null, which makes getopt_long return val
  // itself.
  kHelp = 0,
  kShow = 2,
  kBootargs = 3,
  kBootcmd = 4,
  kAutoDl = 5,
  kAutoBoot = 6,
  kPriAddr = 7,
  kPriFile = 8,
  kServerIp = 20,
  kEth0Ip = 22,
  kEth0Mask = 23,
  kEth0Gw = 24,
  kWifi0Ip = 26,
  kWifi0Mask = 27,
  kWifi0Gw = 28,
};

// Copies an option text into its fixed buffer; false when it does not fit,
// in which case the buffer is left empty rather than holding a cut value.
bool store_text(char* buffer, size_t size, const char* text) {
  // A result equal to size already means a cut text, as the terminator needs a byte: a 32-byte
  // buffer takes 31 characters.
  if (copy_text(buffer, size, text) >= size) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// Calls the setter only when the text fitted, so an overlong value never reaches it; -1 then
// stands for the failed copy, otherwise the setter's own result is passed on.
int set_text_option(char* buffer, size_t size, const char* text, int (*set)(const char*)) {
  if (!store_text(buffer, size, text)) return -1;
  return set(buffer);
}

// Runs the immediate action of one option value; returns the row's failure
// message when the action failed, nullptr otherwise.
const char* act(int value, const char* arg) {
  switch (value) {
    case kHelp:
      printf("Quendal update version: %s\n", kToolVersion);
      print_usage();
      return nullptr;
    case 'v':
      show_version_info();
      return nullptr;
    case kShow:
      show_uboot_info();
      return nullptr;
    case 'u':
      opt_update = 1;
      return nullptr;
    case 'a':
      opt_analysis = 1;
      return nullptr;
    case 'l':
      opt_list = 1;
      return nullptr;
    case 'S':
      // Base 0 lets the prefix choose the radix: 10 is ten, 0x10 sixteen and 010 eight. The other
      // numeric options read their argument the same way.
      return switch_system(strtoul(arg, nullptr, 0)) != 0 ? "switch system faild.\n" : nullptr;
    case 'N':
      return set_text_option(sn_text, sizeof(sn_text), arg, set_sn) != 0 ? "update sn faild.\n"
                                                                         : nullptr;
    case 'C':
      return set_text_option(setting_text, sizeof(setting_text), arg, set_bootargs) != 0
                 ? "update cmdline faild.\n"
                 : nullptr;
    case kBootargs:
      return set_text_option(setting_text, sizeof(setting_text), arg, set_bootargs) != 0
                 ? "update bootargs failed. \n"
                 : nullptr;
    case kBootcmd:
      return set_text_option(setting_text, sizeof(setting_text), arg, set_bootcmd) != 0
                 ? "update bootcmd failed. \n"
                 : nullptr;
    case 'D':
      bootdelay_value = static_cast<uint8_t>(strtoul(arg, nullptr, 0));
      return set_bootdelay(bootdelay_value) != 0 ? "update bootdelay faild.\n" : nullptr;
    case kAutoBoot:
      auto_boot_value = static_cast<uint8_t>(strtoul(arg, nullptr, 0));
      set_auto_boot(auto_boot_value);  // accepted and not stored: cannot fail
      return nullptr;
    case kAutoDl:
      auto_dl_value = static_cast<uint8_t>(strtoul(arg, nullptr, 0));
      set_auto_dl(auto_dl_value);
      return nullptr;
    case kPriAddr:
      pri_addr_value = static_cast<uint32_t>(strtoul(arg, nullptr, 0));
      set_pri_addr(pri_addr_value);
      return nullptr;
    case kPriFile:
      return set_text_option(pri_file_text, sizeof(pri_file_text), arg, set_bootfile) != 0
                 ? "update pri_file faild.\n"
                 : nullptr;
    case kServerIp:
      return set_serverip(arg) != 0 ? "update tftpd ip address faild.\n" : nullptr;
    case 'E':
      return set_ethaddr(arg) != 0 ? "update eth0 mac faild.\n" : nullptr;
    case kEth0Ip:
      return set_ipaddr(arg) != 0 ? "update eth0 ip address faild.\n" : nullptr;
    case kEth0Mask:
      return set_netmask(arg) != 0 ? "update eth0 netmask faild.\n" : nullptr;
    case kEth0Gw:
      return set_gateway(arg) != 0 ? "update eth0 gateway faild.\n" : nullptr;
    case 'W':
      return set_wifimac(arg) != 0 ? "update wifi0 mac faild.\n" : nullptr;
    case kWifi0Ip:
      return set_wifiip(arg) != 0 ? "update wifi0 ip address faild.\n" : nullptr;
    case kWifi0Mask:
      return set_wifinm(arg) != 0 ? "update wifi0 netmask faild.\n" : nullptr;
    case kWifi0Gw:
      return set_wifigw(arg) != 0 ? "update wifi0 gateway faild.\n" : nullptr;
    default:
      return nullptr;  // values that match no row are ignored
  }
}

}  // namespace

// A colon marks a letter that takes an argument and has to agree with required_argument in
// option_table. '?' is listed, yet getopt_long also returns it for an unknown option or a missing
// argument, so -? ends in the error branch of parse_options.
const char short_options[] = "?vualS:N:C:D:E:W:";

// A new option needs a row here and one at the same index in option_help_table, a higher
// kOptionCount, a case in act and, when it has a letter, an entry in short_options. getopt_long
// also accepts unambiguous beginnings: --sys means --system, while --boot fits both bootargs and
// bootcmd and is refused.
const struct option option_table[kOptionCount + 1] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, 'v'},
    {"show", no_argument, nullptr, kShow},
    {"upfw", no_argument, nullptr, 'u'},
    {"analysis", no_argument, nullptr, 'a'},
    {"list", no_argument, nullptr, 'l'},
    {"system", required_argument, nullptr, 'S'},
    {"sn", required_argument, nullptr, 'N'},
    {"cmdline", required_argument, nullptr, 'C'},
    {"bootargs", required_argument, nullptr, kBootargs},
    {"bootcmd", required_argument, nullptr, kBootcmd},
    {"delay", required_argument, nullptr, 'D'},
    {"auto_boot", required_argument, nullptr, kAutoBoot},
    {"auto_dl", required_argument, nullptr, kAutoDl},
    {"pri_addr", required_argument, nullptr, kPriAddr},
    {"pri_file", required_argument, nullptr, kPriFile},
    {"serverip", required_argument, nullptr, kServerIp},
    {"eth0_mac", required_argument, nullptr, 'E'},
    {"eth0_ip", required_argument, nullptr, kEth0Ip},
    {"eth0_mask", required_argument, nullptr, kEth0Mask},
    {"eth0_gw", required_argument, nullptr, kEth0Gw},
    {"wifi0_mac", required_argument, nullptr, 'W'},
    {"wifi0_ip", required_argument, nullptr, kWifi0Ip},
    {"wifi0_mask", required_argument, nullptr, kWifi0Mask},
    {"wifi0_gw", required_argument, nullptr, kWifi0Gw},
    {nullptr, 0, nullptr, 0},
};

const OptionHelp option_help_table[kOptionCount] = {
    {"", "display this help and exit"},
    {"", "output version information and exit"},
    {"", "Show Quendal uboot information "},
    {"", "Update Quendal upgrade images"},
    {"", "Analysis Quendal upgrade images"},
    {"", "List upgrade image information"},
    {"id", "Switch Quendal System"},
    {"sn", "Update Quendal uboot SN "},
    {"str", "Update Quendal uboot cmdline "},
    {"str", "Update Quendal uboot bootargs "},
    {"str", "Update Quendal uboot bootcmd "},
    {"digit", "Update Quendal uboot bootdelay "},
    {"digit", "Update Quendal uboot load linux from nandflash or no "},
    {"digit", "Update Quendal uboot load linux from network or no "},
    {"hex", "Update Quendal uboot pri_addr "},
    {"str", "Update Quendal updated file name(32bytes) "},
    {"ip", "Update Quendal uboot tftpd server ip "},
    {"MAC", "Update Quendal uboot eth0 MAC "},
    {"ip", "Update Quendal uboot eth0 lan ip "},
    {"ip", "Update Quendal uboot eth0 lan mask "},
    {"ip", "Update Quendal uboot eth0 lan gw "},
    {"MAC", "Update Quendal uboot wifi0 MAC "},
    {"ip", "Update Quendal uboot wifi0 ip "},
    {"ip", "Update Quendal uboot wifi0 mask"},
    {"ip", "Update Quendal uboot wifi0 gw "},
};

void print_usage() {
  printf("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n");
  printf("\n");
  for (int i = 0; i < kOptionCount; i++) {
    int value = option_table[i].val;
    if ((value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z')) {
      printf("-%c ", value);
    } else {
      printf("   ");
    }
    printf("--%s", option_table[i].name);
    if (option_help_table[i].placeholder[0] != '\0') {
      printf(" [%s]", option_help_table[i].placeholder);
    }
    printf("\t%s\n", option_help_table[i].description);
  }
  printf("\n");
}

// An action that fails is reported and scanning goes on, so later options still run; an unknown
// option stops the scan at once. Either way the result is -1 and the operand is not looked at.
int parse_options(int argc, char** argv) {
  bool failed = false;
  optind = 0;  // a fresh scan of this command line
  for (;;) {
    int value = getopt_long(argc, argv, short_options, option_table, nullptr);
    if (value == -1) break;
    if (value == '?') {
      fputs("Error: Unknow option\n", stderr);
      failed = true;
      break;
    }
    // optarg is null for options without an argument; act reads arg only in the cases whose rows
    // have required_argument.
    const char* failure = act(value, optarg);
    if (failure != nullptr) {
      fputs(failure, stderr);
      failed = true;
    }
  }
  // optind is now the index of the first operand. With none, or with two or more, image_path keeps
  // its value.
  if (!failed && argc - optind == 1) {
    const char* path = argv[optind];
    if (strlen(path) >= sizeof(image_path)) {
      fprintf(stderr, "Image path is longer than %d characters: %s\n",
              static_cast<int>(sizeof(image_path) - 1), path);
      failed = true;
    } else {
      // Clears the whole buffer so that no tail of a longer earlier path remains behind a shorter
      // one.
      memset(image_path, 0, sizeof(image_path));
      copy_text(image_path, sizeof(image_path), path);
    }
  }
  if (failed) {
    print_usage();
    return -1;
  }
  return 0;
}

namespace {
OptionErrorEnd g_option_error_end = nullptr;
}  // namespace

void set_option_error_end(OptionErrorEnd end) { g_option_error_end = end; }

void parse_command_line(int argc, char** argv) {
  if (parse_options(argc, argv) == 0) return;
  if (g_option_error_end != nullptr) g_option_error_end(-1);
  // Only the low eight bits of the status reach the parent, which is why -1 is seen as 255.
  exit(-1);
}
