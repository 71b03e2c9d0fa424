// Test support for the records and commands: a simulated board installed as
// the process's platform with its environment loaded, behind the kit's
// wrapper, which records the commands run and the time slept, and keeps
// "reboot" from ending the test process.
#ifndef PARTS_PARTS_TEST_BOARD_H_
#define PARTS_PARTS_TEST_BOARD_H_

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "parts/parts.h"
#include "sim/board.h"
#include "tests/support/fault_platform.h"
#include "tests/support/sim_board.h"

namespace partstest {

// A board in a fresh directory, with its environment loaded; the
// environment is released when the board is closed.
class BoardTest : public testsupport::SimBoardTest {
 protected:
  void open_board(const sim::BoardOptions& options = {}) {
    create_board(options);
    load(true);
  }

  // Installs the latest board again and loads its environment; with
  // `expect_load` false the load may fail.
  void attach(bool expect_load = true) {
    reopen_board();
    load(expect_load);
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
    EXPECT_EQ(sim::read_boot_environment(board_dir(), &env, &error), 0) << error;
    return env.variables;
  }

  std::string get(const char* name) {
    const char* value = env_get(name);
    return value == nullptr ? std::string("<none>") : std::string(value);
  }

  // A path inside the board directory.
  std::string path(const std::string& name) const { return board_dir() + "/" + name; }
  testsupport::FaultPlatform& recorder() { return board().fault(); }
  // The reboots asked for: intercepted, so that the test process goes on.
  int reboots() {
    return static_cast<int>(
        std::count(recorder().commands.begin(), recorder().commands.end(), "reboot"));
  }

 private:
  void load(bool expect_load) {
    if (HasFatalFailure()) return;
    recorder().intercept["reboot"] = 0;
    int loaded = env_load();
    if (expect_load) {
      ASSERT_EQ(loaded, 0);
    }
  }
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
