// Whole runs of `update` with the information, bank-switch and setting
// options on a simulated board.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/config.h"
#include "tests/support/support.h"

namespace {

using testsupport::ProcessResult;

// Drives the update tool as a child process against simulated board directories and judges each
// run by its exit status, its exact output, the stored boot environment and the board's command
// log. A test calls make_board first, because the other helpers work on the board it last created.
// Settings stay on that board between runs, so a test can store something with one run and see its
// effect in the next run or in a simulated boot.
class PartsCli : public ::testing::Test {
 protected:
  // Numbers a new directory on each call (board1, board2 and so on), so a test can call it in a
  // loop and start each case from fresh state. It returns void because ASSERT_EQ can't be used in
  // a function that returns a value.
  void make_board(const sim::BoardOptions& options = {}) {
    board_ = dir_ / ("board" + std::to_string(++boards_));
    ASSERT_EQ(sim::create_board(board_, options), 0);
  }

  // The board is chosen through UPDATE_BOARD in the child's environment, so the argument list
  // holds only the options under test.
  ProcessResult update(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::tool("update")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, {"UPDATE_BOARD=" + board_});
  }

  // A map makes comparisons independent of the stored order; if a name occurred twice, the later
  // value would win.
  std::map<std::string, std::string> env() {
    sim::BootEnvironment boot;
    std::string error;
    EXPECT_EQ(sim::read_boot_environment(board_, &boot, &error), 0) << error;
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : boot.variables) vars[name] = value;
    return vars;
  }

  // Keeps the stored order, unlike env(), because --show output is compared as one string.
  std::string printed_env() {
    sim::BootEnvironment boot;
    std::string error;
    EXPECT_EQ(sim::read_boot_environment(board_, &boot, &error), 0) << error;
    std::string text;
    for (const auto& [name, value] : boot.variables) text += name + "=" + value + "\n";
    return text;
  }

  // Drops the status of boot_board; callers judge the boot by its text.
  std::string boot() {
    std::string output;
    sim::boot_board(board_, &output);
    return output;
  }

  std::string file(const std::string& name) { return testsupport::read_file(board_ + "/" + name); }
  // Searches the whole log, so a test that wants the reboot of one particular run has to empty the
  // log before it.
  bool rebooted() { return file("commands.log").find("reboot") != std::string::npos; }

  testsupport::TempDir dir_;
  std::string board_;
  int boards_ = 0;
};

// Each record is name=version,bytes,date. The sizes show up divided by 1024: 262144 bytes print as
// 256 K, and 0 bytes as 0 K.
const std::vector<std::string> kRecords = {
    "uboot=1.0.7.2,262144,2022/3/4",      "ker1=1.2.3.4,4194304,2023/5/10",
    "ker2=0.0.0.0,2048,2021/2/3",         "fs1=0.0.0.1,0,2020/1/1",
    "fs2=2.0.255.16,41943040,2024/12/31",
};

TEST_F(PartsCli, VersionDisplay) {
  sim::BoardOptions options;
  options.records = kRecords;
  make_board(options);
  ProcessResult r = update({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Quendal update version: 0.1.0.1\n"
            "uboot:\n\tversion = 1.0.7.2\n\tsize    = 256 K\n\tdate    = 2022/3/4\n"
            "ker1:(current)\n\tversion = 1.2.3.4\n\tsize    = 4096 K\n\tdate    = 2023/5/10\n"
            "fs1:(current)\n\tversion = 0.0.0.1\n\tsize    = 0 K\n\tdate    = 2020/1/1\n"
            "fs2:\n\tversion = 2.0.255.16\n\tsize    = 40960 K\n\tdate    = 2024/12/31\n");
}

TEST_F(PartsCli, ShowDisplayAfterANetworkRootIsSet) {
  sim::BoardOptions options;
  options.records = kRecords;
  make_board(options);
  ASSERT_EQ(update({"--bootargs", "root=/dev/nfs rw nfsroot=10.0.0.1:/srv"}).status, 0);
  ProcessResult r = update({"--show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Quendal update version: 1.0.1 \n"
            "uboot:\n\tversion = 1.0.7.2\n\tsize    = 0x00040000 (256 K)\n\tdate    = 2022/3/4\n"
            "ker1:(current)\n\tversion = 1.2.3.4\n\tsize    = 0x00400000 (4096 K)\n"
            "\tdate    = 2023/5/10\n"
            "ker2:\n\tversion = 0.0.0.0\n\tsize    = 0x00000800 (2 K)\n\tdate    = 2021/2/3\n"
            "fs2:(nfs)\n\tversion = 2.0.255.16\n\tsize    = 0x02800000 (40960 K)\n"
            "\tdate    = 2024/12/31\n"
            "\nMore details:\n\nMtd information: \n" +
                file("root/proc/mtd") + printed_env());
}

TEST_F(PartsCli, DisplaysWithoutRecords) {
  sim::BoardOptions options;
  options.no_records = true;
  make_board(options);
  EXPECT_EQ(update({"-v"}).out, "Quendal update version: 0.1.0.1\n");
  EXPECT_EQ(update({"--show"}).out,
            "Quendal update version: 1.0.1 \n\nMore details:\n\n"
            "Mtd information: \n" +
                file("root/proc/mtd") + printed_env());
}

TEST_F(PartsCli, SwitchBackAndForthBootsEachBank) {
  make_board();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(boot().rfind("booted bank 1: kernel ker1 ", 0), 0u);
  struct Step {
    const char* bank;
    std::string expected_boot;
  };
  // The last step selects the bank already in use: it must still print the message, store the
  // defaults and reboot.
  const Step steps[] = {{"2", "booted bank 2: kernel ker2 "},
                        {"1", "booted bank 1: kernel ker1 "},
                        {"1", "booted bank 1: kernel ker1 "}};  // already selected
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bank);
    // Empties the log so that the reboot found below belongs to this step and not to an earlier
    // one.
    testsupport::write_file(board_ + "/commands.log", "");
    ProcessResult r = update({"-S", step.bank});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("\tFilesys will switch to fs") + step.bank + " after reboot!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file("commands.log").ends_with("reboot\n")) << file("commands.log");
    auto vars = env();
    EXPECT_EQ(vars["bootargs"], sim::default_bootargs(step.bank[0] - '0'));
    EXPECT_EQ(vars["bootcmd"], sim::default_bootcmd(step.bank[0] - '0'));
    std::string booted = boot();
    EXPECT_EQ(booted.rfind(step.expected_boot, 0), 0u) << booted;
    // Checks the command line of the booted system too, so the kernel and its root file system
    // come from the same bank.
    EXPECT_NE(file("root/proc/cmdline").find(std::string("ubi.mtd=fs") + step.bank),
              std::string::npos);
  }
}

TEST_F(PartsCli, SwitchWithANetworkRootTakesTheDefaultArguments) {
  make_board();
  ASSERT_EQ(update({"-C", "root=/dev/nfs nfsroot=10.0.0.1:/srv ip=dhcp"}).status, 0);
  ProcessResult r = update({"-S", "2"});
  EXPECT_EQ(r.status, 0);
  // The switch replaces the arguments as a whole: nothing of the network root or ip=dhcp survives.
  EXPECT_EQ(env()["bootargs"],
            "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
            "init=/linuxrc");
  EXPECT_EQ(boot().rfind("booted bank 2: kernel ker2 ", 0), 0u);
}

TEST_F(PartsCli, RefusedSwitchesChangeNothingAndDoNotReboot) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 0x102 is 258, whose low eight bits are 2; the index must be refused as a whole number and not
  // cut down to bank 2.
  const Case cases[] = {
      {{"-S", "0"}, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
      {{"-S", "3"}, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
      {{"--system", "0x102"}, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    make_board();
    auto before = env();
    ProcessResult r = update(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u);  // the help listing
    EXPECT_EQ(env(), before);
    EXPECT_FALSE(rebooted());
  }

  make_board();
  // This boot command names neither ker1 nor ker2, so the switch finds no kernel partition in it.
  // The snapshot is taken after this run, so it includes the changed command.
  ASSERT_EQ(update({"--bootcmd", "bootp; bootm"}).status, 0);
  auto before = env();
  ProcessResult r = update({"-S", "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Can't find kernel partition!\nswitch system faild.\n");
  EXPECT_EQ(env(), before);
  EXPECT_FALSE(rebooted());
}

TEST_F(PartsCli, ASwitchToABankTheKernelDoesNotListIsRefused) {
  // Either partition of the target bank is enough to refuse the switch. The last case runs from
  // bank 2, which covers the way back to bank 1.
  struct Case {
    const char* missing;
    int running;
    int bank;
  } cases[] = {{"ker2", 1, 2}, {"fs2", 1, 2}, {"fs1", 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    sim::BoardOptions options;
    options.bank = c.running;
    // Copies the default partitions except the missing one, keeping their order and sizes.
    for (const sim::Partition& p : sim::default_partitions()) {
      if (p.name != c.missing) options.partitions.emplace_back(p.name, p.size);
    }
    make_board(options);
    auto before = env();
    const std::string bank = std::to_string(c.bank);
    ProcessResult r = update({"-S", bank});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, std::string(c.missing) + " is not in /proc/mtd; bank " + bank +
                         " is not switched to\nswitch system faild.\n");
    EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u);
    EXPECT_EQ(env(), before);
    EXPECT_FALSE(rebooted());
  }
  // The bank that is listed still switches.
  sim::BoardOptions options;
  // Now fs1 is missing, which belongs to the bank being left; only the target's partitions count.
  for (const sim::Partition& p : sim::default_partitions()) {
    if (p.name != "fs1") options.partitions.emplace_back(p.name, p.size);
  }
  make_board(options);
  ProcessResult r = update({"-S", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(rebooted());
}

TEST_F(PartsCli, BootDelayKeepsTheLowEightBits) {
  make_board();
  // 300 - 256 = 44, and -1 wraps to 255. A 0x prefix is read as hexadecimal and a leading 0 as
  // octal, so 010 gives 8.
  const std::pair<const char*, const char*> cases[] = {
      {"300", "44"}, {"-1", "255"}, {"0x10", "16"}, {"010", "8"}, {"0", "0"}};
  for (const auto& [arg, stored] : cases) {
    SCOPED_TRACE(arg);
    ProcessResult r = update({"-D", arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(env()["bootdelay"], stored);
  }
}

TEST_F(PartsCli, EverySettingRowStoresItsVariable) {
  make_board();
  struct Row {
    const char* option;
    const char* variable;
    const char* value;
  };
  // Options that share a variable get different values, so each row has to write for itself and
  // can't pass on what the row before it stored. The trailing space in the bootcmd value must
  // survive as well.
  const Row rows[] = {
      {"-N", "sn", "SN-0001"},
      {"--sn", "sn", "SN-0002"},
      {"-C", "bootargs", "console=ttyAMA0 ubi.mtd=fs1 a"},
      {"--cmdline", "bootargs", "console=ttyAMA0 ubi.mtd=fs1 b"},
      {"--bootargs", "bootargs", "console=ttyAMA0 ubi.mtd=fs1 c"},
      {"--bootcmd", "bootcmd", "nand read 0x82000000 ker1 0x400000; bootm 0x82000000 "},
      {"--pri_file", "bootfile", "uImage"},
      {"--serverip", "serverip", "192.168.1.10"},
      {"-E", "ethaddr", "02:11:22:33:44:55"},
      {"--eth0_mac", "ethaddr", "02:11:22:33:44:56"},
      {"--eth0_ip", "ipaddr", "192.168.1.20"},
      {"--eth0_mask", "netmask", "255.255.255.0"},
      {"--eth0_gw", "gateway", "192.168.1.1"},
      {"-W", "wifimac", "02:aa:bb:cc:dd:ee"},
      {"--wifi0_mac", "wifimac", "02:aa:bb:cc:dd:ef"},
      {"--wifi0_ip", "wifiip", "10.0.0.2"},
      {"--wifi0_mask", "wifinm", "255.0.0.0"},
      {"--wifi0_gw", "wifigw", "10.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    // Starts from the current environment and changes one entry, adding it if absent, so the
    // comparison also catches a run that touches any other variable.
    auto expected = env();
    expected[row.variable] = row.value;
    ProcessResult r = update({row.option, row.value});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(env(), expected);
  }
}

TEST_F(PartsCli, AcceptedNumbersChangeNothing) {
  make_board();
  auto before = env();
  // All three options go into one run: they are accepted silently, and the stored environment
  // stays as it was.
  ProcessResult r = update({"--auto_boot", "0", "--auto_dl", "7", "--pri_addr", "0x100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(env(), before);
}

}  // namespace
