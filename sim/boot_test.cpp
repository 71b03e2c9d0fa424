// The boot loader's oracle: which environment copy it takes and what it boots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "common/crc32.h"
#include "common/le.h"
#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

// The size of a whole copy, including its four CRC bytes and flag. It fills two erase blocks of
// 0x20000.
constexpr uint32_t kEnvSize = 0x40000;

// A failure is recorded with EXPECT, as the function has to return a value; the tests then go on
// with the path.
std::string create(const TempDir& dir, const sim::BoardOptions& o = {}) {
  std::string board = dir / "board";
  EXPECT_EQ(sim::create_board(board, o), 0);
  return board;
}

// Writes a copy holding `entries` with `flag` to env device `index` (0, 1);
// `crc_ok` false stores a wrong CRC.
void write_copy(platform::Platform& p, int index, const std::vector<std::string>& entries,
                uint8_t flag, bool crc_ok = true) {
  // The zero fill does the terminating: it leaves a NUL behind each entry and an empty entry after
  // the last one, which ends the list.
  std::vector<unsigned char> copy(kEnvSize, 0);
  size_t pos = 5;
  for (const auto& e : entries) {
    memcpy(copy.data() + pos, e.data(), e.size());
    // The extra byte is the entry's NUL. A 10-character entry at 5 puts the next one at 16.
    pos += e.size() + 1;
  }
  // The checksum covers the bytes from 5 on and leaves out the flag, so a flag can change without
  // making the copy invalid. The XOR with 1 makes the stored value differ by one bit.
  store_le32(copy.data(), crc32(0, copy.data() + 5, kEnvSize - 5) ^ (crc_ok ? 0 : 1));
  copy[4] = flag;
  int fd = p.open(index == 0 ? "/dev/mtd1" : "/dev/mtd2", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Erases first because programming can't turn cleared bits back to ones.
  ASSERT_EQ(p.mtd_erase(fd, 0, 0x80000), 0);
  ASSERT_EQ(p.pwrite(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(kEnvSize));
  p.close(fd);
}

// The smallest environment that boots: bootcmd loads the kernel and bootargs names the root file
// system.
std::vector<std::string> bank_entries(int bank) {
  return {"bootargs=" + sim::default_bootargs(bank), "bootcmd=" + sim::default_bootcmd(bank)};
}

TEST(Boot, NewBoardsBootTheirRunningBank) {
  // The two banks carry different releases, so a loader that ignored the bank option would be
  // caught by the version text as well as by the bank number.
  for (int bank : {1, 2}) {
    TempDir dir;
    sim::BoardOptions o;
    o.bank = bank;
    std::string board = create(dir, o);
    std::string out;
    ASSERT_EQ(sim::boot_board(board, &out), 0) << out;
    const char* release = bank == 1 ? "45.7.0.80" : "45.7.0.78";
    std::string b = std::to_string(bank);
    EXPECT_EQ(out, "booted bank " + b + ": kernel ker" + b + " \"kernel " + release +
                       "\", rootfs fs" + b + " \"rootfs " + release + "\"");
    EXPECT_EQ(read_file(board + "/root/proc/cmdline"), sim::default_bootargs(bank) + "\n");
  }
}

TEST(Boot, CorruptedCopiesFallBackToTheOtherThenToTheNetworkBoot) {
  TempDir dir;
  std::string board = create(dir);
  auto p = sim::make_board_platform(board);
  int fd = p->open("/dev/mtd1", O_RDWR, 0);
  std::vector<unsigned char> zeros(2048, 0);
  // Zeros can be programmed over existing data without an erase. The page holds the stored CRC,
  // the flag and the first entries, so the checksum no longer matches.
  ASSERT_EQ(p->pwrite(fd, zeros.data(), zeros.size(), 0), 2048);  // env1: CRC and first entries
  p->close(fd);
  sim::BootEnvironment env;
  std::string error, out;
  ASSERT_EQ(sim::read_boot_environment(board, &env, &error), 0);
  EXPECT_FALSE(env.copies[0].crc_valid);
  // env2 is still as create_board wrote it and names bank 1 too, so the loss of one copy does not
  // change what boots.
  EXPECT_EQ(env.chosen, 1);
  ASSERT_EQ(sim::boot_board(board, &out), 0) << out;
  EXPECT_EQ(out.rfind("booted bank 1: ", 0), 0u);

  fd = p->open("/dev/mtd2", O_RDWR, 0);
  ASSERT_EQ(p->pwrite(fd, zeros.data(), zeros.size(), 0), 2048);
  p->close(fd);
  // With both copies invalid the loader falls back to its built-in environment, whose bootcmd is a
  // network boot, and that does not boot this board.
  EXPECT_EQ(sim::boot_board(board, &out), 1);
  EXPECT_EQ(out.rfind("boot failed: ", 0), 0u);
  EXPECT_NE(out.find("network boot"), std::string::npos) << out;
  EXPECT_NE(out.find("bootp; setenv bootargs root=/dev/nfs"), std::string::npos) << out;
  std::string listing;
  ASSERT_EQ(sim::list_environment(board, &listing), 0);
  // The listing shows the built-in defaults too, so it agrees with what the loader acts on and not
  // with the damaged copies.
  EXPECT_EQ(listing,
            std::string("bootcmd=") + sim::kDefaultEnvBootcmd + "\nbootdelay=5\nbaudrate=115200\n");
}

TEST(Boot, CopyChoiceFollowsTheFlagRules) {
  // On NAND the higher counter wins, except that 0 beats 255 because the counter has wrapped. On
  // NOR 1 marks the active copy, and 0xFF beats 0. NOR flags 2 and 3 give env1, where a counter
  // would give env2. Equal flags give env1, and an invalid copy loses whatever its flag.
  struct Case {
    bool nor;
    int flag0, flag1;
    bool valid0, valid1;
    // The index of the copy expected, or -1 when neither has a valid checksum.
    int chosen;
  } cases[] = {
      // NAND, incremental counters.
      {false, 255, 0, true, true, 1},
      {false, 0, 255, true, true, 0},
      {false, 3, 7, true, true, 1},
      {false, 7, 3, true, true, 0},
      {false, 5, 5, true, true, 0},
      {false, 9, 1, false, true, 1},
      {false, 1, 9, true, false, 0},
      {false, 1, 2, false, false, -1},
      // NOR, active/obsolete flags.
      {true, 1, 0, true, true, 0},
      {true, 0, 1, true, true, 1},
      {true, 0xFF, 0, true, true, 0},
      {true, 0, 0xFF, true, true, 1},
      {true, 2, 3, true, true, 0},
      {true, 4, 4, true, true, 0},
      {true, 1, 0, false, true, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    sim::BoardOptions o;
    o.env_nor = c.nor;
    std::string board = create(dir, o);
    {
      auto p = sim::make_board_platform(board);
      // env1 names bank 1 and env2 names bank 2, so the bank that boots reveals which copy the
      // loader really used.
      write_copy(*p, 0, bank_entries(1), static_cast<uint8_t>(c.flag0), c.valid0);
      write_copy(*p, 1, bank_entries(2), static_cast<uint8_t>(c.flag1), c.valid1);
    }
    std::string what = std::string(c.nor ? "NOR" : "NAND") + " flags " + std::to_string(c.flag0) +
                       "," + std::to_string(c.flag1);
    sim::BootEnvironment env;
    std::string error, out;
    // Succeeds even when neither copy is valid; that outcome is told by chosen being -1.
    ASSERT_EQ(sim::read_boot_environment(board, &env, &error), 0);
    EXPECT_EQ(env.chosen, c.chosen) << what;
    int result = sim::boot_board(board, &out);
    if (c.chosen < 0) {
      EXPECT_EQ(result, 1) << what;
    } else {
      // Checks the loader's own choice against the one reported by read_boot_environment: index 1
      // must boot bank 2. Only the start of the text matters here.
      EXPECT_EQ(out.rfind("booted bank " + std::to_string(c.chosen + 1), 0), 0u) << what << out;
    }
  }
}

TEST(Boot, FailsOnBrokenImagesAndMissingBankNames) {
  // A damaged header and an erased one both end as a bad magic, while damage further in passes the
  // header and is caught by the data checksum.
  struct Case {
    const char* name;
    const char* device;
    uint32_t offset;  // where a page of zeros is programmed, or erase when ~0
    const char* reason;
  } cases[] = {
      {"kernel erased", "/dev/mtd3", ~0u, "boot failed: kernel ker1: no boot image (bad magic)"},
      {"root data", "/dev/mtd5", 0x10000, "boot failed: rootfs fs1: bad image data CRC"},
      {"kernel header", "/dev/mtd3", 0, "boot failed: kernel ker1: no boot image (bad magic)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string board = create(dir);
    {
      auto p = sim::make_board_platform(board);
      int fd = p->open(c.device, O_RDWR, 0);
      if (c.offset == ~0u) {
        // Erased flash reads as 0xFF bytes, so there is no header left to recognise in the first
        // block.
        ASSERT_EQ(p->mtd_erase(fd, 0, 0x20000), 0);
      } else {
        std::vector<unsigned char> zeros(2048, 0);
        // At 0x10000 the zeros fall in the image data and leave the header intact; at 0 they wipe
        // out the header itself.
        ASSERT_EQ(p->pwrite(fd, zeros.data(), zeros.size(), c.offset), 2048);
      }
      p->close(fd);
    }
    std::string out;
    EXPECT_EQ(sim::boot_board(board, &out), 1) << c.name;
    EXPECT_EQ(out, c.reason) << c.name;
  }
  TempDir dir;
  std::string board = create(dir);
  {
    auto p = sim::make_board_platform(board);
    // Neither entry names a bank. The bootm without an address stops bootcmd first, so the error
    // is about that and not about the missing root partition.
    write_copy(*p, 0, {"bootargs=root=/dev/nfs", "bootcmd=bootm"}, 9);
  }
  std::string out;
  EXPECT_EQ(sim::boot_board(board, &out), 1);
  EXPECT_EQ(out, "boot failed: bootcmd: bootm takes one address");
}

TEST(Boot, ReadsImagesAcrossBadBlocksAndBootsAPayloadWrittenByTheTool) {
  TempDir dir;
  sim::BoardOptions o;
  o.bad_blocks = {16 + 1, 32 + 2};  // inside ker1's image and at the start of ker2's
  std::string board = create(dir, o);
  std::string out;
  // Boots once before anything is rewritten, to show that the bad blocks alone don't stop the
  // image from being read.
  ASSERT_EQ(sim::boot_board(board, &out), 0) << out;

  // A payload written into ker2 (skipping its bad block) and a bank switch.
  std::string payload = dir / "kernel.bin";
  ASSERT_EQ(sim::write_payload(payload, "kernel 46.0.0.1", 300000), 0);
  std::string data = read_file(payload);
  ASSERT_EQ(data.size(), 300000u);
  // Pages are written whole, so the length is rounded up to a multiple of 2048: 300000 becomes 147
  // pages, or 301056 bytes. The padding is 0xFF, the value of erased flash.
  data.resize((data.size() + 2047) / 2048 * 2048, '\xff');
  {
    auto p = sim::make_board_platform(board);
    int fd = p->open("/dev/mtd4", O_RDWR, 0);
    // A block count of 0 tells flash_erase to go on to the end of the device, so the whole
    // partition is cleared.
    ASSERT_EQ(p->run_command("/usr/sbin/flash_erase /dev/mtd4 0 0"), 0);
    uint32_t at = 0;
    for (size_t done = 0; done < data.size(); done += 2048, at += 2048) {
      // Tested only at the start of a 0x20000 block. When the block is bad, the write offset moves
      // on by one block while the position in the data stays, so no payload bytes are lost.
      if (at % 0x20000 == 0 && p->mtd_get_bad_block(fd, at) > 0) at += 0x20000;
      ASSERT_EQ(p->pwrite(fd, data.data() + done, 2048, at), 2048);
    }
    p->close(fd);
    // Only bootcmd moves to bank 2 while bootargs stays with bank 1, so the boot below mixes the
    // new ker2 with fs1. Flag 7 has to make this the copy taken.
    write_copy(*p, 0,
               {"bootargs=" + sim::default_bootargs(1), "bootcmd=" + sim::default_bootcmd(2)}, 7);
  }
  ASSERT_EQ(sim::boot_board(board, &out), 0) << out;
  EXPECT_EQ(out, "booted bank 2: kernel ker2 \"kernel 46.0.0.1\", rootfs fs1 \"rootfs 45.7.0.80\"");
}

TEST(Boot, RunsBootcmdAsTheBootLoaderDoes) {
  const std::string args1 = sim::default_bootargs(1);
  const std::string bank2 =
      "booted bank 2: kernel ker2 \"kernel 45.7.0.78\", rootfs fs2 \"rootfs 45.7.0.78\"";
  // The bank reported is that of the kernel, even when the root file system comes from the other
  // one.
  const std::string kernel2_root1 =
      "booted bank 2: kernel ker2 \"kernel 45.7.0.78\", rootfs fs1 \"rootfs 45.7.0.80\"";
  // Numbers are hexadecimal with or without 0x, which is why "4M" is refused. ubi.mtd= takes a
  // name or a device number, so 5 means fs1 on /dev/mtd5. root=ubi1 means the second ubi.mtd=
  // parameter, counting from zero: after "ubi.mtd=fs2 ubi.mtd=fs1,2048" it is fs1.
  struct Case {
    std::string bootcmd;
    std::string bootargs;
    std::vector<std::string> more;  // further variables
    // The exact text expected from the loader, which also decides the return value expected.
    std::string out;
  } cases[] = {
      // Variables set by the script itself, and scripts run by name.
      {"setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker2 0x400000; bootm "
       "${kernel_addr}",
       sim::default_bootargs(2),
       {},
       bank2},
      {"run load; bootm 82000000",
       sim::default_bootargs(2),
       {"load=nand read 0x82000000 ker2 0 "
        "400000"},
       bank2},
      // The root is the partition the ubi.mtd= parameter the kernel mounts
      // attaches, whatever other parameter names.
      {"nand read 0x82000000 ker2 0x400000; bootm 0x82000000",
       "overlayroot=fs2 ubi.mtd=fs1 rw",
       {},
       kernel2_root1},
      {"nand read 0x82000000 ker2 0x400000; bootm 0x82000000",
       "ubi.mtd=fs2 ubi.mtd=fs1,2048 root=ubi1:rootfs",
       {},
       kernel2_root1},
      {"nand read 0x82000000 ker2 0x400000; bootm 0x82000000", "ubi.mtd=5", {}, kernel2_root1},
      // What does not boot, and why.
      {"nand read 0x82000000 ker1 0x400000; bootm 0x83000000",
       args1,
       {},
       "boot failed: bootcmd: bootm 0x83000000: nothing was read to that address"},
      {"nand read 0x82000000 ker1 0x1000; bootm 0x82000000",
       args1,
       {},
       "boot failed: kernel ker1: image data larger than what nand read read"},
      {"nand read 0x82000000 ker1 0x20000 0x100000; bootm 0x82000000",
       args1,
       {},
       "boot failed: kernel ker1: no boot image (bad magic)"},
      {"nand read 0x82000000 ker3 0x400000; bootm 0x82000000",
       args1,
       {},
       "boot failed: bootcmd: nand read: no partition ker3 on this board"},
      {"nand read 0x82000000 ker1 0x400001",
       args1,
       {},
       "boot failed: bootcmd: nand read: 0x400001 bytes at 0x0 are beyond ker1"},
      {"nand read 0x82000000 ker1 4M",
       args1,
       {},
       "boot failed: bootcmd: nand read: ADDR, OFFSET and SIZE are hexadecimal numbers"},
      {"nand read 0x82000000 fs1 0x400000; bootm 0x82000000",
       args1,
       {},
       "boot failed: bootcmd: bootm boots an image read from fs1, which is no kernel partition"},
      {"nand read 0x82000000 ker1 0x400000",
       args1,
       {},
       "boot failed: bootcmd ended without booting"},
      {"reset", args1, {}, "boot failed: bootcmd: unknown command \"reset\""},
      {"nand erase 0 0x1000; bootm",
       args1,
       {},
       "boot failed: bootcmd: unknown command \"nand erase\""},
      {"run missing", args1, {}, "boot failed: missing is not set"},
      {"run loop", args1, {"loop=run loop"}, "boot failed: loop: run nested too deeply"},
      {sim::default_bootcmd(1),
       "root=/dev/nfs",
       {},
       "boot failed: bootargs name no root partition (no \"ubi.mtd=\" in \"root=/dev/nfs\")"},
      {sim::default_bootcmd(1),
       "ubi.mtd=fs1 root=ubi1:rootfs",
       {},
       "boot failed: bootargs mount the root from ubi1, which no ubi.mtd= parameter attaches "
       "(\"ubi.mtd=fs1 root=ubi1:rootfs\")"},
      {sim::default_bootcmd(1),
       "ubi.mtd=cfg",
       {},
       "boot failed: rootfs cfg: no root file system partition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootcmd + " / " + c.bootargs);
    TempDir dir;
    std::string board = create(dir);
    {
      auto p = sim::make_board_platform(board);
      std::vector<std::string> entries = {"bootargs=" + c.bootargs, "bootcmd=" + c.bootcmd};
      // The extra variables are stored next to bootcmd, which lets its run command find scripts
      // such as load by name.
      entries.insert(entries.end(), c.more.begin(), c.more.end());
      write_copy(*p, 0, entries, 9);
    }
    std::string out;
    // Text that starts with "booted" goes with a return of 0, and a failure message with 1, so the
    // table needs no separate column for the result.
    EXPECT_EQ(sim::boot_board(board, &out), c.out.rfind("booted", 0) == 0 ? 0 : 1);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
