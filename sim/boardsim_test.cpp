// boardsim as a process: create with options, show, env, boot, payload, fault.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/config.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;

// Runs the built boardsim as a child process and judges it by exit status, output and the files it
// leaves in the board directory. Each test makes its boards in a temporary directory of its own,
// so the tests share no state. Within a test the order matters, because later commands act on the
// board that earlier ones created or changed. One test also opens a board through the simulator's
// platform, to read flash content that the command output does not show.
testsupport::ProcessResult boardsim(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("boardsim")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(Boardsim, CreateShowEnvBoot) {
  TempDir dir;
  std::string board = dir / "b";
  auto r = boardsim({"create", board});
  ASSERT_EQ(r.status, 0) << r.err;
  r = boardsim({"show", board});
  ASSERT_EQ(r.status, 0) << r.err;
  // The defaults of a board made without options. 1024 blocks of 131072 bytes make a chip of 128
  // MiB.
  for (const char* part :
       {"geometry: page 2048 bytes, OOB 64 bytes, erase block 131072 bytes, 1024 blocks",
        "mtd10 ai ", "bad blocks: none", "env1: CRC valid", "flag 2", "env2: CRC valid",
        "boot loader takes: env1 (incremental flags)",
        "bootargs: mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 ",
        "bootcmd: nand read 0x82000000 ker1 0x400000; bootm 0x82000000",
        "  fs2    version 45.7.0.78, size 393216, date 2022/8/1", "faults: none", "last run: none"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  r = boardsim({"env", board});
  // rfind with position 0 can match only at the start, so this asks for bootargs as the first
  // variable.
  EXPECT_EQ(r.out.rfind("bootargs=mem=256M", 0), 0u);
  // The version packs one part per byte: 0x2d070050 is 45.7.0.80. The date has the year in the
  // upper half, then month and day: 0x07e7050a is 2023/5/10.
  EXPECT_NE(r.out.find("\nker1=name:ker1\tver:0x2d070050\tsize:196608\tdate:0x07e7050a \n"),
            std::string::npos);
  r = boardsim({"boot", board});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "booted bank 1: kernel ker1 \"kernel 45.7.0.80\", rootfs fs1 \"rootfs 45.7.0.80\"\n");
}

TEST(Boardsim, CreateOptions) {
  TempDir dir;
  std::string board = dir / "b";
  auto r = boardsim({"create",      board,
                     "--page-size", "4096",
                     "--oob-size",  "200",
                     "--bank",      "2",
                     "--bad-block", "40",
                     "--bad-block", "700",
                     "--env-flash", "nor",
                     "--chipinfo",  "QDK47R6352TB807G0250P03311002299",
                     "--eeprom",    "EEPROMCODE",
                     "--phy-id",    "0x937C",
                     "--sensor",    "sc200ai",
                     "--ai-lib",    "libmegface.so",
                     "--record",    "fs1=45.8.0.1,1000,2024/2/29"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string conf = read_file(board + "/board.conf");
  for (const char* line : {"page_size = 4096\n", "oob_size = 200\n", "bank = 2\n",
                           "env_flash = nor\n", "eeprom = EEPROMCODE\n", "phy_id = 0x937c\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line;
  // The file has one block number per line.
  EXPECT_EQ(read_file(board + "/badblocks"), "40\n700\n");
  EXPECT_EQ(read_file(board + "/root/tmp/sensor_type"), "sc200ai\n");
  EXPECT_TRUE(testsupport::file_exists(board + "/root/opt/app/libs/libmegface.so"));
  r = boardsim({"env", board});
  EXPECT_NE(r.out.find("chipinfo=QDK47R6352TB807G0250P03311002299\n"), std::string::npos);
  EXPECT_NE(r.out.find("fs1=name:fs1\tver:0x2d080001\tsize:1000\tdate:0x07e8021d \n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("ker1="), std::string::npos);  // only the given records
  r = boardsim({"show", board});
  EXPECT_NE(r.out.find("mtd1  env1   offset 0x00100000 size 0x00080000 NOR"), std::string::npos);
  EXPECT_NE(r.out.find("boot loader takes: env1 (boolean flags)"), std::string::npos);
  // Bad blocks are shown with their offset in the partition. Block 40 lies at 40 * 0x20000 =
  // 0x500000, and ker1 starts at 0x200000, which leaves 0x300000.
  EXPECT_NE(r.out.find("bad blocks: 40 (mtd3 ker1 +0x300000) 700 (mtd6 fs2 +0x2580000)"),
            std::string::npos)
      << r.out;
  r = boardsim({"boot", board});
  EXPECT_EQ(r.status, 0) << r.out;
  // Bank 2 boots although the only record given is the one for fs1, so the boot does not depend on
  // a record for ker2.
  EXPECT_EQ(r.out.rfind("booted bank 2: kernel ker2 ", 0), 0u) << r.out;
  EXPECT_NE(read_file(board + "/root/proc/cmdline").find("ubi.mtd=fs2"), std::string::npos);

  // Each case is added after "--env-flash nor". Block 1024 is one past the last of blocks 0 to
  // 1023, and block 9 lies at 0x120000, inside env1, which runs from 0x100000 to 0x180000.
  struct Bad {
    std::vector<std::string> args;
  } bad[] = {{{"--bank", "3"}},         {{"--page-size", "1000"}}, {{"--bad-block", "1024"}},
             {{"--env-flash", "tape"}}, {{"--record", "fs1=1.2"}}, {{"--frobnicate"}},
             {{"--bad-block", "9"}}};  // env1 is NOR below: no bad blocks there
  for (const auto& b : bad) {
    // A fresh directory for each case, so that a refusal cannot come from a board that already
    // exists.
    TempDir other;
    std::vector<std::string> args = {"create", other / "b", "--env-flash", "nor"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    r = boardsim(args);
    EXPECT_NE(r.status, 0) << b.args[0];
    EXPECT_FALSE(r.err.empty());
  }
  // Creating over an existing board is refused.
  EXPECT_NE(boardsim({"create", board}).status, 0);
}

TEST(Boardsim, PartitionTableAndRecordsCanBeLeftOut) {
  TempDir dir;
  std::string board = dir / "b";
  std::vector<std::string> args = {"create", board, "--no-records"};
  for (const char* p : {"uboot=1048576", "env1=524288", "env2=524288", "ker1=4194304",
                        "ker2=4194304", "fs1=8388608", "fs2=8388608"}) {
    args.push_back("--partition");
    args.push_back(p);
  }
  auto r = boardsim(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string mtd = read_file(board + "/root/proc/mtd");
  EXPECT_NE(mtd.find("mtd6: 00800000 00020000 \"fs2\"\n"), std::string::npos) << mtd;
  EXPECT_EQ(mtd.find("mtd7"), std::string::npos);
  EXPECT_FALSE(testsupport::file_exists(board + "/root/dev/mtd7"));
  r = boardsim({"env", board});
  EXPECT_EQ(r.out.find("fs1="), std::string::npos);
  EXPECT_NE(r.out.find("bootcmd="), std::string::npos);
  EXPECT_EQ(boardsim({"boot", board}).status, 0);
  // A partition that is not whole erase blocks is refused.
  TempDir other;
  EXPECT_NE(boardsim({"create", other / "b", "--partition", "uboot=1000"}).status, 0);
  // An environment partition smaller than the range a copy must lie in is
  // refused, naming the rule.
  for (const char* env : {"env1=256K", "env2=384K"}) {
    SCOPED_TRACE(env);
    TempDir small;
    r = boardsim({"create", small / "b", "--partition", "uboot=1M", "--partition",
                  std::string(env).substr(0, 4) == "env1" ? env : "env1=512K", "--partition",
                  std::string(env).substr(0, 4) == "env2" ? env : "env2=512K"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("is smaller than the environment's range of 524288 bytes (512 KiB)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testsupport::file_exists(small / "b/board.conf"));
  }
}

TEST(Boardsim, CreateStoresTheBootLimitInBothCopiesAndShowShowsTheCount) {
  TempDir dir;
  std::string board = dir / "b";
  auto r = boardsim({"create", board, "--bootlimit", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = boardsim({"show", board});
  // Matching the three lines as one string also fixes their order, with the limit between bootcmd
  // and the records.
  EXPECT_NE(r.out.find("bootcmd: nand read 0x82000000 ker1 0x400000; bootm 0x82000000\n"
                       "bootlimit: 2\nrecords:\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(boardsim({"env", board}).out.find("\nbootlimit=2\n"), std::string::npos);
  // Both copies hold it.
  auto p = sim::make_board_platform(board);
  for (const char* device : {"/dev/mtd1", "/dev/mtd2"}) {
    // 0x40000 bytes are two erase blocks of the default 0x20000. The pread below must fill all of
    // them, since a short read would leave zeros in the buffer.
    std::string copy(0x40000, '\0');
    int fd = p->open(device, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(p->pread(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
    p->close(fd);
    // The length is given because the text starts with a NUL: built without it, the string would
    // be empty and would be found in anything. 13 is the 11 characters and the NUL on each side,
    // which make the match cover a whole variable.
    EXPECT_NE(copy.find(std::string("\0bootlimit=2\0", 13)), std::string::npos) << device;
  }
  EXPECT_NE(boardsim({"create", dir / "c", "--bootlimit", "two"}).status, 0);
  // A board made without it has none.
  ASSERT_EQ(boardsim({"create", dir / "d"}).status, 0);
  EXPECT_EQ(boardsim({"env", dir / "d"}).out.find("bootlimit"), std::string::npos);
}

TEST(Boardsim, PayloadIsABootableImageOfTheGivenSize) {
  TempDir dir;
  std::string file = dir / "k.bin";
  auto r = boardsim({"payload", "-o", file, "--name", "kernel 46.1.0.2", "--size", "5000"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string data = read_file(file);
  ASSERT_EQ(data.size(), 5000u);
  // The magic number that opens a U-Boot legacy image. The image name stands at offset 32 of its
  // 64-byte header.
  EXPECT_EQ(data.substr(0, 4), std::string("\x27\x05\x19\x56"));
  EXPECT_EQ(data.substr(32, 15), "kernel 46.1.0.2");
  // Deterministic: the same name gives the same bytes, another name others.
  std::string again = dir / "k2.bin", other = dir / "k3.bin";
  boardsim({"payload", "-o", again, "--name", "kernel 46.1.0.2", "--size", "5000"});
  boardsim({"payload", "-o", other, "--name", "kernel 46.1.0.3", "--size", "5000"});
  EXPECT_EQ(read_file(again), data);
  // Compared from byte 64 on, past the header that holds the name, so the data itself must differ
  // between the two names.
  EXPECT_NE(read_file(other).substr(64), data.substr(64));
  // 10 bytes cannot hold even the 64-byte header. The next call fails for want of --name.
  EXPECT_NE(boardsim({"payload", "-o", file, "--name", "x", "--size", "10"}).status, 0);
  EXPECT_NE(boardsim({"payload", "-o", file, "--size", "100"}).status, 0);
}

// Every kind of fault the board takes is named in the help.
TEST(Boardsim, HelpNamesEveryFaultKind) {
  auto r = boardsim({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < sim::kFaultKindCount; ++i)
    EXPECT_NE(r.out.find(std::string(" ") + sim::kFaultKinds[i] + "="), std::string::npos)
        << sim::kFaultKinds[i] << "\n"
        << r.out;
}

TEST(Boardsim, FaultArmsAndClears) {
  TempDir dir;
  std::string board = dir / "b";
  ASSERT_EQ(boardsim({"create", board}).status, 0);
  auto r = boardsim({"fault", board, "fail-erase=2", "mdio=no-finish", "stuck-mount=/mnt/nand4"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Arming the same fault again replaces its count, 2 by 5, and leaves the other two armed, as the
  // show below expects.
  ASSERT_EQ(boardsim({"fault", board, "fail-erase=5"}).status, 0);
  r = boardsim({"show", board});
  EXPECT_NE(r.out.find("faults: fail-erase=5 mdio=no-finish stuck-mount=/mnt/nand4\n"),
            std::string::npos)
      << r.out;
  // Each wrong SPEC runs on the board that already has faults armed. The later show lists none of
  // them, so a refused SPEC changes nothing.
  for (const char* wrong :
       {"fail-erase=0", "mdio=slow", "eeprom=gone", "melt=1", "fail-read", "boot-fails=3:1",
        "boot-fails=1:0", "boot-fails=2", "boot-fails=1:x", "boot-fails=12:3", "boot-fails=:4"})
    EXPECT_NE(boardsim({"fault", board, wrong}).status, 0) << wrong;
  // One boot-fails count per bank.
  ASSERT_EQ(boardsim({"fault", board, "boot-fails=2:3", "boot-fails=1:1"}).status, 0);
  // Replaces the count of bank 2 only. Its entry keeps its place ahead of bank 1, whose count
  // stays at 1.
  ASSERT_EQ(boardsim({"fault", board, "boot-fails=2:5"}).status, 0);
  r = boardsim({"show", board});
  EXPECT_NE(r.out.find("faults: fail-erase=5 mdio=no-finish stuck-mount=/mnt/nand4 boot-fails=2:5 "
                       "boot-fails=1:1\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(boardsim({"fault", board, "clear"}).status, 0);
  r = boardsim({"show", board});
  EXPECT_NE(r.out.find("faults: none\n"), std::string::npos);
}

TEST(Boardsim, EnvSetAndUnsetSaveOnceAsTheBootLoaderDoes) {
  TempDir dir;
  std::string board = dir / "b";
  ASSERT_EQ(boardsim({"create", board}).status, 0);
  auto r = boardsim({"env", "set", board, "bootlimit=2", "note=a b;c", "bootdelay=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One save: into env2, the copy not taken, with the flag advanced.
  r = boardsim({"show", board});
  EXPECT_NE(r.out.find("env1: CRC valid"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("flag 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("boot loader takes: env2"), std::string::npos) << r.out;
  r = boardsim({"env", board});
  EXPECT_NE(r.out.find("\nbootdelay=3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nbootlimit=2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nnote=a b;c\n"), std::string::npos) << r.out;

  r = boardsim({"env", "unset", board, "note", "bootlimit", "absent"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = boardsim({"env", board});
  EXPECT_EQ(r.out.find("note="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("bootlimit="), std::string::npos) << r.out;
  EXPECT_NE(boardsim({"show", board}).out.find("boot loader takes: env1"), std::string::npos);

  // A change of the wrong form writes nothing.
  const std::string before = boardsim({"env", board}).out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"env", "set", board, "ok=1", "novalue"},
        std::vector<std::string>{"env", "set", board, "=x"},
        std::vector<std::string>{"env", "unset", board, "a=1"}}) {
    r = boardsim(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_NE(r.err.find("expected NAME"), std::string::npos) << r.err;
  }
  EXPECT_EQ(boardsim({"env", board}).out, before);
  r = boardsim({"env", "set", board});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
