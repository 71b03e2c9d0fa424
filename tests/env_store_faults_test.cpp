// Whole runs of update on boards whose environment holds what a careless
// writer or a failing flash leaves: a variable stored twice, the other copy
// refusing its erase or a page program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/env_copies.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

// Both copies get a second "bootcmd" entry, equal to the first, at the end.
void store_bootcmd_twice(const Board& board) {
  for (int device = 0; device < 2; ++device) {
    envcopies::Copy copy = envcopies::read_copy(board.dir(), device);
    ASSERT_EQ(envcopies::count_of(copy, "bootcmd"), 1);
    for (const std::string& e : copy.entries) {
      if (e.rfind("bootcmd=", 0) == 0) {
        copy.entries.push_back(e);
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(envcopies::write_copy(board.dir(), device, copy));
  }
}

TEST(EnvStoreFaults, VariableStoredTwiceIsReplacedWhole) {
  struct Case {
    const char* name;
    bool install;  // -u of a release; otherwise -S 2
  } cases[] = {{"bank switch", false}, {"install", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    ASSERT_TRUE(board.boot().ok);
    ASSERT_NO_FATAL_FAILURE(store_bootcmd_twice(board));
    std::vector<std::string> args = {"-S", "2"};
    if (c.install) {
      ImageSpec spec;
      spec.version = version_text(board.family(), 9, 1, 3);
      args = {"-u", pack(board, spec).image};
    }
    ProcessResult r = board.update(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (int device = 0; device < 2; ++device) {
      envcopies::Copy copy = envcopies::read_copy(board.dir(), device);
      EXPECT_EQ(envcopies::count_of(copy, "bootcmd"), 1) << "copy " << device + 1;
      EXPECT_EQ(envcopies::count_of(copy, "bootargs"), 1) << "copy " << device + 1;
    }
    Boot b = board.boot();
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_EQ(b.kernel_bank, 2) << b.text;
    EXPECT_EQ(b.root_bank, 2) << b.text;
  }
}

// The other copy refuses its erase or a page program: the copy in use is
// left as it was and the run fails, on both flash types, also when the
// NAND copy's flag is about to wrap.
TEST(EnvStoreFaults, OtherCopyFailingLeavesTheCopyInUseUntouched) {
  struct Case {
    const char* name;
    bool nor;
    const char* fault;
    int flags[2];  // the flag of env1 and env2 to start from; -1: as created
  } cases[] = {
      {"nand erase", false, "fail-erase=1", {-1, -1}},
      {"nand program", false, "fail-program=1", {-1, -1}},
      {"nor erase", true, "fail-erase=1", {-1, -1}},
      {"nor program", true, "fail-program=1", {-1, -1}},
      {"nand flag wrapping", false, "fail-program=1", {255, 254}},
      {"nand flag wrapped", false, "fail-erase=1", {254, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.nor ? std::vector<std::string>{"--env-flash", "nor"}
                      : std::vector<std::string>{});
    for (int device = 0; device < 2; ++device) {
      if (c.flags[device] < 0) continue;
      envcopies::Copy copy = envcopies::read_copy(board.dir(), device);
      copy.flag = static_cast<uint8_t>(c.flags[device]);
      ASSERT_NO_FATAL_FAILURE(envcopies::write_copy(board.dir(), device, copy));
    }
    sim::BootEnvironment before;
    std::string error;
    ASSERT_EQ(sim::read_boot_environment(board.dir(), &before, &error), 0) << error;
    ASSERT_GE(before.chosen, 0);
    const std::string in_use = envcopies::read_raw(board.dir(), before.chosen);
    const std::string serverip = board.env()["serverip"];

    board.fault({c.fault});
    ProcessResult r = board.update({"--serverip", "10.9.9.9"});
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: can't write fw_env to flash\n"), std::string::npos) << r.err;
    board.fault({"clear"});

    EXPECT_EQ(envcopies::read_raw(board.dir(), before.chosen), in_use);
    sim::BootEnvironment after;
    ASSERT_EQ(sim::read_boot_environment(board.dir(), &after, &error), 0) << error;
    EXPECT_EQ(after.chosen, before.chosen);
    EXPECT_EQ(board.env()["serverip"], serverip);
    EXPECT_TRUE(board.boot().ok);
  }
}

}  // namespace
}  // namespace upgrade_test
