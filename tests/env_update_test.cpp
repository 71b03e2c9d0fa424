// Setting runs of the tool on one board at the same time: each waits for the
// environment devices, so every run's change survives the others.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/support.h"

namespace {

TEST(EnvUpdate, ConcurrentSettingRunsAllSurvive) {
  struct Setting {
    const char* option;
    const char* variable;
  } settings[] = {
      {"--eth0_ip", "ipaddr"},
      {"--serverip", "serverip"},
      {"--eth0_mask", "netmask"},
      {"--eth0_gw", "gateway"},
  };
  testsupport::TempDir tmp;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string board = tmp / ("board" + std::to_string(round));
    ASSERT_EQ(sim::create_board(board, sim::BoardOptions()), 0);
    std::vector<pid_t> children;
    for (const Setting& s : settings) {
      const std::string value =
          "10." + std::to_string(round) + ".0." + std::to_string(children.size() + 1);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each child is one whole run of the tool, as a second shell would start it.
        testsupport::ProcessResult r = testsupport::run(
            {testsupport::tool("update"), s.option, value}, {"UPDATE_BOARD=" + board});
        _exit(r.exited && r.status == 0 ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    sim::BootEnvironment env;
    std::string error;
    ASSERT_EQ(sim::read_boot_environment(board, &env, &error), 0) << error;
    ASSERT_GE(env.chosen, 0);
    EXPECT_TRUE(env.copies[0].crc_valid);
    EXPECT_TRUE(env.copies[1].crc_valid);
    for (size_t i = 0; i < 4; ++i) {
      const std::string expected = "10." + std::to_string(round) + ".0." + std::to_string(i + 1);
      const std::string* value = env.get(settings[i].variable);
      ASSERT_NE(value, nullptr) << settings[i].variable;
      EXPECT_EQ(*value, expected) << settings[i].variable;
    }
    std::string booted;
    EXPECT_EQ(sim::boot_board(board, &booted), 0) << booted;
  }
}

}  // namespace
