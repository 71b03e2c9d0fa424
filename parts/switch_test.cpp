// The bank switch: bootcmd and bootargs edited together, the announcement,
// the pause and the reboot.
#include <string>
#include <vector>

#include "env/env.h"
#include "parts/commands.h"
#include "parts/parts.h"
#include "parts/parts_test_board.h"

namespace {

using partstest::BoardTest;
using partstest::capture_stderr;
using partstest::capture_stdout;

const char* const kDefaultArgsBank2 =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc";

class PartsSwitch : public BoardTest {
 protected:
  void SetUp() override { open_board(); }

  void set_boot_texts(const std::string& bootargs, const std::string& bootcmd) {
    ASSERT_EQ(env_set("bootargs", bootargs.c_str()), 0);
    ASSERT_EQ(env_set("bootcmd", bootcmd.c_str()), 0);
  }

  struct Outcome {
    int result;
    std::string out;
    std::string err;
  };
  Outcome run_switch(unsigned long bank) {
    Outcome o{};
    o.err =
        capture_stderr([&] { o.out = capture_stdout([&] { o.result = switch_system(bank); }); });
    return o;
  }

  // Nothing stored, no pause, no reboot.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(boot_env(), before);
    EXPECT_EQ(reboots(), 0);
    EXPECT_EQ(recorder().slept_us, 0u);
  }
};

TEST_F(PartsSwitch, BankOutsideOneAndTwoChangesNothing) {
  const auto before = boot_env();
  std::vector<unsigned long> banks = {0ul, 3ul, ~0ul};
  // Where unsigned long is wider than 32 bits, a bank whose low half is 1.
  if (sizeof(unsigned long) > 4) banks.push_back(static_cast<unsigned long>(0x100000001ull));
  for (unsigned long bank : banks) {
    SCOPED_TRACE(bank);
    Outcome o = run_switch(bank);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "Unknown fs index, please choose 1 or 2\n");
    EXPECT_EQ(o.out, "");
    expect_untouched(before);
  }
}

TEST_F(PartsSwitch, SwitchesKernelAndRootTogetherThenReboots) {
  struct Case {
    const char* label;
    std::string bootargs;
    std::string bootcmd;
    unsigned long bank;
    std::string new_bootargs;
    std::string new_bootcmd;
  };
  const Case cases[] = {
      {"bank 2 from bank 1", "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs",
       "nand read 0x82000000 ker1 0x400000; bootm", 2,
       "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", "nand read 0x82000000 ker2 0x400000; bootm"},
      {"bank 1 when bank 1 is selected", "console=ttyAMA0 ubi.mtd=fs1", "nand read ker1", 1,
       "console=ttyAMA0 ubi.mtd=fs1", "nand read ker1"},
      {"bank 1 from bank 2", "ubi.mtd=fs2 root=ubi0:rootfs", "nand read ker2; bootm", 1,
       "ubi.mtd=fs1 root=ubi0:rootfs", "nand read ker1; bootm"},
      {"network root takes the default arguments", "root=/dev/nfs nfsroot=10.0.0.1:/srv ip=dhcp",
       "nand read ker1", 2, kDefaultArgsBank2, "nand read ker2"},
      {"only the first markers change", "a=fs1 b=fs1", "ker1 ker1", 2, "a=fs2 b=fs1", "ker2 ker1"},
      {"markers at the end get the digit", "root=fs", "nand read ker", 2, "root=fs2",
       "nand read ker2"},
      {"any character after the marker", "x=fsQ", "kerZ", 1, "x=fs1", "ker1"},
      {"the partition word and the ubi.mtd= parameter after other markers",
       "overlayroot=fs1 ubi.mtd=fs1 root=ubi0:rootfs",
       "setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker1 0x400000; bootm "
       "${kernel_addr}",
       2, "overlayroot=fs1 ubi.mtd=fs2 root=ubi0:rootfs",
       "setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker2 0x400000; bootm "
       "${kernel_addr}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set_boot_texts(c.bootargs, c.bootcmd);
    recorder().slept_us = 0;
    recorder().commands.clear();
    recorder().erases = 0;
    Outcome o = run_switch(c.bank);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "\tFilesys will switch to fs" + std::to_string(c.bank) + " after reboot!\n");
    auto env = boot_env();
    EXPECT_EQ(env["bootargs"], c.new_bootargs);
    EXPECT_EQ(env["bootcmd"], c.new_bootcmd);
    EXPECT_GT(recorder().erases, 0);  // stored again even when unchanged
    EXPECT_EQ(recorder().slept_us, 3000000u);
    EXPECT_EQ(reboots(), 1);
    ASSERT_FALSE(recorder().commands.empty());
    EXPECT_EQ(recorder().commands.back(), "reboot");
  }
}

TEST_F(PartsSwitch, ResultIsTheRebootCommandsStatus) {
  recorder().intercept["reboot"] = 127 << 8;
  EXPECT_EQ(run_switch(2).result, 127 << 8);
}

TEST_F(PartsSwitch, RefusedEditsStoreNothingAndDoNotReboot) {
  const std::string long_text(600, 'x');
  const std::string ends_in_ker = std::string(508, 'c') + "ker";  // 511 characters
  const std::string ends_in_fs = std::string(508, 'a') + "=fs";
  struct Case {
    const char* label;
    std::string bootargs;
    std::string bootcmd;
    std::string message;  // expected on standard error
  };
  const Case cases[] = {
      {"bootcmd without ker", "ubi.mtd=fs1", "bootp; bootm", "Can't find kernel partition!\n"},
      {"bootargs too long", "ubi.mtd=fs1 " + long_text, "nand read ker1", "bootargs"},
      {"bootcmd too long", "ubi.mtd=fs1", "nand read ker1 " + long_text, "bootcmd"},
      {"no room for the kernel digit", "ubi.mtd=fs1", ends_in_ker, "bootcmd"},
      {"no room for the root digit", ends_in_fs, "nand read ker1", "bootargs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set_boot_texts(c.bootargs, c.bootcmd);
    const auto before = boot_env();
    Outcome o = run_switch(2);
    EXPECT_LT(o.result, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    expect_untouched(before);
  }
}

TEST_F(PartsSwitch, FailedStoreIsReportedAndDoesNotReboot) {
  set_boot_texts("ubi.mtd=fs1", "nand read ker1");
  recorder().fail_erase = testsupport::kEnvDevices;
  Outcome o = run_switch(2);
  EXPECT_LT(o.result, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(reboots(), 0);
  recorder().fail_erase.clear();
}

TEST_F(PartsSwitch, SwitchBootBankAloneDoesNotReboot) {
  set_boot_texts("ubi.mtd=fs1", "nand read ker1");
  EXPECT_EQ(switch_boot_bank(2), 0);
  EXPECT_EQ(boot_env()["bootargs"], "ubi.mtd=fs2");
  EXPECT_EQ(boot_env()["bootcmd"], "nand read ker2");
  EXPECT_EQ(reboots(), 0);
  capture_stderr([] { EXPECT_EQ(switch_boot_bank(0), -1); });
}

}  // namespace
