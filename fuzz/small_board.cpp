#include "fuzz/small_board.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/crc32.h"
#include "common/le.h"
#include "env/env.h"
#include "image/image.h"

namespace fuzzboard {

// The index in kLayout is the mtd number, so reordering that table renames the devices. An unknown
// name aborts.
std::string device_of(const char* name) {
  for (int i = 0; i < kPartitions; ++i) {
    if (strcmp(kLayout[i].name, name) == 0)
      return std::string("/dev/mtd").append(std::to_string(i));
  }
  abort();
}

ScopedGeometry::ScopedGeometry(const EnvGeometry& geometry) {
  if (env_set_geometry(geometry) != 0) abort();
}

// The environment is released first, while the geometry it was used with still holds.
ScopedGeometry::~ScopedGeometry() {
  env_release();
  env_set_geometry(kBoardEnvGeometry);
}

void add_layout(testsupport::MemoryPlatform& board, int bank) {
  std::string mtd = "dev:    size   erasesize  name\n";
  for (int i = 0; i < kPartitions; ++i) {
    testsupport::MemoryDevice& d =
        board.add_device(device_of(kLayout[i].name), kLayout[i].blocks, kPage, kOob, kBlock);
    char line[96];
    snprintf(line, sizeof(line), "mtd%d: %08x %08x \"%s\"\n", i, d.info.size, kBlock,
             kLayout[i].name);
    mtd.append(line);
  }
  board.put_file("/proc/mtd", mtd);
  // The text ends in "fs" so that the bank completes the partition name: bank 2 gives ubi.mtd=fs2.
  std::string cmdline = "mem=256M console=ttyAMA0,115200 ubi.mtd=fs";
  cmdline.append(std::to_string(bank)).append(" root=ubi0:rootfs rw");
  board.put_file("/proc/cmdline", cmdline);
}

std::vector<std::string> boot_entries(int bank) {
  const std::string n = std::to_string(bank);
  std::string bootargs = "bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs";
  bootargs.append(n).append(" root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc");
  std::string bootcmd = "bootcmd=nand read 0x82000000 ker";
  bootcmd.append(n).append(" 0x400000; bootm 0x82000000");
  return {bootargs,
          bootcmd,
          "bootdelay=1",
          "uboot=name:uboot\tver:0x2d070050\tsize:4096\tdate:0x07e7050a ",
          "ker1=name:ker1\tver:0x2d070050\tsize:4096\tdate:0x07e7050a ",
          "ker2=name:ker2\tver:0x2d07004e\tsize:4096\tdate:0x07e60801 ",
          "fs1=name:fs1\tver:0x2d070050\tsize:4096\tdate:0x07e7050a ",
          "fs2=name:fs2\tver:0x2d07004e\tsize:4096\tdate:0x07e60801 "};
}

// A copy is a little-endian CRC in bytes 0 to 3, the flag in byte 4 and the data area from byte 5.
void put_raw_copy(testsupport::MemoryDevice& device, const std::string& area, uint8_t flag,
                  bool crc_valid) {
  const uint32_t size = env_geometry().env_size;
  std::vector<unsigned char> copy(size, 0);
  memcpy(copy.data() + 5, area.data(), area.size() < size - 5 ? area.size() : size - 5);
  // The CRC covers the zero fill too but not the flag, so copies that differ only in their flag
  // carry the same CRC.
  uint32_t crc = crc32(0, copy.data() + 5, size - 5);
  // XOR with a nonzero constant changes any value, so the result can never be right by chance.
  if (!crc_valid) crc ^= 0x5A5A5A5Au;
  store_le32(copy.data(), crc);
  copy[4] = flag;
  device.data.assign(device.info.size, 0xFF);
  memcpy(device.data.data(), copy.data(), size < device.data.size() ? size : device.data.size());
}

void put_copy(testsupport::MemoryDevice& device, const std::vector<std::string>& entries,
              uint8_t flag, bool crc_valid) {
  const size_t room = env_geometry().env_size - 5 - 1;  // the list's closing NUL
  std::string area;
  for (const std::string& e : entries) {
    // Filling stops at the first entry that does not fit, even if a later one is shorter. The byte
    // kept back stays zero and ends the list as an empty string.
    if (area.size() + e.size() + 1 > room) break;
    area.append(e).push_back('\0');
  }
  put_raw_copy(device, area, flag, crc_valid);
}

bool copy_valid(const testsupport::MemoryDevice& device) {
  const uint32_t size = env_geometry().env_size;
  if (device.data.size() < size) return false;
  const unsigned char* c = device.data.data();
  return load_le32(c) == crc32(0, c + 5, size - 5);
}

// The CRC and flag bytes are skipped, and neither copy's CRC is verified here.
bool same_data(const testsupport::MemoryDevice& a, const testsupport::MemoryDevice& b) {
  const uint32_t size = env_geometry().env_size;
  return a.data.size() >= size && b.data.size() >= size &&
         memcmp(a.data.data() + 5, b.data.data() + 5, size - 5) == 0;
}

void fix_payload_crcs(std::string* image) {
  if (image->size() < kImageHeaderSize) return;
  unsigned char* raw = reinterpret_cast<unsigned char*>(image->data());
  ImageHeader header;
  decode_image_header(raw, &header);
  for (ImageEntry& e : header.entries) {
    // Entries without a payload or reaching outside the image keep their stored CRC, which also
    // keeps the read below in bounds.
    if (!entry_has_payload(e) || !entry_within(e, image->size())) continue;
    e.crc32 = crc32(0, raw + e.offset, e.size);
  }
  encode_image_header(header, raw);
}

}  // namespace fuzzboard
