// A bank that does not come up, rehearsed with boardsim processes: the boot
// loader counts every boot of a new bank, saving the count into the other
// environment copy, and past the board's bootlimit altbootcmd puts the
// previous bank back and boots it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/env_copies.h"
#include "tests/support/support.h"

namespace {

using testsupport::ProcessResult;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;

ProcessResult boardsim(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("boardsim")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The switch to bank 2 with a fallback to bank 1, stored in one write as
// the tool stores it.
void arm_switch_to_bank_2(const std::string& board, const std::string& altbootcmd) {
  ProcessResult r = run({tool("env_store_tool"), "set-many", "5", "bootargs",
                         sim::default_bootargs(2), "bootcmd", sim::default_bootcmd(2),
                         "upgrade_available", "1", "bootcount", "0", "altbootcmd", altbootcmd},
                        {"UPDATE_BOARD=" + board});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string fallback_to_bank_1() {
  return "setenv bootargs '" + sim::default_bootargs(1) + "'; setenv bootcmd '" +
         sim::default_bootcmd(1) +
         "'; setenv upgrade_available; setenv bootcount; saveenv; run bootcmd";
}

bool holds(const envcopies::Copy& copy, const std::string& entry) {
  return std::find(copy.entries.begin(), copy.entries.end(), entry) != copy.entries.end();
}

int taken_copy(const std::string& board) {
  sim::BootEnvironment env;
  std::string error;
  EXPECT_EQ(sim::read_boot_environment(board, &env, &error), 0) << error;
  return env.chosen;
}

TEST(BootFallback, ANewBankThatNeverComesUpFallsBackPastTheLimitAndTheBoardStaysThere) {
  for (bool nor : {false, true}) {
    SCOPED_TRACE(nor ? "NOR environment" : "NAND environment");
    TempDir dir;
    const std::string board = dir / "b";
    std::vector<std::string> create = {"create", board, "--bootlimit", "2"};
    if (nor) create.insert(create.end(), {"--env-flash", "nor"});
    ProcessResult r = boardsim(create);
    ASSERT_EQ(r.status, 0) << r.err;

    // No upgrade is tried: a boot counts nothing and writes no byte.
    const std::string fresh[2] = {envcopies::read_raw(board, 0), envcopies::read_raw(board, 1)};
    r = boardsim({"boot", board});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(envcopies::read_raw(board, 0), fresh[0]);
    EXPECT_EQ(envcopies::read_raw(board, 1), fresh[1]);

    arm_switch_to_bank_2(board, fallback_to_bank_1());
    ASSERT_EQ(boardsim({"fault", board, "boot-fails=2:3"}).status, 0);

    // Two boots of bank 2 are counted and fail; each count is saved into
    // the copy that was not taken, with the flag advanced.
    for (int count = 1; count <= 3; ++count) {
      SCOPED_TRACE("boot " + std::to_string(count));
      const int taken = taken_copy(board);
      ASSERT_GE(taken, 0);
      const int other = 1 - taken;
      const uint8_t flag = envcopies::read_copy(board, taken).flag;
      const uint8_t advanced = nor ? 1 : static_cast<uint8_t>(flag + 1);
      const std::string saved = "bootcount " + std::to_string(count) + ": saved into env" +
                                std::to_string(other + 1) + " (flag " + std::to_string(advanced) +
                                ")\n";
      r = boardsim({"boot", board});
      envcopies::Copy counted = envcopies::read_copy(board, other);
      EXPECT_TRUE(holds(counted, "bootcount=" + std::to_string(count)));
      EXPECT_TRUE(holds(counted, "upgrade_available=1"));
      const uint8_t taken_flag = envcopies::read_copy(board, taken).flag;
      if (count < 3) {
        EXPECT_EQ(counted.flag, advanced);
        if (nor) {
          EXPECT_EQ(taken_flag, 0);  // marked obsolete
        } else {
          EXPECT_EQ(taken_flag, flag);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "boot failed: kernel ker2 did not come up\n");
        EXPECT_EQ(r.err, saved);
        EXPECT_TRUE(holds(counted, "bootargs=" + sim::default_bootargs(2)));
        continue;
      }
      // The third runs altbootcmd: bank 1 back, the count gone, saved into
      // the copy after that, and bank 1 boots.
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out,
                "booted bank 1: kernel ker1 \"kernel 45.7.0.80\", rootfs fs1 \"rootfs "
                "45.7.0.80\"\n");
      // On NOR the copy holding the count is obsolete again.
      EXPECT_EQ(counted.flag, nor ? 0 : advanced);
      EXPECT_EQ(taken_flag, nor ? 1 : static_cast<uint8_t>(advanced + 1));
      const std::string restored = "saveenv: saved into env" + std::to_string(taken + 1) +
                                   " (flag " + std::to_string(taken_flag) + ")\n";
      EXPECT_EQ(r.err, saved + "bootcount 3 exceeds bootlimit 2: running altbootcmd\n" + restored);
    }
    const int taken = taken_copy(board);
    envcopies::Copy now = envcopies::read_copy(board, taken);
    EXPECT_TRUE(holds(now, "bootargs=" + sim::default_bootargs(1)));
    EXPECT_TRUE(holds(now, "bootcmd=" + sim::default_bootcmd(1)));
    EXPECT_TRUE(holds(now, "bootlimit=2"));
    EXPECT_EQ(envcopies::count_of(now, "upgrade_available"), 0);
    EXPECT_EQ(envcopies::count_of(now, "bootcount"), 0);

    // The board stays on bank 1, and its boots write nothing.
    const std::string settled[2] = {envcopies::read_raw(board, 0), envcopies::read_raw(board, 1)};
    for (int boot = 0; boot < 2; ++boot) {
      r = boardsim({"boot", board});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.rfind("booted bank 1: ", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(envcopies::read_raw(board, 0), settled[0]);
    EXPECT_EQ(envcopies::read_raw(board, 1), settled[1]);
    r = boardsim({"show", board});
    for (const char* line : {"running bank: 1\n", "bootlimit: 2\n",
                             "faults: boot-fails=2:1\n"})  // bank 2 was not booted again
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("bootcount:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("upgrade_available:"), std::string::npos) << r.out;
  }
}

TEST(BootFallback, AnAltbootcmdOfAnotherFormStopsTheBoot) {
  TempDir dir;
  const std::string board = dir / "b";
  ASSERT_EQ(boardsim({"create", board, "--bootlimit", "1"}).status, 0);
  arm_switch_to_bank_2(board, "run bootcmd1 || reset");
  ASSERT_EQ(boardsim({"fault", board, "boot-fails=2:1"}).status, 0);
  ProcessResult r = boardsim({"boot", board});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "boot failed: kernel ker2 did not come up\n");
  r = boardsim({"boot", board});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "boot failed: cannot run altbootcmd\n");
  EXPECT_NE(r.err.find("bootcount 2 exceeds bootlimit 1: running altbootcmd\n"), std::string::npos)
      << r.err;
  // Still the new bank's settings, counted.
  envcopies::Copy now = envcopies::read_copy(board, taken_copy(board));
  EXPECT_TRUE(holds(now, "bootcmd=" + sim::default_bootcmd(2)));
  EXPECT_TRUE(holds(now, "bootcount=2"));
}

}  // namespace
