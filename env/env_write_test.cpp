// Writing the environment to both devices: the order of the writes, the flag
// bytes of both schemes, the bytes of the block outside the copy, bad-block
// requests, and the writes that fail.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "env/env_store.h"
#include "env/env_test_board.h"
#include "platform/platform.h"
#include "sim/board.h"

namespace {

using envtest::Board;
using envtest::make_copy;

// Loads copies with the given flags (copy 0 current when flag0 wins) and a
// known pattern in the second half of each device's first block.
void prepare(Board& board, uint8_t flag0, uint8_t flag1) {
  board.write_copy("/dev/mtd1", make_copy({"dev=1", "v=old"}, flag0), envtest::tail_pattern());
  board.write_copy("/dev/mtd2", make_copy({"dev=2", "v=old"}, flag1), envtest::tail_pattern());
  board.open();
  ASSERT_EQ(env_load(), 0);
}

void expect_both_hold(Board& board, const std::vector<std::string>& entries) {
  for (const char* device : {"/dev/mtd1", "/dev/mtd2"}) {
    SCOPED_TRACE(device);
    std::string copy = board.read_copy(device);
    EXPECT_TRUE(envtest::crc_ok(copy));
    EXPECT_EQ(envtest::entries_of(copy), entries);
    EXPECT_EQ(board.read_device(device, envtest::kBlockHalf, envtest::kBlockHalf),
              envtest::tail_pattern());
  }
}

TEST(EnvWrite, IncrementalFlagsOtherDeviceFirstAcrossTheWrap) {
  struct Case {
    uint8_t flag0, flag1;
    int current;
    uint8_t other_after, current_after;
  } cases[] = {
      {5, 4, 0, 6, 7},   {3, 9, 1, 10, 11},   {254, 1, 0, 255, 0},  // flag 254 before the set
      {255, 0, 1, 1, 2}, {1, 254, 1, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.flag0) << "," << int(c.flag1));
    Board board;
    prepare(board, c.flag0, c.flag1);
    ASSERT_EQ(env_store().current_device, c.current);
    ASSERT_EQ(env_set("v", "new"), 0);
    const char* current = c.current == 0 ? "/dev/mtd1" : "/dev/mtd2";
    const char* other = c.current == 0 ? "/dev/mtd2" : "/dev/mtd1";
    EXPECT_EQ(static_cast<uint8_t>(board.read_copy(other)[4]), c.other_after);
    EXPECT_EQ(static_cast<uint8_t>(board.read_copy(current)[4]), c.current_after);
    EXPECT_EQ(*env_store().flag, c.current_after);
    EXPECT_EQ(env_store().current_device, c.current);  // a write never changes it
    const std::string dev = c.current == 0 ? "dev=1" : "dev=2";
    expect_both_hold(board, {dev, "v=new"});
    EXPECT_FALSE(board.faults().bad_block_requests.empty());  // NAND asks

    // The next load takes the current device again: its counter is ahead.
    board.open();
    ASSERT_EQ(env_load(), 0);
    EXPECT_EQ(env_store().current_device, c.current);
    EXPECT_STREQ(env_get("v"), "new");
  }
}

TEST(EnvWrite, BooleanFlagsAndNoBadBlockRequestOnNor) {
  struct Case {
    uint8_t flag0, flag1;
    int current;
  } cases[] = {{1, 0, 0}, {0, 1, 1}, {0xFF, 0xFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.flag0) << "," << int(c.flag1));
    Board board(envtest::nor_board());
    prepare(board, c.flag0, c.flag1);
    ASSERT_EQ(env_store().current_device, c.current);
    ASSERT_EQ(env_set("v", "new"), 0);
    const char* current = c.current == 0 ? "/dev/mtd1" : "/dev/mtd2";
    const char* other = c.current == 0 ? "/dev/mtd2" : "/dev/mtd1";
    EXPECT_EQ(board.read_copy(other)[4], 1);
    EXPECT_EQ(board.read_copy(current)[4], 0);
    EXPECT_EQ(*env_store().flag, 1);
    const std::string dev = c.current == 0 ? "dev=1" : "dev=2";
    expect_both_hold(board, {dev, "v=new"});
    EXPECT_EQ(board.faults().bad_block_requests, std::vector<std::string>{});

    // The next load takes the other device, which holds the same data.
    board.open();
    ASSERT_EQ(env_load(), 0);
    EXPECT_EQ(env_store().current_device, 1 - c.current);
    EXPECT_STREQ(env_get("v"), "new");
    EXPECT_EQ(board.faults().bad_block_requests, std::vector<std::string>{});
  }
}

TEST(EnvWrite, SecondHalfOfTheBlockSurvivesRepeatedSets) {
  for (bool nor : {false, true}) {
    SCOPED_TRACE(nor ? "nor" : "nand");
    Board board(nor ? envtest::nor_board() : sim::BoardOptions());
    prepare(board, 2, 1);
    for (int i = 0; i < 3; ++i) {
      std::string value = "value" + std::to_string(i);
      ASSERT_EQ(env_set("v", value.c_str()), 0);
      expect_both_hold(board, {"dev=1", "v=" + value});
    }
  }
}

TEST(EnvWrite, OtherDeviceThatCannotBeOpenedIsNotWrittenNorTheCurrentOne) {
  Board board;
  prepare(board, 2, 1);
  std::string before1 = board.read_copy("/dev/mtd1");
  std::string before2 = board.read_copy("/dev/mtd2");
  board.faults().refuse_read_write.insert("/dev/mtd2");
  board.faults().erases = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("v", "new"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't open /dev/mtd2: Permission denied\n"
            "Error: can't write fw_env to flash\n");
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(board.read_copy("/dev/mtd1"), before1);
  EXPECT_EQ(board.read_copy("/dev/mtd2"), before2);
  // The change stays in memory, and the next successful set stores it.
  EXPECT_STREQ(env_get("v"), "new");
  board.faults().refuse_read_write.clear();
  ASSERT_EQ(env_set("w", "1"), 0);
  expect_both_hold(board, {"dev=1", "v=new", "w=1"});
}

TEST(EnvWrite, CurrentDeviceThatCannotBeOpenedFailsTheSet) {
  Board board;
  prepare(board, 2, 1);
  board.faults().refuse_read_write.insert("/dev/mtd1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("v", "new"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't open /dev/mtd1: Permission denied\n"
            "Error: can't write fw_env to flash\n");
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_STREQ(env_get("v"), "new");
}

TEST(EnvWrite, FailingEraseOfTheOtherDeviceLeavesTheCurrentOneUntouched) {
  Board board;
  prepare(board, 2, 1);
  const std::string current_before = board.read_copy("/dev/mtd1");
  board.faults().fail_erase.insert("/dev/mtd2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("v", "new"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MTD erase error on /dev/mtd2: Input/output error\n"
            "Error: can't write fw_env to flash\n");
  EXPECT_EQ(board.read_copy("/dev/mtd1"), current_before);
  EXPECT_EQ(envtest::entries_of(board.read_copy("/dev/mtd2")),
            (std::vector<std::string>{"dev=2", "v=old"}));
  // The change stays in memory for the next write; the flag is the copy's.
  EXPECT_STREQ(env_get("v"), "new");
  EXPECT_EQ(*env_store().flag, 2);

  // The next load takes the copy in use, as it was.
  board.open();
  ASSERT_EQ(env_load(), 0);
  EXPECT_EQ(env_store().current_device, 0);
  EXPECT_STREQ(env_get("v"), "old");
}

TEST(EnvWrite, BoardEraseFaultPartWayThroughTheOtherDevice) {
  // The board's own fault: the 2nd block erase of the run fails, after the
  // first 128 KiB block of the other device's copy has been erased.
  Board board;
  ASSERT_EQ(sim::arm_faults(board.dir(), {"fail-erase=2"}), 0);
  board.open();
  ASSERT_EQ(env_load(), 0);
  const int current = env_store().current_device;
  const char* other = current == 0 ? "/dev/mtd2" : "/dev/mtd1";
  const char* current_name = current == 0 ? "/dev/mtd1" : "/dev/mtd2";
  const std::string ipaddr = env_get("ipaddr") == nullptr ? "" : env_get("ipaddr");
  const std::string current_before = board.read_copy(current_name);
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("ipaddr", "10.1.2.3"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("MTD erase error on ") + other +
                ": Input/output error\nError: can't write fw_env to flash\n");
  EXPECT_FALSE(envtest::crc_ok(board.read_copy(other)));
  EXPECT_EQ(board.read_copy(current_name), current_before);

  ASSERT_EQ(sim::clear_faults(board.dir()), 0);
  board.open();
  ASSERT_EQ(env_load(), 0);
  EXPECT_EQ(env_store().current_device, current);
  EXPECT_EQ(std::string(env_get("ipaddr") == nullptr ? "" : env_get("ipaddr")), ipaddr);
  std::string booted;
  EXPECT_EQ(sim::boot_board(board.dir(), &booted), 0) << booted;
}

// What the boot loader takes from the board now (the simulator's own
// reading): the copy and the value of `name` there.
std::pair<int, std::string> loader_takes(Board& board, const char* name) {
  sim::BootEnvironment env;
  std::string error;
  EXPECT_EQ(sim::read_boot_environment(board.dir(), &env, &error), 0) << error;
  const std::string* value = env.get(name);
  return {env.chosen, value == nullptr ? "" : *value};
}

TEST(EnvWrite, BadBlocksInTheRangeMoveTheCopyAndTheOtherBlocksStayUntouched) {
  // env1 is blocks 8 to 11, env2 12 to 15; 128 KiB blocks, copies of two.
  struct Case {
    uint32_t bad;
    uint32_t unused;  // the range's good block that holds no copy
  } cases[] = {{8, 11}, {9, 11}, {10, 11}, {11, 10}, {12, 15}, {13, 15}, {14, 15}, {15, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    sim::BoardOptions options;
    options.bad_blocks = {c.bad};
    Board board(options);
    const char* device = c.unused < 12 ? "/dev/mtd1" : "/dev/mtd2";
    const uint32_t unused_at = (c.unused % 4) * 0x20000;
    // A pattern in the block that no copy takes.
    {
      platform::Platform& p = platform::current();
      int fd = p.open(device, O_RDWR, 0);
      ASSERT_GE(fd, 0);
      const std::string pattern = envtest::tail_pattern().substr(0, 0x20000);
      ASSERT_EQ(p.pwrite(fd, pattern.data(), pattern.size(), unused_at), 0x20000);
      p.close(fd);
    }
    const std::string unused_before = board.read_device(device, unused_at, 0x20000);
    ASSERT_EQ(env_load(), 0);
    ASSERT_EQ(env_set("v", "new"), 0);
    ASSERT_EQ(env_set("v", "newer"), 0);
    EXPECT_EQ(board.read_device(device, unused_at, 0x20000), unused_before);
    EXPECT_EQ(loader_takes(board, "v").second, "newer");
    // Both copies hold it: the tool reads each back as the boot loader does.
    for (int current : {0, 1}) {
      board.open();
      ASSERT_EQ(env_load(), 0);
      EnvCopyState states[2];
      env_copy_states(states);
      EXPECT_TRUE(states[current].crc_ok);
      EXPECT_STREQ(env_get("v"), "newer");
    }
  }
}

TEST(EnvWrite, ACopyWithTooFewGoodBlocksIsNotWrittenNorTheOtherOne) {
  sim::BoardOptions options;
  options.bad_blocks = {12, 13, 15};  // env2 keeps one good block
  Board board(options);
  testing::internal::CaptureStderr();
  ASSERT_EQ(env_load(), 0);
  testing::internal::GetCapturedStderr();
  const std::string before1 = board.read_copy("/dev/mtd1");
  board.faults().erases = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("v", "new"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "End of range reached, aborting\n"
            "Error: can't write fw_env to flash\n");
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(board.read_copy("/dev/mtd1"), before1);
  EXPECT_STREQ(env_get("v"), "new");  // kept in memory, as after any failed write
}

// A write that fails after the copy the boot loader takes is complete is a
// store that is done; the copy the boot loader takes becomes the current
// one, so the next write goes to the damaged copy first.
TEST(EnvWrite, AFailedWriteCountsAsDoneWhenTheCopyTheBootLoaderTakesHoldsIt) {
  struct Case {
    const char* name;
    std::function<void(testsupport::FaultPlatform&)> arm;
    int result;
    const char* err;
    int current_after;
    const char* loader_value;
  };
  const Case cases[] = {
      {"the current copy's erase fails", [](auto& f) { f.fail_erase.insert("/dev/mtd1"); }, 0,
       "MTD erase error on /dev/mtd1: Input/output error\n"
       "Warning: environment copy 1 (/dev/mtd1) holds an older environment; the boot loader "
       "takes copy 2 (/dev/mtd2), which holds the new environment\n",
       1, "new"},
      {"the current copy's program fails part-way",
       [](auto& f) { f.fail_program_at["/dev/mtd1"] = 3; }, 0,
       "Write error on /dev/mtd1: Input/output error\n"
       "Warning: environment copy 1 (/dev/mtd1) is damaged; the boot loader takes copy 2 "
       "(/dev/mtd2), which holds the new environment\n",
       1, "new"},
      {"the other copy's program fails", [](auto& f) { f.fail_program_at["/dev/mtd2"] = 3; }, -1,
       "Write error on /dev/mtd2: Input/output error\n"
       "Error: can't write fw_env to flash\n",
       0, "old"},
      {"the re-read fails",
       [](auto& f) {
         f.fail_erase.insert("/dev/mtd1");
         f.fail_read.insert("/dev/mtd2");
       },
       -1,
       "MTD erase error on /dev/mtd1: Input/output error\n"
       "Read error on /dev/mtd2: Input/output error\n"
       "Error: can't write fw_env to flash\n",
       0, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    prepare(board, 2, 1);
    c.arm(board.faults());
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_set("v", "new"), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(env_store().current_device, c.current_after);
    EXPECT_EQ(loader_takes(board, "v").second, c.loader_value);
    EXPECT_STREQ(env_get("v"), "new");
  }
}

TEST(EnvWrite, AfterADoneStoreTheNextWriteNeverErasesTheOnlyGoodCopy) {
  Board board;
  prepare(board, 2, 1);
  board.faults().fail_program_at["/dev/mtd1"] = 3;  // copy 1 left damaged
  testing::internal::CaptureStderr();
  ASSERT_EQ(env_set("v", "new"), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(env_store().current_device, 1);
  const std::string good = board.read_copy("/dev/mtd2");

  // The next store writes copy 1 first; when that fails again, copy 2 (the
  // only good one) is not touched.
  board.faults().fail_erase.insert("/dev/mtd1");
  board.faults().writes_to.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("v", "newer"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(board.faults().writes_to["/dev/mtd2"], 0);
  EXPECT_EQ(board.read_copy("/dev/mtd2"), good);
  EXPECT_EQ(loader_takes(board, "v"), std::make_pair(1, std::string("new")));

  // And without a fault both copies hold the store again, copy 2 one ahead.
  board.faults().fail_erase.clear();
  ASSERT_EQ(env_set("v", "newest"), 0);
  expect_both_hold(board, {"dev=1", "v=newest"});
  EXPECT_EQ(static_cast<uint8_t>(board.read_copy("/dev/mtd1")[4]) + 1,
            static_cast<uint8_t>(board.read_copy("/dev/mtd2")[4]));
}

// What an observer passed to the load is told: one report per write to
// flash, done or failed, with what the write found and left.
struct Told {
  std::vector<std::string> names;
  int copy_before, copy;
  int flag_before, flag_after;
  bool settled;
  int result;
};

void record(const EnvWriteReport& report, void* context) {
  Told told{{},
            report.copy_before,
            report.copy,
            report.flag_before,
            report.flag_after,
            report.settled,
            report.result};
  for (int i = 0; i < report.count; ++i) told.names.push_back(report.changes[i].name);
  static_cast<std::vector<Told>*>(context)->push_back(told);
}

void load_observed(Board& board, std::vector<Told>* told) {
  board.write_copy("/dev/mtd1", make_copy({"dev=1", "v=old"}, 2));
  board.write_copy("/dev/mtd2", make_copy({"dev=2", "v=old"}, 1));
  board.open();
  ASSERT_EQ(env_load(EnvWriteObserver{record, told}), 0);
}

TEST(EnvWrite, TheObserverIsToldOfEachWriteAndOfNothingElse) {
  struct Case {
    const char* name;
    std::function<void(testsupport::FaultPlatform&)> arm;
    int result;
    Told expected;
  };
  // Copy 1 (index 0) is in use with flag 2; a store writes copy 2 with 3,
  // then copy 1 with 4.
  const Case cases[] = {
      {"a write that is done", [](auto&) {}, 0, {{"v", "w"}, 0, 0, 2, 4, false, 0}},
      {"a write that fails",
       [](auto& f) { f.refuse_read_write.insert("/dev/mtd2"); },
       -1,
       {{"v", "w"}, 0, 0, 2, 2, false, -1}},
      {"a failed write the boot loader's copy holds",
       [](auto& f) { f.fail_erase.insert("/dev/mtd1"); },
       0,
       {{"v", "w"}, 0, 1, 2, 3, true, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    std::vector<Told> told;
    load_observed(board, &told);
    c.arm(board.faults());
    const EnvChange changes[2] = {{"v", "new"}, {"w", nullptr}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_change(changes, 2), c.result);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].names, c.expected.names);
    EXPECT_EQ(told[0].copy_before, c.expected.copy_before);
    EXPECT_EQ(told[0].copy, c.expected.copy);
    EXPECT_EQ(told[0].copy, env_store().current_device);
    EXPECT_EQ(told[0].flag_before, c.expected.flag_before);
    EXPECT_EQ(told[0].flag_after, c.expected.flag_after);
    EXPECT_EQ(told[0].flag_after, *env_store().flag);
    EXPECT_EQ(told[0].settled, c.expected.settled);
    EXPECT_EQ(told[0].result, c.expected.result);
  }
}

TEST(EnvWrite, NoReportWithoutAWriteToFlash) {
  Board board;
  std::vector<Told> told;
  load_observed(board, &told);
  board.faults().erases = 0;
  // Nothing to change, a change that overflows, a dry run's set.
  EXPECT_EQ(env_change(nullptr, 0), 0);
  const std::string huge(kEnvSize, 'h');
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("v", huge.c_str()), -1);
  testing::internal::GetCapturedStderr();
  env_set_dry_run(true);
  EXPECT_EQ(env_set("v", "dry"), 0);
  env_set_dry_run(false);
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_TRUE(told.empty());

  // The observer holds until the release: a later load without one reports
  // its writes to no one.
  ASSERT_EQ(env_set("v", "kept"), 0);
  EXPECT_EQ(told.size(), 1u);
  env_release();
  board.open();
  ASSERT_EQ(env_load(), 0);
  ASSERT_EQ(env_set("v", "unseen"), 0);
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
