// A power cut at every flash mutation of one set: afterwards the tool and the
// boot loader both find the whole old or the whole new environment, never
// the default environment and never a mixture.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "tests/support/support.h"

namespace {

using testsupport::run;
using testsupport::tool;

std::string board_env(const std::string& dir) { return "UPDATE_BOARD=" + dir; }

// "name=value\n" lines of the boot loader's choice.
std::string boot_loader_list(const std::string& dir) {
  sim::BootEnvironment env;
  std::string error;
  EXPECT_EQ(sim::read_boot_environment(dir, &env, &error), 0) << error;
  EXPECT_GE(env.chosen, 0) << "the boot loader took its default environment";
  std::string out;
  for (const auto& [name, value] : env.variables) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

TEST(EnvPowerCutSweep, EveryCutOfOneSetLeavesTheOldOrTheNewEnvironment) {
  const std::string kNew = "10.9.8.7";
  testsupport::TempDir tmp;

  // The environment before and after the set, and the mutations it makes.
  const std::string reference = tmp / "reference";
  ASSERT_EQ(sim::create_board(reference, sim::BoardOptions()), 0);
  testsupport::ProcessResult before =
      run({tool("env_store_tool"), "print"}, {board_env(reference)});
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_NE(before.out.find("ipaddr=192.168.1.10\n"), std::string::npos);
  testsupport::ProcessResult set =
      run({tool("env_store_tool"), "set", "ipaddr", kNew}, {board_env(reference)});
  ASSERT_EQ(set.status, 0) << set.err;
  sim::Figures figures;
  ASSERT_EQ(sim::last_run_figures(reference, &figures), 0);
  const uint64_t mutations = figures.mutations;
  ASSERT_GT(mutations, 0u);
  testsupport::ProcessResult after = run({tool("env_store_tool"), "print"}, {board_env(reference)});
  ASSERT_EQ(after.status, 0);
  const std::string old_list = before.out;
  const std::string new_list = after.out;
  ASSERT_NE(old_list, new_list);
  ASSERT_EQ(boot_loader_list(reference), new_list);

  int old_seen = 0;
  int new_seen = 0;
  for (uint64_t n = 0; n <= mutations; ++n) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " of " + std::to_string(mutations));
    const std::string dir = tmp / ("cut" + std::to_string(n));
    ASSERT_EQ(sim::create_board(dir, sim::BoardOptions()), 0);
    ASSERT_EQ(sim::arm_faults(dir, {"power-cut-after=" + std::to_string(n)}), 0);
    testsupport::ProcessResult cut =
        run({tool("env_store_tool"), "set", "ipaddr", kNew}, {board_env(dir)});
    if (n < mutations) {
      ASSERT_FALSE(cut.exited) << cut.err;
      ASSERT_EQ(cut.signal, SIGKILL);
    } else {
      ASSERT_EQ(cut.status, 0) << cut.err;
    }
    ASSERT_EQ(sim::clear_faults(dir), 0);

    testsupport::ProcessResult loaded = run({tool("env_store_tool"), "print"}, {board_env(dir)});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.err, "");  // no "Bad CRC" warning: a stored copy was taken
    ASSERT_TRUE(loaded.out == old_list || loaded.out == new_list) << loaded.out;
    (loaded.out == old_list ? old_seen : new_seen)++;
    // The boot loader takes the same environment as the tool, and boots.
    EXPECT_EQ(boot_loader_list(dir), loaded.out);
    testsupport::ProcessResult boot = run({tool("boardsim"), "boot", dir});
    EXPECT_EQ(boot.status, 0) << boot.out << boot.err;
    EXPECT_EQ(boot.out.rfind("booted bank 1:", 0), 0u) << boot.out;
    testsupport::remove_tree(dir);
  }
  // The sweep reached both sides of the switch-over.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

}  // namespace
