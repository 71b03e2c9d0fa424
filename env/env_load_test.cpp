// Loading the environment from a simulated board: the choice of copy by CRC
// and flag byte in both flag schemes, the default environment, and the loads
// that fail.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "env/env.h"
#include "env/env_store.h"
#include "env/env_test_board.h"

namespace {

using envtest::Board;
using envtest::make_copy;

// One row of a choice table. Copy 0 is written to /dev/mtd1 and copy 1 to /dev/mtd2; valid0 and
// valid1 say whether the copy's CRC is right. The flags are narrowed to a byte when the copies are
// built, so a row must keep them within 0 to 255 or the last flag comparison cannot hold. chosen
// is the expected device index and also the number expected as the value of "which".
struct ChoiceCase {
  const char* rule;
  bool valid0;
  int flag0;
  bool valid1;
  int flag1;
  int chosen;
};

// Writes copies holding "which=0" and "which=1" with the given flags and CRCs,
// loads, and checks the device and the data that were chosen.
void check_choice(Board& board, const ChoiceCase& c) {
  SCOPED_TRACE(c.rule);
  board.write_copy("/dev/mtd1", make_copy({"which=0"}, static_cast<uint8_t>(c.flag0), c.valid0));
  board.write_copy("/dev/mtd2", make_copy({"which=1"}, static_cast<uint8_t>(c.flag1), c.valid1));
  board.open();
  testing::internal::CaptureStderr();
  ASSERT_EQ(env_load(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // A bad CRC on one copy passes without a message; the warning about the default environment
  // belongs to the case where both CRCs are bad.
  EXPECT_EQ(err, "");
  EXPECT_EQ(env_store().current_device, c.chosen);
  ASSERT_NE(env_get("which"), nullptr);
  // The device index and the data are checked apart, because the image could hold one copy while
  // current_device names the other.
  EXPECT_EQ(std::string(env_get("which")), std::to_string(c.chosen));
  // The chosen copy is what the image holds, flag byte included.
  EXPECT_EQ(*env_store().flag, c.chosen == 0 ? c.flag0 : c.flag1);
  // The caller runs its whole table on one board, so the store is released before the next row
  // writes and loads its own copies.
  env_release();
}

TEST(EnvLoad, IncrementalSchemeChoosesByCrcThenCounter) {
  Board board;
  // The first two rows give the copy with the bad CRC the higher flag, 9 against 1, so a choice
  // made by the flag alone would fail them. Otherwise the larger counter wins, except for the pair
  // 255 and 0: there 0 is the newer one, a byte counter that went past 255. The exception holds
  // for that pair alone; 254 against 255 is an ordinary comparison, and equal flags fall to copy
  // 0.
  const ChoiceCase cases[] = {
      {"only copy 0 valid, whatever the flags", true, 1, false, 9, 0},
      {"only copy 1 valid, whatever the flags", false, 9, true, 1, 1},
      {"255 then 0: the counter wrapped", true, 255, true, 0, 1},
      {"0 then 255: the counter wrapped", true, 0, true, 255, 0},
      {"flag1 larger", true, 3, true, 7, 1},
      {"flag0 larger", true, 7, true, 3, 0},
      {"equal flags", true, 5, true, 5, 0},
      {"254 against 255", true, 254, true, 255, 1},
      {"1 against 0", true, 1, true, 0, 0},
  };
  for (const ChoiceCase& c : cases) check_choice(board, c);
  EXPECT_EQ(env_store().flag_scheme, kFlagSchemeNone);  // released
}

TEST(EnvLoad, BooleanSchemeChoosesByActiveAndObsoleteFlags) {
  Board board(envtest::nor_board());
  // In this scheme 1 is active, 0 obsolete and 0xFF erased, and the flags are not a counter. The
  // first two rows set the flags against the CRC: with flags 0 and 1 the active copy is copy 1,
  // yet copy 0 is taken because copy 1 is not valid. In the last row copy 1 is active but copy 0
  // still wins, since rule 2 needs an obsolete flag, 0, on copy 0 and finds 2.
  const ChoiceCase cases[] = {
      {"only copy 0 valid", true, 0, false, 1, 0},
      {"only copy 1 valid", false, 1, true, 0, 1},
      {"rule 1: active, obsolete", true, 1, true, 0, 0},
      {"rule 2: obsolete, active", true, 0, true, 1, 1},
      {"rule 3: equal, both active", true, 1, true, 1, 0},
      {"rule 3: equal, both obsolete", true, 0, true, 0, 0},
      {"rule 3: equal, both erased", true, 0xFF, true, 0xFF, 0},
      {"rule 4: 0xFF on copy 0", true, 0xFF, true, 0, 0},
      {"rule 5: 0xFF on copy 1", true, 0, true, 0xFF, 1},
      {"rule 6: any other pair", true, 2, true, 3, 0},
      {"rule 6: 2 against 1", true, 2, true, 1, 0},
  };
  for (const ChoiceCase& c : cases) check_choice(board, c);
}

TEST(EnvLoad, SchemeFollowsTheFlashType) {
  {
    // The store is shared by the whole process, so each board has a block of its own and the NAND
    // one is gone before the NOR one is set up.
    Board board;
    ASSERT_EQ(env_load(), 0);
    EXPECT_EQ(env_store().flag_scheme, kFlagSchemeIncremental);
    EXPECT_EQ(env_store().devices[0].flash_type, platform::kMtdNandFlash);
    EXPECT_EQ(env_store().devices[1].flash_type, platform::kMtdNandFlash);
  }
  {
    Board board(envtest::nor_board());
    ASSERT_EQ(env_load(), 0);
    EXPECT_EQ(env_store().flag_scheme, kFlagSchemeBoolean);
    EXPECT_EQ(env_store().devices[0].flash_type, platform::kMtdNorFlash);
  }
}

TEST(EnvLoad, DeviceTableIsBuiltIn) {
  Board board;
  ASSERT_EQ(env_configure(), 0);
  EXPECT_TRUE(board.faults().opens.empty());  // the nodes are only looked at
  ASSERT_EQ(env_load(), 0);
  const EnvStore& store = env_store();
  const char* names[2] = {"/dev/mtd1", "/dev/mtd2"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(store.devices[i].name, names[i]);
    EXPECT_EQ(store.devices[i].offset, 0u);
    EXPECT_EQ(store.devices[i].env_size, 0x40000u);
    EXPECT_EQ(store.devices[i].erase_size, 0x80000u);
    // One 512 KiB erase unit is enough for the 256 KiB copy.
    EXPECT_EQ(store.devices[i].sector_count, 1u);
  }
  // 262144 bytes of copy less 4 for the CRC and 1 for the flag byte.
  EXPECT_EQ(env_data_size(), 262139u);
}

TEST(EnvLoad, DefaultEnvironmentAfterTwoBadCrcsUntilTheFirstSet) {
  Board board;
  // Leftovers after the 180 bytes stay as read from flash.
  std::vector<std::string> long_list(40, "leftover_variable_with_a_long_name=some value");
  std::string bad0 = make_copy(long_list, 7, false);
  std::string bad1 = make_copy({"x=1"}, 9, false);
  board.write_copy("/dev/mtd1", bad0);
  board.write_copy("/dev/mtd2", bad1);
  board.open();

  testing::internal::CaptureStderr();
  ASSERT_EQ(env_load(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Bad CRC, using default environment\n");
  // With neither copy valid the image stays the one read from copy 0, and the default is laid over
  // the start of its data. That is why the flag checked below is copy 0's 7 and not copy 1's 9.
  EXPECT_EQ(env_store().current_device, 0);
  EXPECT_EQ(memcmp(env_store().data, default_environment, kDefaultEnvironmentSize), 0);
  // The data area starts 5 bytes into a copy, so offset 180 in the image is offset 185 in bad0.
  // Forty entries of 45 characters take at least 1800 bytes, so the 1000 bytes compared lie wholly
  // within the leftovers and not in empty space behind them.
  EXPECT_EQ(memcmp(env_store().data + kDefaultEnvironmentSize,
                   bad0.data() + 5 + kDefaultEnvironmentSize, 1000),
            0);
  EXPECT_EQ(*env_store().flag, 7);

  // The three default entries take 178 bytes with their terminators, so the list ends within the
  // 180 bytes and the leftovers behind it are not printed.
  EXPECT_EQ(envtest::printed(),
            "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
            "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\n"
            "bootdelay=5\n"
            "baudrate=115200\n");
  // A name must match in full: "boot" begins both bootcmd and bootdelay but finds neither.
  EXPECT_EQ(env_get("boot"), nullptr);
  ASSERT_NE(env_get("bootdelay"), nullptr);
  EXPECT_STREQ(env_get("bootdelay"), "5");
  // A lookup name ends at its equals sign, so the 7 plays no part and the stored 5 comes back.
  EXPECT_STREQ(env_get("bootdelay=7"), "5");
  // x stands only in copy 1, whose CRC is bad, so nothing of it may show.
  EXPECT_EQ(env_get("x"), nullptr);
  // Nothing was written by the load.
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(board.read_copy("/dev/mtd1"), bad0);
  EXPECT_EQ(board.read_copy("/dev/mtd2"), bad1);

  ASSERT_EQ(env_set("ipaddr", "10.0.0.2"), 0);
  const std::vector<std::string> expected = {
      "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
      "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm",
      "bootdelay=5", "baudrate=115200", "ipaddr=10.0.0.2"};
  // The set has to replace the bad copy on both devices, not just on the current one, and store
  // the three default entries along with the new one.
  for (const char* device : {"/dev/mtd1", "/dev/mtd2"}) {
    std::string copy = board.read_copy(device);
    EXPECT_TRUE(envtest::crc_ok(copy)) << device;
    EXPECT_EQ(envtest::entries_of(copy), expected) << device;
  }
  // The boot loader now takes the stored copy, not its default environment.
  sim::BootEnvironment boot;
  std::string error;
  ASSERT_EQ(sim::read_boot_environment(board.dir(), &boot, &error), 0) << error;
  EXPECT_GE(boot.chosen, 0);
  ASSERT_NE(boot.get("ipaddr"), nullptr);
  EXPECT_EQ(*boot.get("ipaddr"), "10.0.0.2");
}

// Failed loads: the message, and afterwards no variable, no print and no
// write to either device.
void expect_unloaded(Board& board, const std::string& before1, const std::string& before2) {
  EXPECT_FALSE(env_store().loaded);
  EXPECT_EQ(env_store().image, nullptr);
  EXPECT_EQ(env_get("bootcmd"), nullptr);
  EXPECT_EQ(env_get("which"), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hs_printenv(), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStderr();
  // A set that went ahead without a loaded image could overwrite good copies. Both forms must
  // fail, and the erase count and the byte comparison below show that the flash was not touched.
  EXPECT_EQ(env_set("which", "overwritten"), -1);
  const char* names[2] = {"a", "b"};
  const char* values[2] = {"1", "2"};
  EXPECT_EQ(env_set_many(names, values, 2), -1);
  // Ends the capture and drops the text: the callers check the load's own message, and what a
  // refused set prints is not part of this check.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(board.read_copy("/dev/mtd1"), before1);
  EXPECT_EQ(board.read_copy("/dev/mtd2"), before2);
}

// The boot loader reads a NAND copy block by block inside its 512 KiB range,
// skipping bad blocks: one bad block anywhere in the range moves the copy
// to the next good block, and three leave too few good blocks for it (that
// device then holds no copy, as for the boot loader, and the other copy is
// the one in use). The board writes its copies the same way.
TEST(EnvLoad, BadBlocksInTheRangeAreSkippedAndTooFewLeaveNoCopy) {
  const uint32_t e1 = envtest::kEnv1FirstNandBlock, e2 = envtest::kEnv2FirstNandBlock;
  // A 256 KiB copy needs two of the range's four 128 KiB blocks. Bad blocks e2 and e2 + 2 leave
  // the second and fourth, just enough; e2 + 1 to e2 + 3 leave the first alone, which is one too
  // few.
  struct Case {
    std::vector<uint32_t> bad;
    bool valid[2];
    const char* err;
  } cases[] = {
      {{e1}, {true, true}, ""},
      {{e1 + 1}, {true, true}, ""},
      {{e1 + 3}, {true, true}, ""},  // the part of the range no copy takes
      {{e2, e2 + 2}, {true, true}, ""},
      {{e1, e1 + 1, e1 + 2}, {false, true}, "Too few good blocks within range\n"},
      {{e2 + 1, e2 + 2, e2 + 3}, {true, false}, "Too few good blocks within range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bad));
    sim::BoardOptions options;
    options.bad_blocks = c.bad;
    Board board(options);
    testing::internal::CaptureStderr();
    // A device without room for a copy does not fail the load. The message is printed, and the
    // other copy, being valid, keeps the default environment and its warning out of it.
    ASSERT_EQ(env_load(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EnvCopyState states[2];
    const int current = env_copy_states(states);
    EXPECT_EQ(states[0].crc_ok, c.valid[0]);
    EXPECT_EQ(states[1].crc_ok, c.valid[1]);
    EXPECT_EQ(current, c.valid[0] ? 0 : 1);
    EXPECT_NE(env_get("bootcmd"), nullptr);
    for (int copy = 0; copy < 2; ++copy) {
      EnvCopyBlocks blocks;
      // The return value says that the question could be answered; whether a copy fits is in
      // blocks.writable, so 0 is expected for the unusable ranges too.
      ASSERT_EQ(env_copy_writable(copy, &blocks), 0);
      EXPECT_EQ(blocks.writable, c.valid[copy]);
      EXPECT_EQ(blocks.range_start, 0u);
      EXPECT_EQ(blocks.range_size, envtest::kFirstBlock);
      // This is the device's own erase size, not the 512 KiB erase unit of the device table, and
      // bad blocks are skipped in steps of it.
      EXPECT_EQ(blocks.block_size, 128u * 1024u);
      std::vector<uint32_t> expected;
      for (uint32_t b : c.bad) {
        const uint32_t first = copy == 0 ? e1 : e2;
        // Turns block numbers of the whole board into byte offsets within this copy's range and
        // drops those of the other copy. For copy 1, e2 + 2 becomes 2 * 128 KiB = 262144. The
        // lower bound is tested first because the subtraction is unsigned and would wrap for a
        // smaller block number.
        if (b >= first && b < first + 4) expected.push_back((b - first) * 128 * 1024);
      }
      // Only the first bad_count entries of the array count, and they are expected in rising
      // order, as the table lists them.
      EXPECT_EQ(std::vector<uint32_t>(blocks.bad, blocks.bad + blocks.bad_count), expected);
    }
  }
}

TEST(EnvLoad, TheRangeNotThePartitionBoundsTheCopy) {
  // On a 1 MiB device good blocks follow the range, but the copy must lie
  // within its first 512 KiB: three bad blocks there leave no copy.
  sim::BoardOptions options;
  const uint32_t mi = 1u << 20;
  options.partitions = {{"uboot", mi},    {"env1", mi},     {"env2", mi},     {"ker1", 4 * mi},
                        {"ker2", 4 * mi}, {"fs1", 40 * mi}, {"fs2", 40 * mi}, {"cfg", 4 * mi},
                        {"oem", 2 * mi},  {"rsd", 2 * mi},  {"ai", 29 * mi}};
  // env1 follows the 1 MiB uboot partition, so its first block is 1 MiB divided by the block size:
  // 8 for blocks of 128 KiB.
  const uint32_t first = mi / options.block_size;  // env1's first block
  // With 128 KiB blocks the range is blocks 8 to 11, and 8, 9 and 11 are bad. Block 10 alone
  // cannot hold the copy. Blocks 12 to 15 are good and on the same device, so a search that ran on
  // to the end of the partition would wrongly find room.
  options.bad_blocks = {first, first + 1, first + 3};
  Board board(options);
  testing::internal::CaptureStderr();
  ASSERT_EQ(env_load(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too few good blocks within range\n");
  EXPECT_EQ(env_store().current_device, 1);
  EnvCopyBlocks blocks;
  ASSERT_EQ(env_copy_writable(0, &blocks), 0);
  EXPECT_FALSE(blocks.writable);
  EXPECT_EQ(blocks.bad_count, 3);
}

TEST(EnvLoad, MissingDeviceNodeIsNamedAndTheSecondIsNotLookedAt) {
  struct Case {
    const char* remove;
    const char* message;
  } cases[] = {
      {"mtd1", "Cannot access MTD device /dev/mtd1: No such file or directory\n"},
      {"mtd2", "Cannot access MTD device /dev/mtd2: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    Board board;
    if (std::string(c.remove) == "mtd1") {
      // Both missing: only the first is named.
      ASSERT_EQ(::unlink((board.dir() + "/root/dev/mtd2").c_str()), 0);
    }
    ASSERT_EQ(::unlink((board.dir() + "/root/dev/" + c.remove).c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_load(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(env_get("bootcmd"), nullptr);
    testing::internal::CaptureStderr();
    // After the failed load a set must fail as well and erase nothing, even in the second case,
    // where /dev/mtd1 is still there.
    EXPECT_EQ(env_set("x", "1"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(board.faults().erases, 0);
  }
}

TEST(EnvLoad, UnsupportedAndMixedFlashTypesFailTheLoad) {
  // Two rows make first one device and then the other the odd one out, so the mismatch must be
  // noticed from either side. In the last two rows the types differ as well, but the unsupported
  // type is what gets reported, with its number.
  struct Case {
    const char* device;
    uint8_t type;
    const char* message;
  } cases[] = {
      {"/dev/mtd2", platform::kMtdNorFlash, "Incompatible flash types!\n"},
      {"/dev/mtd1", platform::kMtdNorFlash, "Incompatible flash types!\n"},
      {"/dev/mtd1", platform::kMtdDataFlash, "Unsupported flash type 6\n"},
      {"/dev/mtd2", platform::kMtdUbiVolume, "Unsupported flash type 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Board board;
    std::string before1 = board.read_copy("/dev/mtd1");
    std::string before2 = board.read_copy("/dev/mtd2");
    // Only the reported type changes; the copies stay as the board made them, so the type alone
    // makes the load fail.
    board.faults().report_type[c.device] = c.type;
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_load(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    expect_unloaded(board, before1, before2);
  }
}

TEST(EnvLoad, UnreadableCopyFailsTheLoad) {
  Board board;
  std::string before1 = board.read_copy("/dev/mtd1");
  std::string before2 = board.read_copy("/dev/mtd2");
  // The copy on /dev/mtd1 can still be read, yet the load fails instead of going on with it. A
  // read error is thus treated more strictly than a range with too few good blocks, which merely
  // counts as holding no copy.
  board.faults().fail_lseek.insert("/dev/mtd2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_load(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Read error on /dev/mtd2: Input/output error\n");
  expect_unloaded(board, before1, before2);
}

TEST(EnvLoad, CopiesMadeByAnIndependentImageToolLoad) {
  testsupport::TempDir tmp;
  const std::string text = tmp / "env.txt";
  const std::string bin = tmp / "env.bin";
  testsupport::write_file(text,
                          "bootargs=console=ttyAMA0,115200 ubi.mtd=fs1\n"
                          "bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000\n"
                          "sn=CAM0001\n"
                          "empty=\n");
  testsupport::ProcessResult made =
      testsupport::run({"/usr/bin/mkenvimage", "-r", "-s", "0x40000", "-o", bin, text});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string copy = testsupport::read_file(bin);
  ASSERT_EQ(copy.size(), kEnvSize);
  ASSERT_TRUE(envtest::crc_ok(copy));

  Board board;
  // Only the copy on mtd2 is valid, so it must be the one taken.
  board.write_copy("/dev/mtd1", make_copy({"sn=OTHER"}, 1, false));
  board.write_copy("/dev/mtd2", copy);
  board.open();
  ASSERT_EQ(env_load(), 0);
  EXPECT_EQ(env_store().current_device, 1);
  EXPECT_STREQ(env_get("sn"), "CAM0001");
  // A variable stored with no value is found and gives an empty string, unlike a missing one,
  // which gives null.
  EXPECT_STREQ(env_get("empty"), "");
  EXPECT_STREQ(env_get("bootcmd"), "nand read 0x82000000 ker1 0x400000; bootm 0x82000000");
  EXPECT_EQ(envtest::printed(),
            "bootargs=console=ttyAMA0,115200 ubi.mtd=fs1\n"
            "bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000\n"
            "sn=CAM0001\n"
            "empty=\n");
}

}  // namespace
