// How a run ends after an option error: exit(-1) (status 255), or a
// harness's own end, which then sees -1 before any deferred action ran.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "env/env.h"
#include "platform/platform.h"
#include "report/upgrade_log.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"

namespace {

jmp_buf g_ended;
int g_end_status = 0;
int g_ends = 0;

void jump_back(int status) {
  g_end_status = status;
  ++g_ends;
  longjmp(g_ended, 1);
}

void return_at_once(int status) {
  g_end_status = status;
  ++g_ends;
}

// An argument vector: the program's name, then `args`.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> args) : args_(std::move(args)) {
    args_.insert(args_.begin(), "update");
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

int run(std::vector<std::string> args) {
  Arguments arguments(std::move(args));
  return run_command_line(arguments.argc(), arguments.argv());
}

class CommandLineEnd : public testing::Test {
 protected:
  void SetUp() override {
    g_ends = 0;
    g_end_status = 0;
    board_.add_device("/dev/mtd1", 4);
    board_.add_device("/dev/mtd2", 4);
    opt_update = 0;
  }
  void TearDown() override {
    set_option_error_end(nullptr);
    env_release();
  }

  testsupport::MemoryPlatform board_;

 private:
  testsupport::ScopedPlatform installed_{&board_};
};

TEST_F(CommandLineEnd, AHarnessEndSeesMinusOneBeforeAnyDeferredAction) {
  set_option_error_end(jump_back);
  // The jump leaves only the tool's own frames: the vector is made here.
  Arguments arguments({"-u", "--no-such-option", "/dev/shm/upfw.bin"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (setjmp(g_ended) == 0) {
    run_command_line(arguments.argc(), arguments.argv());
    ADD_FAILURE() << "the run went on after the option error";
  }
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_ends, 1);
  EXPECT_EQ(g_end_status, -1);
  EXPECT_NE(out.find("Usage:"), std::string::npos);
  EXPECT_EQ(out.find("Begin update"), std::string::npos);
  EXPECT_NE(board_.access(kUpgradeLogPath, F_OK), 0);  // no log: the gate never ran

  // A command line without an error runs to its end and never calls it.
  opt_update = 0;  // what the -u before the error set
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"--auto_boot", "0"}), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_ends, 1);
}

TEST_F(CommandLineEnd, WithoutAHarnessEndTheProcessExitsWith255) {
  // The child is forked, not started again from the program's file: under
  // the ARM emulator the file cannot be executed directly.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(run({"-?"}), testing::ExitedWithCode(255), "Unknow option");
  // An end that returns is followed by the exit.
  set_option_error_end(return_at_once);
  EXPECT_EXIT(run({"-S"}), testing::ExitedWithCode(255), "");
}

}  // namespace
