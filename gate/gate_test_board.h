// Test support for the gate's tests: a simulated board installed as the
// process's platform, behind a wrapper that injects the faults the gate must
// survive (no /dev/mem, an MDIO interface that is never ready or never
// finishes, EEPROM read errors, failing environment writes) and records what
// the gate touched.
#ifndef GATE_GATE_TEST_BOARD_H_
#define GATE_GATE_TEST_BOARD_H_

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/packed.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace gatetest {

enum class Mdio { kNormal, kNeverReady, kNeverFinishes };

class FaultPlatform : public platform::PlatformWrapper {
 public:
  explicit FaultPlatform(platform::Platform* target) : PlatformWrapper(target) {}

  // Faults.
  bool no_mem = false;
  bool map_fails = false;
  Mdio mdio = Mdio::kNormal;
  bool eeprom_read_error = false;
  bool env_writes_fail = false;

  // What the code under test did.
  uint64_t slept_us = 0;
  int i2c_opens = 0;
  int open_mem = 0;                 // /dev/mem descriptors currently open
  int mapped = 0;                   // register windows currently mapped
  int env_writes = 0;               // writes and erases attempted on the environment devices
  std::vector<std::string> opened;  // every path opened, in order

  bool was_opened(const std::string& path) const {
    for (const std::string& p : opened)
      if (p == path) return true;
    return false;
  }

  int open(const char* path, int flags, mode_t mode) override {
    std::string name = path;
    opened.push_back(name);
    if (name == "/dev/mem" && no_mem) {
      errno = ENOENT;
      return -1;
    }
    int fd = target()->open(path, flags, mode);
    if (fd < 0) return fd;
    if (name == "/dev/i2c-2") {
      i2c_opens++;
      i2c_fds_.insert(fd);
    } else if (name == "/dev/mem") {
      open_mem++;
      mem_fds_.insert(fd);
    } else if (name == "/dev/mtd1" || name == "/dev/mtd2") {
      env_fds_.insert(fd);
    }
    return fd;
  }
  FILE* fopen(const char* path, const char* mode) override {
    opened.push_back(path);
    return target()->fopen(path, mode);
  }
  int close(int fd) override {
    if (mem_fds_.erase(fd) != 0) open_mem--;
    i2c_fds_.erase(fd);
    env_fds_.erase(fd);
    return target()->close(fd);
  }
  ssize_t read(int fd, void* buffer, size_t count) override {
    if (eeprom_read_error && i2c_fds_.count(fd) != 0) {
      errno = EIO;
      return -1;
    }
    return target()->read(fd, buffer, count);
  }
  ssize_t write(int fd, const void* buffer, size_t count) override {
    if (env_fds_.count(fd) != 0 && env_fault()) return -1;
    return target()->write(fd, buffer, count);
  }
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override {
    if (env_fds_.count(fd) != 0 && env_fault()) return -1;
    return target()->pwrite(fd, buffer, count, offset);
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    if (env_fds_.count(fd) != 0 && env_fault()) return -1;
    return target()->mtd_erase(fd, start, length);
  }
  int map_registers(int fd, uint64_t physical, size_t length,
                    platform::RegisterWindow* window) override {
    if (map_fails) {
      errno = EINVAL;
      return -1;
    }
    int result = target()->map_registers(fd, physical, length, window);
    if (result == 0) mapped++;
    return result;
  }
  void unmap_registers(platform::RegisterWindow* window) override {
    if (window->base != nullptr) mapped--;
    target()->unmap_registers(window);
  }
  uint32_t read_register(const platform::RegisterWindow& window, size_t offset) override {
    uint32_t value = target()->read_register(window, offset);
    bool busy = mdio == Mdio::kNeverReady || (mdio == Mdio::kNeverFinishes && read_started_);
    if (offset == 0x100 && busy) value &= ~(1u << 15);
    return value;
  }
  void write_register(const platform::RegisterWindow& window, size_t offset,
                      uint32_t value) override {
    if (offset == 0x100 && value != 0) read_started_ = true;
    target()->write_register(window, offset, value);
  }
  void sleep_us(uint64_t microseconds) override {
    slept_us += microseconds;
    target()->sleep_us(microseconds);
  }

 private:
  bool env_fault() {
    env_writes++;
    if (!env_writes_fail) return false;
    errno = EIO;
    return true;
  }

  bool read_started_ = false;
  std::set<int> i2c_fds_;
  std::set<int> mem_fds_;
  std::set<int> env_fds_;
};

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

class BoardTest : public testing::Test {
 protected:
  // Creates a fresh board, installs it behind the fault wrapper and loads the
  // environment. A test may open several boards one after another.
  void open_board(const sim::BoardOptions& options) {
    close_board();
    board_ = dir_ / ("board" + std::to_string(++boards_));
    ASSERT_EQ(sim::create_board(board_, options), 0);
    simulated_ = sim::make_board_platform(board_);
    ASSERT_NE(simulated_, nullptr);
    fault_ = std::make_unique<FaultPlatform>(simulated_.get());
    previous_ = platform::install(fault_.get());
    installed_ = true;
    env_load();
  }

  void close_board() {
    if (!installed_) return;
    env_release();
    platform::install(previous_);
    installed_ = false;
    fault_.reset();
    simulated_.reset();
  }

  void TearDown() override { close_board(); }

  // Where the board keeps a file it serves at a system path.
  std::string host_path(const std::string& system_path) {
    char out[4096];
    EXPECT_EQ(fault_->resolve(system_path.c_str(), out, sizeof(out)), 0) << system_path;
    return out;
  }
  void put_file(const std::string& system_path, const std::string& content) {
    std::filesystem::path path = host_path(system_path);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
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

  FaultPlatform& fault() { return *fault_; }

  testsupport::TempDir dir_;
  std::string board_;

 private:
  std::unique_ptr<platform::Platform> simulated_;
  std::unique_ptr<FaultPlatform> fault_;
  platform::Platform* previous_ = nullptr;
  bool installed_ = false;
  int boards_ = 0;
};

}  // namespace gatetest

#endif  // GATE_GATE_TEST_BOARD_H_
