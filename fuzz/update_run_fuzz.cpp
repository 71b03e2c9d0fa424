// A whole update run on an in-memory board, with the image and a fault taken
// from the input: whatever the image holds and wherever the run stops, the
// boot settings afterwards name the kernel and the root of one bank — the
// other bank when the run succeeded, the running one otherwise — and no
// descriptor is left open.
//
// Input: BOARD FAULT IMAGE... BOARD bit 0: the board runs bank 2 (else 1).
// FAULT: the high nibble picks a fault on the idle bank's kernel or root
// partition (0 none, 1/2 the Nth page program of ker/fs fails, 3/4 block N
// of ker/fs is bad), N is the low nibble.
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
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kImage = "/dev/shm/upfw.bin";
constexpr uint32_t kPage = 512;
constexpr uint32_t kOob = 16;
constexpr uint32_t kBlock = 16 * 1024;

struct Partition {
  const char* name;
  uint32_t blocks;
};
// The board's layout, in small blocks so that a run stays quick; the
// environment devices keep their size (a copy lies in their first 512 KiB).
constexpr Partition kLayout[] = {{"uboot", 8}, {"env1", 32}, {"env2", 32}, {"ker1", 12},
                                 {"ker2", 12}, {"fs1", 24},  {"fs2", 24},  {"cfg", 4},
                                 {"oem", 4},   {"rsd", 4},   {"ai", 8}};

void put_environment(testsupport::MemoryDevice& device, uint8_t flag, int bank) {
  const std::string n = std::to_string(bank);
  const std::vector<std::string> entries = {
      "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs" + n +
          " root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc",
      "bootcmd=nand read 0x82000000 ker" + n + " 0x400000; bootm 0x82000000",
      "bootdelay=1",
      "uboot=name:uboot\tver:0x2d070050\tsize:4096\tdate:0x07e7050a ",
      "ker1=name:ker1\tver:0x2d070050\tsize:4096\tdate:0x07e7050a ",
      "fs1=name:fs1\tver:0x2d070050\tsize:4096\tdate:0x07e7050a "};
  std::vector<unsigned char> copy(kEnvSize, 0);
  size_t at = 5;
  for (const std::string& e : entries) {
    memcpy(copy.data() + at, e.data(), e.size());
    at += e.size() + 1;
  }
  const uint32_t crc = crc32(0, copy.data() + 5, kEnvSize - 5);
  for (int i = 0; i < 4; ++i) copy[i] = static_cast<unsigned char>(crc >> (8 * i));
  copy[4] = flag;
  device.data.assign(device.info.size, 0xFF);
  memcpy(device.data.data(), copy.data(), copy.size());
}

// The bank digit after `key` in `text`, 0 when there is none.
int bank_after(const char* text, const char* key) {
  if (text == nullptr) return 0;
  const char* found = strstr(text, key);
  if (found == nullptr) return 0;
  const char digit = found[strlen(key)];
  return digit == '1' ? 1 : digit == '2' ? 2 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_stdout();
  if (size < 2) return 0;
  const int bank = (data[0] & 1) != 0 ? 2 : 1;
  const int other = 3 - bank;

  testsupport::MemoryPlatform board;
  testsupport::ScopedPlatform installed(&board);
  std::string mtd = "dev:    size   erasesize  name\n";
  for (size_t i = 0; i < sizeof(kLayout) / sizeof(kLayout[0]); ++i) {
    testsupport::MemoryDevice& d =
        board.add_device("/dev/mtd" + std::to_string(i), kLayout[i].blocks, kPage, kOob, kBlock);
    d.data.assign(d.info.size, 0xFF);
    char line[96];
    snprintf(line, sizeof(line), "mtd%zu: %08x %08x \"%s\"\n", i, d.info.size, kBlock,
             kLayout[i].name);
    mtd += line;
  }
  board.put_file("/proc/mtd", mtd);
  board.put_file("/proc/cmdline", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs" +
                                      std::to_string(bank) + " root=ubi0:rootfs rw");
  put_environment(board.devices["/dev/mtd1"], 1, bank);
  put_environment(board.devices["/dev/mtd2"], 0, bank);

  const int kind = data[1] >> 4;
  const int n = data[1] & 0x0F;
  testsupport::MemoryDevice& ker = board.devices["/dev/mtd" + std::to_string(2 + other)];
  testsupport::MemoryDevice& fs = board.devices["/dev/mtd" + std::to_string(4 + other)];
  if (kind == 1) ker.fail_write_at = n;
  if (kind == 2) fs.fail_write_at = n;
  if (kind == 3) ker.bad_blocks.insert(static_cast<uint32_t>(n % kLayout[3].blocks));
  if (kind == 4) fs.bad_blocks.insert(static_cast<uint32_t>(n % kLayout[5].blocks));
  board.put_file(kImage, std::string(reinterpret_cast<const char*>(data) + 2, size - 2));

  FUZZ_CHECK(env_load() == 0);
  const int result = UPFW_run_update(kImage);
  env_release();
  FUZZ_CHECK(board.open_count() == 0);

  FUZZ_CHECK(env_load() == 0);
  const int root = bank_after(env_get("bootargs"), "=fs");
  const int kernel = bank_after(env_get("bootcmd"), "ker");
  FUZZ_CHECK(root == kernel);
  FUZZ_CHECK(root == (result == 0 ? other : bank));
  env_release();
  return 0;
}
