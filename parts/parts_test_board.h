// Test support for the records and commands: a simulated board installed as
// the process's platform with its environment loaded, behind a wrapper that
// records the commands run and the time slept, and keeps "reboot" from
// ending the test process.
#ifndef PARTS_PARTS_TEST_BOARD_H_
#define PARTS_PARTS_TEST_BOARD_H_

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "parts/parts.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace partstest {

class RecordingPlatform : public platform::PlatformWrapper {
 public:
  explicit RecordingPlatform(platform::Platform* target) : PlatformWrapper(target) {}

  std::vector<std::string> commands;  // every command, in order
  uint64_t slept_us = 0;
  int reboots = 0;
  int reboot_status = 0;                           // what the intercepted "reboot" returns
  int erases = 0;                                  // MTD erase requests
  std::vector<std::pair<std::string, int>> opens;  // path and flags of every open

  int open(const char* path, int flags, mode_t mode) override {
    opens.emplace_back(path, flags);
    return target()->open(path, flags, mode);
  }
  FILE* fopen(const char* path, const char* mode) override {
    opens.emplace_back(path, -1);
    return target()->fopen(path, mode);
  }

  bool erase_fails = false;  // every MTD erase fails with EIO

  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    erases++;
    if (erase_fails) {
      errno = EIO;
      return -1;
    }
    return target()->mtd_erase(fd, start, length);
  }

  int run_command(const char* command) override {
    commands.emplace_back(command);
    if (std::string(command) == "reboot") {
      reboots++;
      return reboot_status;
    }
    return target()->run_command(command);
  }
  int read_command(const char* command, char* out, size_t length) override {
    commands.emplace_back(command);
    return target()->read_command(command, out, length);
  }
  void sleep_us(uint64_t microseconds) override {
    slept_us += microseconds;
    target()->sleep_us(microseconds);
  }
};

// A board in a fresh directory; the environment is loaded in SetUp and
// released in TearDown.
class BoardTest : public ::testing::Test {
 protected:
  void TearDown() override { close_board(); }

  void open_board(const sim::BoardOptions& options = {}) {
    close_board();
    board_dir_ = dir_ / ("board" + std::to_string(++boards_));
    ASSERT_EQ(sim::create_board(board_dir_, options), 0);
    attach();
  }

  // Installs the board (again) and loads its environment; with
  // `expect_load` false the load may fail.
  void attach(bool expect_load = true) {
    board_ = sim::make_board_platform(board_dir_);
    ASSERT_NE(board_, nullptr);
    recorder_ = std::make_unique<RecordingPlatform>(board_.get());
    previous_ = platform::install(recorder_.get());
    installed_ = true;
    int loaded = env_load();
    if (expect_load) {
      ASSERT_EQ(loaded, 0);
    }
  }

  void close_board() {
    if (!installed_) return;
    env_release();
    platform::install(previous_);
    installed_ = false;
    recorder_.reset();
    board_.reset();
  }

  // Releases and loads the environment again, so that gets answer from what
  // the flash holds.
  void reload() {
    env_release();
    ASSERT_EQ(env_load(), 0);
  }

  // The variables as the boot loader would take them from the flash.
  std::map<std::string, std::string> boot_env() {
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : boot_env_list()) vars[name] = value;
    return vars;
  }

  // The same in stored order.
  std::vector<std::pair<std::string, std::string>> boot_env_list() {
    sim::BootEnvironment env;
    std::string error;
    EXPECT_EQ(sim::read_boot_environment(board_dir_, &env, &error), 0) << error;
    return env.variables;
  }

  std::string get(const char* name) {
    const char* value = env_get(name);
    return value == nullptr ? std::string("<none>") : std::string(value);
  }

  // A path inside the board directory.
  std::string path(const std::string& name) const { return board_dir_ + "/" + name; }
  const std::string& board_dir() const { return board_dir_; }
  RecordingPlatform& recorder() { return *recorder_; }

  testsupport::TempDir dir_;

 private:
  std::string board_dir_;
  int boards_ = 0;
  std::unique_ptr<platform::Platform> board_;
  std::unique_ptr<RecordingPlatform> recorder_;
  platform::Platform* previous_ = nullptr;
  bool installed_ = false;
};

// Runs `body` with standard output captured; returns what it printed.
template <typename Body>
std::string capture_stdout(Body body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

template <typename Body>
std::string capture_stderr(Body body) {
  fflush(stderr);
  testing::internal::CaptureStderr();
  body();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

}  // namespace partstest

#endif  // PARTS_PARTS_TEST_BOARD_H_
