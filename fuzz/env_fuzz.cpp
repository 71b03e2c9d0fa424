// The two environment copies as the flash might hold them, built from a
// compact input, on NAND or NOR, in a small geometry chosen through the
// store's device table, with one fault from the input: the Nth page program
// or block erase of a device fails, or one of its blocks is bad.
//
// The load either fails or yields an environment that prints and answers.
// A set that succeeds met no fault (but for the NOR obsolete flag's
// unchecked write on the copy in use), is read back the same at once and after
// a reload, and leaves both copies valid with identical data areas. A set
// that fails leaves a loadable environment holding the old value or the new
// one, keeps a valid copy when there was one, and leaves the copy in use
// untouched when the other copy could not be written (or both copies when
// nothing was written). Nothing is left open.
//
// Input: FLAG0 FLAG1 BITS FAULT, then AREA0 0xFE AREA1 0xFE NAME 0xFE VALUE
// (the parts after FAULT may be missing). BITS: 1 copy 0's CRC valid, 2 copy
// 1's, 4 both devices are NOR, 8 a copy that fills its erase unit (else half
// of it). FAULT: the high nibble is the kind (1/2 the Nth page program on
// mtd1/mtd2 fails, on NOR the Nth 512 bytes; 3/4 the Nth block erase of
// mtd1/mtd2; 5/6 block N of mtd1/mtd2 is bad, on NAND), N the low nibble.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "env/env.h"
#include "env/env_geometry.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/small_board.h"
#include "platform/platform.h"
#include "tests/support/fault_platform.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"

namespace {

constexpr const char* kDevices[2] = {"/dev/mtd1", "/dev/mtd2"};
constexpr uint32_t kPage = 512;
constexpr uint32_t kNorProgramUnit = 512;

std::vector<std::string> parts_of(const std::string& input) {
  std::vector<std::string> parts(1);
  for (char c : input) {
    if (static_cast<unsigned char>(c) == 0xFE && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  parts.resize(4);
  return parts;
}

bool settable(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_stdout();
  if (size < 4) return 0;
  const bool nor = (data[2] & 4) != 0;
  const bool filled = (data[2] & 8) != 0;
  // Half: a 2 KiB copy in a unit of two 2 KiB blocks; filled: a 4 KiB copy
  // in a unit of one 4 KiB block. The devices hold one unit, as the board's.
  const uint32_t block = filled ? 4096 : 2048;
  fuzzboard::ScopedGeometry geometry({filled ? 4096u : 2048u, 4096});
  testsupport::MemoryPlatform memory(testsupport::FileHome::kMemory);
  testsupport::FaultPlatform board(&memory);
  testsupport::ScopedPlatform installed(&board);
  testsupport::MemoryDevice* devices[2];
  for (int i = 0; i < 2; ++i) {
    devices[i] = &memory.add_device(kDevices[i], 4096 / block, kPage, 16, block);
    if (nor) {
      devices[i]->info.type = platform::kMtdNorFlash;
      devices[i]->info.writesize = 1;
      devices[i]->info.oobsize = 0;
    }
  }
  const std::vector<std::string> parts =
      parts_of(std::string(reinterpret_cast<const char*>(data) + 4, size - 4));
  fuzzboard::put_raw_copy(*devices[0], parts[0], data[0], (data[2] & 1) != 0);
  fuzzboard::put_raw_copy(*devices[1], parts[1], data[1], (data[2] & 2) != 0);
  const std::string& name = parts[2];
  const std::string& value = parts[3];

  const int kind = data[3] >> 4;
  const int n = data[3] & 0x0F;
  const int faulty = kind >= 1 && kind <= 6 ? (kind - 1) % 2 : -1;
  const bool bad_block = (kind == 5 || kind == 6) && !nor;
  if (kind == 1 || kind == 2)
    board.fail_program_at[kDevices[faulty]] = nor ? n * kNorProgramUnit : n;
  if (kind == 3 || kind == 4) board.fail_erase_at[kDevices[faulty]] = n;
  if (bad_block) {
    devices[faulty]->bad_blocks.insert(static_cast<uint32_t>(n) % devices[faulty]->blocks());
  }
  const auto fault_fired = [&] {
    return (kind == 1 || kind == 2)   ? board.fail_program_at.empty()
           : (kind == 3 || kind == 4) ? board.fail_erase_at.empty()
                                      : false;
  };

  if (env_load() == 0) {
    hs_printenv();
    if (!name.empty()) env_get(name.c_str());
    if (settable(name, value)) {
      EnvCopyState states[2];
      const int in_use = env_copy_states(states);
      FUZZ_CHECK(in_use == 0 || in_use == 1);
      const bool had_valid =
          fuzzboard::copy_valid(*devices[0]) || fuzzboard::copy_valid(*devices[1]);
      const char* before = env_get(name.c_str());
      const bool had_old = before != nullptr;
      const std::string old = had_old ? before : "";
      const std::vector<unsigned char> flash_before[2] = {devices[0]->data, devices[1]->data};

      if (env_set(name.c_str(), value.c_str()) == 0) {
        // A set that succeeds although a fault fired is one the boot loader
        // takes whole: the fault fell where the new copy was already
        // complete (the NOR obsolete flag's one-byte write, the copy in use
        // once the other holds the new environment, or the rest of a block
        // written back after a copy that fills it only in part). The reload
        // below then finds the new value.
        const char* now = env_get(name.c_str());
        FUZZ_CHECK(now != nullptr && value == now);
        const bool whole = !fault_fired();
        if (whole && !bad_block) {
          FUZZ_CHECK(fuzzboard::copy_valid(*devices[0]) && fuzzboard::copy_valid(*devices[1]));
          FUZZ_CHECK(fuzzboard::same_data(*devices[0], *devices[1]));
        }
        env_release();
        FUZZ_CHECK(env_load() == 0);
        const char* again = env_get(name.c_str());
        FUZZ_CHECK(again != nullptr && value == again);
      } else {
        if (!fault_fired() && kind < 5) {
          // Nothing was written: the set did not fit.
          FUZZ_CHECK(devices[0]->data == flash_before[0] && devices[1]->data == flash_before[1]);
        }
        if ((fault_fired() || bad_block) && faulty == 1 - in_use) {
          FUZZ_CHECK(devices[in_use]->data == flash_before[in_use]);
        }
        env_release();
        FUZZ_CHECK(env_load() == 0);
        if (had_valid) {
          FUZZ_CHECK(fuzzboard::copy_valid(*devices[0]) || fuzzboard::copy_valid(*devices[1]));
        }
        const char* after = env_get(name.c_str());
        const bool is_new = after != nullptr && value == after;
        const bool is_old = had_old ? (after != nullptr && old == after) : after == nullptr;
        FUZZ_CHECK(is_new || is_old);
      }
    }
  }
  env_release();
  FUZZ_CHECK(memory.open_count() == 0);
  return 0;
}
