// A whole update run on a small in-memory board, with the image, the board's
// AI type and one fault taken from the input: whatever the image holds and
// wherever the run stops, the environment still loads with a valid copy,
// its boot settings name the kernel and the root of one bank (the other
// bank when the run succeeded, the running one when it failed before the
// boot settings were stored), and no descriptor is left open.
//
// Input: BOARD FAULT IMAGE... BOARD: bit 0 the board runs bank 2 (else 1);
// bits 1-3 T: /tmp/ai_type holds T - 1 (none for 0); bit 4 every payload's
// CRC in the header is set to match the payload. FAULT: the high nibble
// picks the fault, N is the low nibble: 0 none; 1/2 the Nth page program of
// the idle bank's ker/fs fails; 3/4 block N of ker/fs is bad; 5/6 the Nth
// page program of env1/env2 fails; 7/8 the Nth block erase of env1/env2;
// 9/10 the erase tool fails on ker/fs; 11 block N of ai is bad; 12 the Nth
// page program of ai fails.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "common/bank_digit.h"
#include "env/env.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/small_board.h"
#include "image/image_file.h"
#include "platform/platform.h"
#include "tests/support/fault_platform.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kImage = "/dev/shm/upfw.bin";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_stdout();
  if (size < 2) return 0;
  const int bank = (data[0] & 1) != 0 ? 2 : 1;
  const int other = 3 - bank;
  const int ai_type = (data[0] >> 1) & 7;

  fuzzboard::ScopedGeometry geometry(fuzzboard::kSmallGeometry);
  testsupport::MemoryPlatform memory(testsupport::FileHome::kMemory);
  testsupport::FaultPlatform board(&memory);
  testsupport::ScopedPlatform installed(&board);
  fuzzboard::add_layout(memory, bank);
  const std::string env1 = fuzzboard::device_of("env1");
  const std::string env2 = fuzzboard::device_of("env2");
  fuzzboard::put_copy(memory.devices[env1], fuzzboard::boot_entries(bank), 1);
  fuzzboard::put_copy(memory.devices[env2], fuzzboard::boot_entries(bank), 0);
  if (ai_type != 0) memory.put_file("/tmp/ai_type", std::to_string(ai_type - 1) + "\n");

  const int kind = data[1] >> 4;
  const int n = data[1] & 0x0F;
  const std::string ker = fuzzboard::device_of(other == 1 ? "ker1" : "ker2");
  const std::string fs = fuzzboard::device_of(other == 1 ? "fs1" : "fs2");
  const std::string ai = fuzzboard::device_of("ai");
  const auto bad = [&](const std::string& device) {
    testsupport::MemoryDevice& d = memory.devices[device];
    d.bad_blocks.insert(static_cast<uint32_t>(n) % d.blocks());
  };
  if (kind == 1) board.fail_program_at[ker] = n;
  if (kind == 2) board.fail_program_at[fs] = n;
  if (kind == 3) bad(ker);
  if (kind == 4) bad(fs);
  if (kind == 5) board.fail_program_at[env1] = n;
  if (kind == 6) board.fail_program_at[env2] = n;
  if (kind == 7) board.fail_erase_at[env1] = n;
  if (kind == 8) board.fail_erase_at[env2] = n;
  const auto erase_tool_fails = [&](const std::string& device) {
    memory.command_status[std::string("/usr/sbin/flash_erase ").append(device).append(" ")] = 1
                                                                                              << 8;
  };
  if (kind == 9) erase_tool_fails(ker);
  if (kind == 10) erase_tool_fails(fs);
  if (kind == 11) bad(ai);
  if (kind == 12) board.fail_program_at[ai] = n;
  const bool env_fault = kind >= 5 && kind <= 8;
  std::string image(reinterpret_cast<const char*>(data) + 2, size - 2);
  if ((data[0] & 16) != 0) fuzzboard::fix_payload_crcs(&image);
  memory.put_file(kImage, image);

  FUZZ_CHECK(env_load() == 0);
  int result;
  {
    ImageFile file;
    image_open(kImage, &file);
    result = UPFW_run_update(&file);
  }
  env_release();
  FUZZ_CHECK(memory.open_count() == 0);

  FUZZ_CHECK(env_load() == 0);
  EnvCopyState states[2];
  FUZZ_CHECK(env_copy_states(states) >= 0);
  FUZZ_CHECK(states[0].crc_ok || states[1].crc_ok);
  const int root = root_bank_of(env_get("bootargs"));
  const int kernel = kernel_bank_of(env_get("bootcmd"));
  FUZZ_CHECK(root == kernel);
  if (result == 0) {
    FUZZ_CHECK(root == other);
  } else if (env_fault) {
    // The store of the boot settings may have reached the other copy before
    // the fault failed it: the next boot then takes the new bank.
    FUZZ_CHECK(root == bank || root == other);
  } else {
    FUZZ_CHECK(root == bank);
  }
  env_release();
  return 0;
}
