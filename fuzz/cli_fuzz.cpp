// The command line of update over an argument vector built from the input,
// on a small in-memory board, run as the program runs it (the environment
// loaded, the options parsed and acted on, the deferred actions); an option
// error ends the run through the tool's hook instead of the process. After
// every run: no descriptor is left open; the environment loads, both copies
// valid with the same data; unless an option set bootargs or bootcmd
// themselves, the boot settings name the kernel and the root of one bank,
// and the other bank after an update that succeeded; an option error's
// status is -1.
//
// Input: BOARD LEN_LO LEN_HI, then LEN bytes of an image placed at
// /dev/shm/updateFM.bin (none for 0), then the arguments, each ended by a
// NUL (at most 24). BOARD: bit 0 the board runs bank 2 (else 1); bit 1 an
// earlier run's upgrade log is there; bit 2 the debug marker /tmp/updbg;
// bit 3 every payload's CRC in the image's header is set to match it.
#include <getopt.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/bank_digit.h"
#include "env/env.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/small_board.h"
#include "platform/platform.h"
#include "report/upgrade_log.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"

namespace {

constexpr size_t kMaxArguments = 24;
constexpr const char* kImage = "/dev/shm/updateFM.bin";

// The option state as the process starts, put back before every run.
struct OptionState {
  char image_path[kImagePathSize];
  uint8_t opt_update, opt_analysis, opt_list;
  char sn_text[kShortTextSize];
  char setting_text[kSettingTextSize];
  char pri_file_text[kShortTextSize];
  uint8_t bootdelay_value, auto_boot_value, auto_dl_value;
  uint32_t pri_addr_value;
  char message_buffer[kMessageBufferSize];
};

OptionState saved_state() {
  OptionState s;
  memcpy(s.image_path, image_path, sizeof(s.image_path));
  s.opt_update = opt_update;
  s.opt_analysis = opt_analysis;
  s.opt_list = opt_list;
  memcpy(s.sn_text, sn_text, sizeof(s.sn_text));
  memcpy(s.setting_text, setting_text, sizeof(s.setting_text));
  memcpy(s.pri_file_text, pri_file_text, sizeof(s.pri_file_text));
  s.bootdelay_value = bootdelay_value;
  s.auto_boot_value = auto_boot_value;
  s.auto_dl_value = auto_dl_value;
  s.pri_addr_value = pri_addr_value;
  memcpy(s.message_buffer, message_buffer, sizeof(s.message_buffer));
  return s;
}

void restore(const OptionState& s) {
  memcpy(image_path, s.image_path, sizeof(s.image_path));
  opt_update = s.opt_update;
  opt_analysis = s.opt_analysis;
  opt_list = s.opt_list;
  memcpy(sn_text, s.sn_text, sizeof(s.sn_text));
  memcpy(setting_text, s.setting_text, sizeof(s.setting_text));
  memcpy(pri_file_text, s.pri_file_text, sizeof(s.pri_file_text));
  bootdelay_value = s.bootdelay_value;
  auto_boot_value = s.auto_boot_value;
  auto_dl_value = s.auto_dl_value;
  pri_addr_value = s.pri_addr_value;
  memcpy(message_buffer, s.message_buffer, sizeof(s.message_buffer));
}

jmp_buf g_option_error;
int g_option_error_status = 0;

void end_option_error(int status) {
  g_option_error_status = status;
  longjmp(g_option_error, 1);
}

// Whether the options the tool acts on (up to its first option error) set
// bootargs or bootcmd themselves: the same table, on a copy of the vector.
bool sets_boot_texts(int argc, char** argv) {
  std::set<int> values;
  for (const struct option* o = option_table; o->name != nullptr; ++o) {
    if (strcmp(o->name, "cmdline") == 0 || strcmp(o->name, "bootargs") == 0 ||
        strcmp(o->name, "bootcmd") == 0) {
      values.insert(o->val);
    }
  }
  std::vector<char*> copy(argv, argv + argc + 1);
  const int error_printing = opterr;
  opterr = 0;
  optind = 0;
  bool sets = false;
  for (;;) {
    const int value = getopt_long(argc, copy.data(), short_options, option_table, nullptr);
    if (value == -1 || value == '?') break;
    if (values.count(value) != 0) sets = true;
  }
  opterr = error_printing;
  return sets;
}

// Runs the command line as the program does; true, with the status the
// hook was given, when it ended at an option error.
bool ends_in_option_error(int argc, char** argv, int* status) {
  if (setjmp(g_option_error) != 0) {
    *status = g_option_error_status;
    return true;
  }
  *status = run_command_line(argc, argv);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_stdout();
  static const OptionState initial = saved_state();
  if (size < 3) return 0;
  const int bank = (data[0] & 1) != 0 ? 2 : 1;
  const int other = 3 - bank;
  size_t image_size = data[1] | static_cast<size_t>(data[2]) << 8;
  if (image_size > size - 3) image_size = size - 3;

  // The argument vector: the program's name, then the NUL-ended arguments
  // (a last one without its NUL counts too).
  std::vector<std::string> args = {"update"};
  std::string current;
  bool open = false;
  for (size_t i = 3 + image_size; i < size && args.size() <= kMaxArguments; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
      open = false;
    } else {
      current.push_back(static_cast<char>(data[i]));
      open = true;
    }
  }
  if (open && args.size() <= kMaxArguments) args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  fuzzboard::ScopedGeometry geometry(fuzzboard::kSmallGeometry);
  testsupport::MemoryPlatform board(testsupport::FileHome::kMemory);
  testsupport::ScopedPlatform installed(&board);
  fuzzboard::add_layout(board, bank);
  testsupport::MemoryDevice& env1 = board.devices[fuzzboard::device_of("env1")];
  testsupport::MemoryDevice& env2 = board.devices[fuzzboard::device_of("env2")];
  fuzzboard::put_copy(env1, fuzzboard::boot_entries(bank), 1);
  fuzzboard::put_copy(env2, fuzzboard::boot_entries(bank), 0);
  if (image_size > 0) {
    std::string image(reinterpret_cast<const char*>(data) + 3, image_size);
    if ((data[0] & 8) != 0) fuzzboard::fix_payload_crcs(&image);
    board.put_file(kImage, image);
  }
  if ((data[0] & 2) != 0) board.put_file(kUpgradeLogPath, "0\n");
  if ((data[0] & 4) != 0) board.put_file("/tmp/updbg", "");
  const bool boot_texts_set = sets_boot_texts(argc, argv.data());

  restore(initial);
  set_option_error_end(end_option_error);
  int status = 0;
  const bool option_error = ends_in_option_error(argc, argv.data(), &status);
  set_option_error_end(nullptr);
  const bool updated = opt_update != 0 && !option_error;
  env_release();
  FUZZ_CHECK(board.open_count() == 0);
  if (option_error) FUZZ_CHECK(status == -1);

  FUZZ_CHECK(env_load() == 0);
  FUZZ_CHECK(fuzzboard::copy_valid(env1) && fuzzboard::copy_valid(env2));
  FUZZ_CHECK(fuzzboard::same_data(env1, env2));
  if (!boot_texts_set) {
    const int root = root_bank_of(env_get("bootargs"));
    const int kernel = kernel_bank_of(env_get("bootcmd"));
    FUZZ_CHECK(root != 0 && root == kernel);
    if (updated && status == 0) FUZZ_CHECK(root == other);
  }
  env_release();
  return 0;
}
