// The two environment copies as the flash might hold them, built from a
// compact input: the flag byte of each copy, which CRCs are valid, the raw
// bytes of each data area, then a variable to set. The load either fails or
// yields an environment that prints and answers; a set that succeeds is read
// back the same at once and after a reload, and leaves both copies valid
// with identical data areas; nothing is left open.
//
// Input: FLAG0 FLAG1 BITS, then AREA0 0xFE AREA1 0xFE NAME 0xFE VALUE (the
// parts after BITS may be missing). BITS: 1 copy 0's CRC valid, 2 copy 1's.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "env/env.h"
#include "fuzz/fuzz_check.h"
#include "platform/platform.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"

namespace {

constexpr uint32_t kDataSize = kEnvSize - 5;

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

void put_copy(testsupport::MemoryDevice& device, uint8_t flag, bool crc_valid,
              const std::string& area) {
  device.data.assign(device.info.size, 0xFF);
  std::vector<unsigned char> copy(kEnvSize, 0);
  memcpy(copy.data() + 5, area.data(), area.size() < kDataSize ? area.size() : kDataSize);
  uint32_t crc = crc32(0, copy.data() + 5, kDataSize);
  if (!crc_valid) crc ^= 0x5A5A5A5Au;
  for (int i = 0; i < 4; ++i) copy[i] = static_cast<unsigned char>(crc >> (8 * i));
  copy[4] = flag;
  memcpy(device.data.data(), copy.data(), copy.size());
}

bool copy_valid(const testsupport::MemoryDevice& device) {
  const unsigned char* c = device.data.data();
  const uint32_t stored = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
  return stored == crc32(0, c + 5, kDataSize);
}

bool settable(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_stdout();
  if (size < 3) return 0;
  testsupport::MemoryPlatform board;
  testsupport::ScopedPlatform installed(&board);
  testsupport::MemoryDevice& env1 = board.add_device("/dev/mtd1", 4);
  testsupport::MemoryDevice& env2 = board.add_device("/dev/mtd2", 4);
  const std::vector<std::string> parts =
      parts_of(std::string(reinterpret_cast<const char*>(data) + 3, size - 3));
  put_copy(env1, data[0], (data[2] & 1) != 0, parts[0]);
  put_copy(env2, data[1], (data[2] & 2) != 0, parts[1]);
  const std::string& name = parts[2];
  const std::string& value = parts[3];

  if (env_load() == 0) {
    hs_printenv();
    if (!name.empty()) env_get(name.c_str());
    if (settable(name, value) && env_set(name.c_str(), value.c_str()) == 0) {
      const char* now = env_get(name.c_str());
      FUZZ_CHECK(now != nullptr && value == now);
      FUZZ_CHECK(copy_valid(env1) && copy_valid(env2));
      FUZZ_CHECK(memcmp(env1.data.data() + 5, env2.data.data() + 5, kDataSize) == 0);
      env_release();
      FUZZ_CHECK(env_load() == 0);
      const char* again = env_get(name.c_str());
      FUZZ_CHECK(again != nullptr && value == again);
    }
  }
  env_release();
  FUZZ_CHECK(board.open_count() == 0);
  return 0;
}
