// Test support for the gate's tests: a simulated board installed as the
// process's platform behind the kit's fault wrapper, which injects the faults
// the gate must survive (no /dev/mem, EEPROM read errors, failing
// environment writes, and here an MDIO interface that is never ready or never
// finishes) and records what the gate touched.
#ifndef GATE_GATE_TEST_BOARD_H_
#define GATE_GATE_TEST_BOARD_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/packed.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image.h"
#include "sim/board.h"
#include "tests/support/fault_platform.h"
#include "tests/support/sim_board.h"

namespace gatetest {

enum class Mdio { kNormal, kNeverReady, kNeverFinishes };

// A product code: the default code with some positions changed.
inline std::string code_with(std::initializer_list<std::pair<int, char>> changes,
                             std::string code = default_product_code) {
  for (const auto& [position, c] : changes) code[static_cast<size_t>(position)] = c;
  return code;
}

// "NAME=a.b.c.d,SIZE,YYYY/M/D" for the board's records.
inline std::string record(const std::string& name, uint32_t version, uint32_t date) {
  return name + "=" + std::to_string(version_a(version)) + "." +
         std::to_string(version_b(version)) + "." + std::to_string(version_c(version)) + "." +
         std::to_string(version_d(version)) + ",1048576," + std::to_string(date_year(date)) + "/" +
         std::to_string(date_month(date)) + "/" + std::to_string(date_day(date));
}

// What the gate reads from an image.
struct ImageFacts {
  uint32_t fs_version = make_version(1, 8, 0, 2);
  uint32_t fs_date = make_date(2022, 6, 1);
  uint32_t bld_date = make_date(2022, 6, 1);
  uint64_t ai_mask = 0;
};

inline std::vector<unsigned char> header_bytes(const ImageFacts& facts) {
  ImageHeader header;
  memset(&header, 0, sizeof(header));
  const char* names[kImageEntryCount] = {"cmd", "bld", "ker", "fs", "tool", "bld2", "ai"};
  for (int i = 0; i < kImageEntryCount; i++) {
    strncpy(header.entries[i].name, names[i], kImageNameSize - 1);
    header.entries[i].version = facts.fs_version;
  }
  header.entries[kEntryFs].date = facts.fs_date;
  header.entries[kEntryBld].date = facts.bld_date;
  header.ai_mask.low = static_cast<uint32_t>(facts.ai_mask);
  header.ai_mask.high = static_cast<uint32_t>(facts.ai_mask >> 32);
  std::vector<unsigned char> raw(kImageHeaderSize);
  encode_image_header(header, raw.data());
  return raw;
}

class BoardTest : public testsupport::SimBoardTest {
 protected:
  // Creates a fresh board, installs it behind the fault wrapper and loads the
  // environment. A test may open several boards one after another.
  void open_board(const sim::BoardOptions& options) {
    create_board(options);
    if (HasFatalFailure()) return;
    env_load();
  }

  // Where the board keeps a file it serves at a system path.
  std::string host_path(const std::string& system_path) { return board().host_path(system_path); }
  void put_file(const std::string& system_path, const std::string& content) {
    board().put_file(system_path, content);
  }
  void remove_file(const std::string& system_path) {
    std::filesystem::remove(host_path(system_path));
  }
  // Writes an image of just a header; returns its system path.
  std::string put_image(const ImageFacts& facts) {
    std::vector<unsigned char> raw = header_bytes(facts);
    std::string path = dir_ / "image.bin";
    put_file(path, std::string(raw.begin(), raw.end()));
    return path;
  }

  // Reads the environment back from the flash, as the next run would.
  void reload_environment() {
    env_release();
    env_load();
  }

  testsupport::FaultPlatform& fault() { return board().fault(); }

  // How the MDIO interface answers: its control register (0x100) reads
  // not ready for ever, or stops reading ready once a read was started.
  void set_mdio(Mdio mdio) {
    testsupport::FaultPlatform& f = fault();
    f.register_filter = [mdio, &f](size_t offset, uint32_t value) {
      if (offset != kMdioControl || mdio == Mdio::kNormal) return value;
      if (mdio == Mdio::kNeverFinishes && !read_started(f)) return value;
      return value & ~kMdioReady;
    };
  }

  // Writes and erases attempted on the environment devices.
  int env_writes() {
    int writes = 0;
    for (const std::string& device : testsupport::kEnvDevices) writes += fault().writes_to[device];
    return writes;
  }

 private:
  static constexpr size_t kMdioControl = 0x100;
  static constexpr uint32_t kMdioReady = 1u << 15;

  static bool read_started(const testsupport::FaultPlatform& f) {
    for (const auto& [offset, value] : f.register_writes)
      if (offset == kMdioControl && value != 0) return true;
    return false;
  }
};

}  // namespace gatetest

#endif  // GATE_GATE_TEST_BOARD_H_
