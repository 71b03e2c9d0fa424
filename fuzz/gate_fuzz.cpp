// The compatibility gate over what the input puts on a small in-memory
// board: the environment's records and other variables (chipinfo among
// them), the product-code EEPROM, the debug markers, the AI libraries, the
// sensor, the PHY behind the MDIO registers, and the image file's header.
// Each run: the result is one of the gate's codes, with a terminated reason
// for a refusal; an accepted image has the family of a bank's root record,
// is not older than the running bank's root unless a debug marker is there,
// is not below XX.7.0.77, and suits the board's AI type as the stored code
// names it; no descriptor or register window is left open. A second run on
// the board the first one left gives the same result and writes nothing.
//
// Input: BOARD LIBS PHY_LO PHY_HI, then ENTRIES 0xFE EEPROM 0xFE SENSOR 0xFE
// IMAGE (the parts after PHY may be missing). BOARD: bit 0 the board runs
// bank 2 (else 1); bit 1 /tmp/updbg; bit 2 /mnt/nand2/updbg; bit 3 no EEPROM
// bus; bit 4 EEPROM reads fail; bit 5 no /dev/mem; bits 6-7 the MDIO
// interface: 1 never ready, 2 never finishes a read, else it answers.
// LIBS: bits 0-3 the AI libraries present (libvinlpr, liblprsdk,
// libfocus_reclp, libmegface); bit 4 /tmp/sensor_type holds SENSOR.
// ENTRIES: NUL-separated "name=value" entries, stored before the board's
// boot settings and records (the first of a name is the one read). EEPROM:
// the code in registers 0 on (0xFF past it). IMAGE: the image file.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/packed.h"
#include "env/env.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/small_board.h"
#include "gate/gate.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "parts/parts.h"
#include "platform/platform.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"

namespace {

constexpr const char* kImage = "/dev/shm/updateFM.bin";
constexpr size_t kMaxEntryBytes = 1024;  // the stores of a run always fit beside them
constexpr const char* kLibraries[] = {
    "/opt/app/libs/libvinlpr.so", "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651",
    "/opt/app/libs/libfocus_reclp_lib.so", "/opt/app/libs/libmegface.so"};

// The product-code EEPROM on /dev/i2c-2 and the MDIO registers behind
// /dev/mem, over the in-memory board: as the simulated board answers them.
class Peripherals : public platform::PlatformWrapper {
 public:
  enum class Mdio { kAnswers, kNeverReady, kNeverFinishes };

  explicit Peripherals(platform::Platform* target) : PlatformWrapper(target) {}

  bool has_bus = true;
  bool bus_fails = false;
  bool has_mem = true;
  Mdio mdio = Mdio::kAnswers;
  std::string eeprom;
  uint16_t phy_id = 0;
  int open_fakes = 0;
  int mapped = 0;

  int open(const char* path, int flags, mode_t mode) override {
    if (strcmp(path, "/dev/i2c-2") == 0 || strcmp(path, "/dev/mem") == 0) {
      const bool bus = path[5] == 'i';
      if (!(bus ? has_bus : has_mem)) {
        errno = ENOENT;
        return -1;
      }
      ++open_fakes;
      return bus ? kBusFd : kMemFd;
    }
    return PlatformWrapper::open(path, flags, mode);
  }
  int close(int fd) override {
    if (fd == kBusFd || fd == kMemFd) {
      --open_fakes;
      return 0;
    }
    return PlatformWrapper::close(fd);
  }
  ssize_t read(int fd, void* buffer, size_t count) override {
    if (fd != kBusFd) return PlatformWrapper::read(fd, buffer, count);
    if (bus_fails || count != 1) {
      errno = EIO;
      return -1;
    }
    unsigned char* byte = static_cast<unsigned char*>(buffer);
    const size_t address = *byte;
    *byte = address < eeprom.size() ? static_cast<unsigned char>(eeprom[address]) : 0xFF;
    return 1;
  }
  int i2c_request(int fd, unsigned long request, unsigned long argument) override {
    if (fd == kBusFd) return 0;
    return PlatformWrapper::i2c_request(fd, request, argument);
  }
  int map_registers(int fd, uint64_t physical, size_t length,
                    platform::RegisterWindow* window) override {
    if (fd != kMemFd || physical != kMdioBase || length == 0 || length > kMdioPage) {
      errno = EINVAL;
      return -1;
    }
    ++mapped;
    busy_ = 0;
    window->base = &busy_;
    window->length = length;
    return 0;
  }
  void unmap_registers(platform::RegisterWindow* window) override {
    if (window->base != nullptr) --mapped;
    window->base = nullptr;
    window->length = 0;
  }
  uint32_t read_register(const platform::RegisterWindow& window, size_t offset) override {
    if (window.base != &busy_) return 0;
    if (offset == kReadData) return data_;
    if (offset != kControl || mdio == Mdio::kNeverReady) return 0;
    if (busy_ == 0) return kReady;
    if (busy_ > 0 && --busy_ == 0) {
      data_ = pending_;
      return kReady;
    }
    return 0;
  }
  void write_register(const platform::RegisterWindow& window, size_t offset,
                      uint32_t value) override {
    if (window.base != &busy_ || offset != kControl) return;
    const unsigned phy = (value >> 8) & 0x1F, reg = value & 0x1F;
    pending_ = phy == 3 && reg == 2 ? phy_id : 0xFFFF;
    busy_ = mdio == Mdio::kNeverFinishes ? -1 : 3;
  }

 private:
  static constexpr int kBusFd = 30001;
  static constexpr int kMemFd = 30002;
  static constexpr uint64_t kMdioBase = 0x10011000;
  static constexpr size_t kMdioPage = 0x1000;
  static constexpr size_t kControl = 0x100;
  static constexpr size_t kReadData = 0x104;
  static constexpr uint32_t kReady = 1u << 15;
  int busy_ = 0;  // polls until the read finishes; -1 never
  uint32_t pending_ = 0xFFFF;
  uint32_t data_ = 0;
};

std::vector<std::string> parts_of(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(4);
  return parts;
}

std::vector<std::string> entries_of(const std::string& text) {
  std::vector<std::string> entries;
  std::string entry;
  for (char c : text.substr(0, kMaxEntryBytes)) {
    if (c == '\0') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  if (!entry.empty()) entries.push_back(entry);
  return entries;
}

// The record stored under `name`, zero when there is none.
PartitionRecord record_of(const char* name) {
  PartitionRecord record;
  memset(&record, 0, sizeof(record));
  const char* text = env_get(name);
  if (text != nullptr) parse_part_info(text, &record);
  return record;
}

bool known_result(int result) {
  return result == 0 || result == -1 || result == -4 || result == -15 || result == -16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_stdout();
  if (size < 4) return 0;
  const uint8_t board_bits = data[0];
  const uint8_t libs = data[1];
  const int bank = (board_bits & 1) != 0 ? 2 : 1;
  const std::vector<std::string> parts = parts_of(data + 4, size - 4);

  fuzzboard::ScopedGeometry geometry(fuzzboard::kSmallGeometry);
  testsupport::MemoryPlatform memory(testsupport::FileHome::kMemory);
  Peripherals board(&memory);
  testsupport::ScopedPlatform installed(&board);
  fuzzboard::add_layout(memory, bank);
  std::vector<std::string> entries = entries_of(parts[0]);
  for (const std::string& e : fuzzboard::boot_entries(bank)) entries.push_back(e);
  testsupport::MemoryDevice& env1 = memory.devices[fuzzboard::device_of("env1")];
  testsupport::MemoryDevice& env2 = memory.devices[fuzzboard::device_of("env2")];
  fuzzboard::put_copy(env1, entries, 1);
  fuzzboard::put_copy(env2, entries, 0);

  if ((board_bits & 2) != 0) memory.put_file("/tmp/updbg", "");
  if ((board_bits & 4) != 0) memory.put_file("/mnt/nand2/updbg", "");
  board.has_bus = (board_bits & 8) == 0;
  board.bus_fails = (board_bits & 16) != 0;
  board.has_mem = (board_bits & 32) == 0;
  const int mdio = board_bits >> 6;
  board.mdio = mdio == 1   ? Peripherals::Mdio::kNeverReady
               : mdio == 2 ? Peripherals::Mdio::kNeverFinishes
                           : Peripherals::Mdio::kAnswers;
  board.phy_id = static_cast<uint16_t>(data[2] | data[3] << 8);
  board.eeprom = parts[1];
  for (int i = 0; i < 4; ++i) {
    if ((libs & (1 << i)) != 0) memory.put_file(kLibraries[i], "");
  }
  if ((libs & 16) != 0) memory.put_file("/tmp/sensor_type", parts[2]);
  memory.put_file(kImage, parts[3]);

  FUZZ_CHECK(env_load() == 0);
  const PartitionRecord fs1 = record_of("fs1");
  const PartitionRecord fs2 = record_of("fs2");
  char message[kMessageBufferSize];
  memset(message, 0x5A, sizeof(message));
  ImageFile file;
  image_open(kImage, &file);
  const int result = check_img_compat(file, message);
  FUZZ_CHECK(known_result(result));
  if (result != 0) {
    FUZZ_CHECK(memchr(message, '\0', sizeof(message)) != nullptr);
    if (result != -4) FUZZ_CHECK(message[0] != '\0');
  } else {
    FUZZ_CHECK(parts[3].size() >= kImageHeaderSize);
    ImageHeader header;
    decode_image_header(reinterpret_cast<const unsigned char*>(parts[3].data()), &header);
    const uint32_t version = header.entries[kEntryFs].version;
    FUZZ_CHECK(version_a(version) == version_a(fs1.version) ||
               version_a(version) == version_a(fs2.version));
    FUZZ_CHECK(!version_lower(version, 7, 77));
    if ((board_bits & 6) == 0) {
      FUZZ_CHECK(header.entries[kEntryFs].date >= (bank == 1 ? fs1 : fs2).date);
    }
    // The code the AI check used is the stored one once it is long enough
    // to hold the pair the correction writes.
    const char* stored = env_get(kChipinfoVariable);
    if (stored != nullptr && strlen(stored) >= 28) {
      char code[64] = {};
      const size_t length = strlen(stored);
      memcpy(code, stored, length < kProductCodeLength ? length : kProductCodeLength);
      const uint64_t mask = ai_mask_value(header.ai_mask);
      const int type = get_ai_type(code);
      FUZZ_CHECK(type == kAiTypeNone ? (mask & 0x10u) == 0 : ((mask >> type) & 1u) != 0);
    }
  }
  env_release();
  file.fd.reset();
  FUZZ_CHECK(memory.open_count() == 0 && board.open_fakes == 0 && board.mapped == 0);

  const std::vector<unsigned char> before[2] = {env1.data, env2.data};
  FUZZ_CHECK(env_load() == 0);
  image_open(kImage, &file);
  const int again = check_img_compat(file, message);
  file.fd.reset();
  FUZZ_CHECK(again == result);
  FUZZ_CHECK(env1.data == before[0] && env2.data == before[1]);
  env_release();
  FUZZ_CHECK(memory.open_count() == 0 && board.open_fakes == 0 && board.mapped == 0);
  return 0;
}
