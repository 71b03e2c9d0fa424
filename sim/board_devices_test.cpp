// Files, the EEPROM, the MDIO registers, mounts and the clock of the board.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "sim/board.h"
#include "sim/root_files.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

// Runs a simulated board out of a fresh temporary directory and checks the files, flash, EEPROM,
// MDIO registers, mounts and clock that a caller sees through platform::Platform. The fixture
// creates the board directory, arms the faults in it and only then opens the platform, because the
// platform loads its configuration once, when it opens. The tests act through p and check the
// outcome through p or directly on the files under board/root. Resetting p ends the run and stores
// its figures, which last_run_figures then reads back from the directory.
struct Board {
  TempDir dir;
  std::string board;
  std::unique_ptr<platform::Platform> p;
  explicit Board(const sim::BoardOptions& options = {},
                 const std::vector<std::string>& faults = {}) {
    board = dir / "board";
    EXPECT_EQ(sim::create_board(board, options), 0);
    if (!faults.empty()) {
      EXPECT_EQ(sim::arm_faults(board, faults), 0);
    }
    p = sim::make_board_platform(board);
    EXPECT_NE(p, nullptr);
  }
};

// Directory links are listed but not entered, which is the iterator's default, so a planted link
// cannot pull host paths into the set.
std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert(e.path().string());
  return out;
}

TEST(BoardFiles, SystemPathsResolveUnderRootAndCannotEscapeIt) {
  Board b;
  // Taken once the board exists, so the comparison at the end looks only at paths that this test
  // added.
  std::set<std::string> before = tree(b.dir.path());
  FILE* log = b.p->fopen("/mnt/nand/upfw.log", "w");
  ASSERT_NE(log, nullptr);
  fputs("entry\n", log);
  fclose(log);
  EXPECT_EQ(read_file(b.board + "/root/mnt/nand/upfw.log"), "entry\n");

  // ".." above the root is refused; a planted link to a host path stays inside.
  errno = 0;
  EXPECT_EQ(b.p->open("/../../escaped", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EACCES);
  // Links are followed as if the root were "/", with the kernel's openat2
  // and without it (the way taken under emulators).
  for (bool openat2 : {true, false}) {
    // This switch is not tied to one platform object, so the test sets it back to true after the
    // loop for the tests that follow.
    sim::use_openat2(openat2);
    // An absolute target: on the host it would be a fresh file under /tmp.
    std::string outside = "/tmp/" + std::filesystem::path(b.dir.path()).filename().string() +
                          "-outside-" + std::to_string(openat2);
    std::string link = b.board + "/root/dev/shm/update";
    std::string relative = b.board + "/root/tmp/up";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    // The target has more ".." than the link has parent directories. Inside the root the climb
    // stops at the root and gives its /tmp; followed by the host it would reach the real /tmp.
    ASSERT_EQ(symlink("../../../../../../../../../../tmp", relative.c_str()), 0);
    int fd = b.p->open("/dev/shm/update", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    b.p->close(fd);
    // Both halves matter: the host must not have the file, and the same path below the board's
    // root must have it, which shows that the absolute target was followed and not just refused.
    EXPECT_FALSE(testsupport::file_exists(outside)) << openat2;
    ::unlink(outside.c_str());
    EXPECT_TRUE(testsupport::file_exists(b.board + "/root" + outside)) << openat2;
    FILE* f = b.p->fopen("/tmp/up/x", "w");  // up -> the root's /tmp
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(testsupport::file_exists(b.board + "/root/tmp/x")) << openat2;
    // The target exists by now, so only O_NOFOLLOW on a path whose last part is a link can make
    // this open fail.
    EXPECT_EQ(b.p->open("/dev/shm/update", O_WRONLY | O_NOFOLLOW, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    // The second pass plants links under the same names, and symlink fails with EEXIST if the
    // first ones are still there.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(unlink(relative.c_str()), 0);
    ASSERT_EQ(unlink((b.board + "/root/tmp/x").c_str()), 0);
    ASSERT_EQ(unlink((b.board + "/root" + outside).c_str()), 0);
  }
  sim::use_openat2(true);

  // stat, access, rename, unlink work at system paths.
  struct stat st;
  EXPECT_EQ(b.p->stat("/mnt/nand/upfw.log", &st), 0);
  EXPECT_EQ(b.p->access("/opt/app/libs", F_OK), 0);
  EXPECT_EQ(b.p->access("/opt/app/libs/libmegface.so", F_OK), -1);
  EXPECT_EQ(b.p->rename("/mnt/nand/upfw.log", "/tmp/moved"), 0);
  EXPECT_EQ(b.p->unlink("/tmp/moved"), 0);
  EXPECT_EQ(b.p->unlink("/tmp/moved"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Destroying the platform writes the figures file, so this must come before the second listing
  // for that file to be checked as well.
  b.p.reset();
  // Nothing appeared next to the board but what the test made itself.
  std::set<std::string> after = tree(b.dir.path());
  for (const auto& path : after) {
    if (before.count(path) != 0) continue;
    // rfind with position 0 can match only at the start, so a result of 0 means that the path
    // begins with the board directory.
    EXPECT_EQ(path.rfind(b.board + "/", 0), 0u) << path;
  }
}

TEST(BoardFiles, CreateMakesTheFixedTree) {
  sim::BoardOptions o;
  o.sensor = "imx334";
  o.ai_libs = {"libvinlpr.so"};
  Board b(o);
  for (const char* path :
       {"/proc/cmdline", "/proc/mtd", "/proc/mounts", "/dev/mtd0", "/dev/mtd10", "/dev/shm", "/tmp",
        "/mnt/nand", "/mnt/nand2", "/mnt/nand3", "/mnt/nand4", "/mnt/nand5",
        "/opt/app/libs/libvinlpr.so", "/dev/i2c-2", "/dev/mem"})
    EXPECT_EQ(b.p->access(path, F_OK), 0) << path;
  EXPECT_EQ(read_file(b.board + "/root/tmp/sensor_type"), "imx334\n");
  EXPECT_EQ(read_file(b.board + "/root/proc/cmdline"),
            "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
            "init=/linuxrc\n");
  std::string mtd = read_file(b.board + "/root/proc/mtd");
  // Comparing the header together with the first row pins the column layout, the eight-digit
  // hexadecimal sizes and the place of mtd0 directly below the header.
  const std::string head = "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"uboot\"\n";
  EXPECT_EQ(mtd.substr(0, head.size()), head);
  EXPECT_NE(mtd.find("mtd10: 01e00000 00020000 \"ai\"\n"), std::string::npos);
  EXPECT_EQ(testsupport::file_exists(b.board + "/commands.log"), true);
}

TEST(BoardEeprom, AnswersOneByteRegisterReadsAtAddressA0) {
  sim::BoardOptions o;
  o.eeprom = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  Board b(o);
  int fd = b.p->open("/dev/i2c-2", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(b.p->i2c_request(fd, platform::kI2cSlave, 0xA0), 0);
  // The width requests are accepted but change nothing in the reads; only the slave address
  // decides whether the chip answers.
  ASSERT_EQ(b.p->i2c_request(fd, platform::kI2cRegWidth, 0), 0);
  ASSERT_EQ(b.p->i2c_request(fd, platform::kI2cDataWidth, 0), 0);
  std::string got;
  for (unsigned a = 0; a < 32; a++) {
    // The byte carries the register address in and the data out, so it is set anew for each read:
    // 0 comes back as 'A', 26 as '0' and 31 as '5'.
    unsigned char byte = static_cast<unsigned char>(a);
    ASSERT_EQ(b.p->read(fd, &byte, 1), 1);
    got += static_cast<char>(byte);
  }
  EXPECT_EQ(got, o.eeprom);
  // The address is compared exactly as it was passed, so 0x50, which is 0xA0 shifted right by one
  // bit, gets no answer.
  ASSERT_EQ(b.p->i2c_request(fd, platform::kI2cSlave, 0x50), 0);
  unsigned char byte = 0;
  EXPECT_EQ(b.p->read(fd, &byte, 1), -1);
  b.p->close(fd);
}

// A missing bus or chip already shows when the device is opened, while a read error lets the open
// and the address request succeed and fails only the transfer, with EIO.
TEST(BoardEeprom, MissingBusAndFaults) {
  struct Case {
    const char* name;
    bool no_eeprom;
    std::vector<std::string> faults;
    bool opens;
  } cases[] = {{"no bus", true, {}, false},
               {"absent", false, {"eeprom=absent"}, false},
               {"read error", false, {"eeprom=read-error"}, true}};
  for (const auto& c : cases) {
    sim::BoardOptions o;
    o.no_eeprom = c.no_eeprom;
    Board b(o, c.faults);
    int fd = b.p->open("/dev/i2c-2", O_RDWR, 0);
    EXPECT_EQ(fd >= 0, c.opens) << c.name;
    if (fd < 0) continue;
    b.p->i2c_request(fd, platform::kI2cSlave, 0xA0);
    unsigned char byte = 0;
    errno = 0;
    EXPECT_EQ(b.p->read(fd, &byte, 1), -1) << c.name;
    EXPECT_EQ(errno, EIO);
    b.p->close(fd);
  }
}

// Polls the control register until the ready bit is set; the number of
// polls, or -1 after `limit`.
int polls_until_ready(platform::Platform& p, const platform::RegisterWindow& w, int limit) {
  // Each read of the control register is itself what moves a running transfer forward, so the
  // count is exact and does not depend on time. Counting starts at 1, so a register that is ready
  // at once gives 1.
  for (int i = 1; i <= limit; i++)
    if ((p.read_register(w, 0x100) & 0x8000) != 0) return i;
  return -1;
}

TEST(BoardMdio, PhyReadTakesAFewPollsAndFaultsStopIt) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool ready_before;
    bool finishes;
  } cases[] = {{"normal", {}, true, true},
               {"not ready", {"mdio=not-ready"}, false, false},
               {"no finish", {"mdio=no-finish"}, true, false}};
  for (const auto& c : cases) {
    sim::BoardOptions o;
    o.phy_id = 0x937C;
    Board b(o, c.faults);
    int fd = b.p->open("/dev/mem", O_RDWR | O_SYNC, 0);
    ASSERT_GE(fd, 0);
    platform::RegisterWindow w;
    // The MDIO register page is the one physical address that can be mapped; the descriptor is
    // valid here, so the address alone causes the failure.
    EXPECT_EQ(b.p->map_registers(fd, 0x20000000, 128, &w), -1);
    ASSERT_EQ(b.p->map_registers(fd, 0x10011000, 128, &w), 0);
    // No transfer has been started yet, so this tells a controller that is never ready from one
    // that only fails to finish.
    EXPECT_EQ(polls_until_ready(*b.p, w, 999) > 0, c.ready_before) << c.name;
    b.p->write_register(w, 0x100, 0);
    // This gives 0x302, which asks PHY 3 for register 2, the one pair that answers with phy_id. It
    // replaces the transfer started by the write of 0 before it, whose result would have been
    // 0xFFFF.
    b.p->write_register(w, 0x100, (3u << 8) | 2u);
    int polls = polls_until_ready(*b.p, w, 999);
    if (c.finishes) {
      // A normal transfer reports ready on the third poll, so polls is 3 here; the bounds leave
      // room for that number to change.
      EXPECT_GT(polls, 1) << c.name;  // not at once
      EXPECT_LT(polls, 10) << c.name;
      EXPECT_EQ(b.p->read_register(w, 0x104), 0x937Cu);
    } else {
      EXPECT_EQ(polls, -1) << c.name;
    }
    b.p->unmap_registers(&w);
    b.p->close(fd);
  }
  sim::BoardOptions o;
  o.no_dev_mem = true;
  Board none(o);
  EXPECT_EQ(none.p->open("/dev/mem", O_RDWR, 0), -1);
}

TEST(BoardMounts, UmountRemovesTheEntryUnlessStuck) {
  // The fault has to be armed before the platform opens, hence through the fixture's second
  // argument.
  Board b({}, {"stuck-mount=/mnt/nand5"});
  platform::MountList list;
  ASSERT_EQ(b.p->read_mounts("/proc/mounts", &list), 0);
  ASSERT_EQ(list.count, 11);
  EXPECT_STREQ(list.dir[9], "/mnt/nand4");
  EXPECT_EQ(b.p->umount("/mnt/nand4"), 0);
  errno = 0;
  // The first call took the entry out of the table, so the second finds nothing mounted there and
  // gets EINVAL, as from the kernel.
  EXPECT_EQ(b.p->umount("/mnt/nand4"), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(b.p->umount("/mnt/nand5"), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(b.p->read_mounts("/proc/mounts", &list), 0);
  ASSERT_EQ(list.count, 10);
  // The stuck mount was at index 10 and moves up to 9 once the entry before it is gone.
  EXPECT_STREQ(list.dir[9], "/mnt/nand5");
  EXPECT_EQ(read_file(b.board + "/root/proc/mounts").find("nand4"), std::string::npos);
}

TEST(BoardClock, SleepsAreVirtualAndCounted) {
  Board b;
  b.p->sleep_us(2000000);
  b.p->sleep_us(100);
  b.p->sync();
  EXPECT_EQ(sim::board_figures(*b.p)->slept_us, 2000100u);
  EXPECT_EQ(sim::board_figures(*b.p)->syncs, 1u);
  // The figures reach the board directory when the platform is destroyed, so the stored copy can
  // be read only after this.
  b.p.reset();
  sim::Figures f;
  ASSERT_EQ(sim::last_run_figures(b.board, &f), 0);
  EXPECT_EQ(f.slept_us, 2000100u);
}

TEST(BoardClock, FlashTimeFollowsTheTimingModel) {
  Board b;
  int fd = b.p->open("/dev/mtd7", O_RDWR, 0);
  std::vector<unsigned char> page(2048, 0);
  ASSERT_EQ(b.p->pread(fd, page.data(), page.size(), 0), 2048);
  ASSERT_EQ(b.p->pwrite(fd, page.data(), page.size(), 0), 2048);
  ASSERT_EQ(b.p->mtd_erase(fd, 0, 0x20000), 0);
  b.p->close(fd);
  // Both the read and the program move the whole page with its 64 spare bytes over the bus, 2112
  // bytes each time; the erase moves no data.
  const uint64_t transfer = (2048 + 64) * sim::kBusNsPerByte;
  EXPECT_EQ(sim::board_figures(*b.p)->flash_ns,
            sim::kPageReadNs + transfer + sim::kPageProgramNs + transfer + sim::kBlockEraseNs);
  // These fixed numbers pin the model itself, since the sum above would still hold if a constant
  // were changed.
  EXPECT_EQ(sim::kPageReadNs, 25000u);
  EXPECT_EQ(sim::kBlockEraseNs, 2000000u);
}

// The environment partitions' share of the operations, and their stores:
// each erase there opens a store that its partition's next program counts.
TEST(BoardClock, EnvironmentOperationsAndStoresAreCountedApart) {
  Board b;
  std::vector<unsigned char> page(2048, 0);
  int other = b.p->open("/dev/mtd7", O_RDWR, 0);
  int env1 = b.p->open("/dev/mtd1", O_RDWR, 0);
  int env2 = b.p->open("/dev/mtd2", O_RDWR, 0);
  ASSERT_GE(other, 0);
  ASSERT_GE(env1, 0);
  ASSERT_GE(env2, 0);
  // Outside the environment: counted only in the totals.
  ASSERT_EQ(b.p->mtd_erase(other, 0, 0x20000), 0);
  ASSERT_EQ(b.p->pwrite(other, page.data(), page.size(), 0), 2048);
  // A program with no erase before it is no store; then two stores in env1
  // (two pages each, the second in the last block) and one in env2.
  ASSERT_EQ(b.p->pwrite(env1, page.data(), page.size(), 0x800), 2048);
  ASSERT_EQ(b.p->pread(env1, page.data(), page.size(), 0), 2048);
  // One request over two blocks of 0x20000 adds two block erases but opens a single store, which
  // the next program counts.
  ASSERT_EQ(b.p->mtd_erase(env1, 0, 0x40000), 0);
  ASSERT_EQ(b.p->pwrite(env1, page.data(), page.size(), 0), 2048);
  ASSERT_EQ(b.p->pwrite(env1, page.data(), page.size(), 0x20000), 2048);
  ASSERT_EQ(b.p->mtd_erase(env1, 0x60000, 0x20000), 0);
  ASSERT_EQ(b.p->pwrite(env1, page.data(), page.size(), 0x60000), 2048);
  // The program before this one already counted the store, so this page adds to env_page_programs
  // only.
  ASSERT_EQ(b.p->pwrite(env1, page.data(), page.size(), 0x60800), 2048);
  ASSERT_EQ(b.p->mtd_erase(env2, 0, 0x20000), 0);
  ASSERT_EQ(b.p->pwrite(env2, page.data(), page.size(), 0), 2048);
  for (int fd : {other, env1, env2}) b.p->close(fd);
  const sim::Figures* f = sim::board_figures(*b.p);
  // The erases are one outside the environment, two and one in env1 and one in env2, which makes 5
  // in total and 4 for the environment. The programs are one outside, five in env1 and one in
  // env2, so 7 and 6.
  EXPECT_EQ(f->block_erases, 5u);
  EXPECT_EQ(f->page_programs, 7u);
  EXPECT_EQ(f->env_block_erases, 4u);
  EXPECT_EQ(f->env_page_programs, 6u);
  EXPECT_EQ(f->env_page_reads, 1u);
  EXPECT_EQ(f->env_stores, 3u);
  // f points into the platform and is no longer valid after this line; the stored figures are read
  // into a separate object.
  b.p.reset();
  sim::Figures saved;
  ASSERT_EQ(sim::last_run_figures(b.board, &saved), 0);
  EXPECT_EQ(saved.env_stores, 3u);
  EXPECT_EQ(saved.env_block_erases, 4u);
}

}  // namespace
