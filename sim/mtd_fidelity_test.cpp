// The MTD devices of the board follow the kernel's rules for NAND (and, with
// env NOR, for NOR on mtd1/mtd2).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/mtd_rules.h"
#include "tests/support/support.h"

namespace {

using testsupport::TempDir;

constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPage = 2048;
// ker2 (mtd4) starts at block 48 on the default board.
constexpr uint32_t kKer2FirstBlock = 48;

// A fresh board on disk with a platform serving it. The platform is declared after the directory,
// so it is destroyed first and can still write its figures to DIR/last-run. The constructor uses
// EXPECT because the ASSERT macros return from the enclosing function, which a constructor does
// not allow.
struct Board {
  TempDir dir;
  std::unique_ptr<platform::Platform> p;
  explicit Board(const sim::BoardOptions& options = {}) {
    EXPECT_EQ(sim::create_board(dir.path(), options), 0);
    p = sim::make_board_platform(dir.path());
    EXPECT_NE(p, nullptr);
  }
};

// Block numbers count from the start of the chip, not of a partition: kKer2FirstBlock + 2 is chip
// block 50, which is offset 2 * kBlock within mtd4.
sim::BoardOptions with_bad_block(uint32_t block) {
  sim::BoardOptions o;
  o.bad_blocks.push_back(block);
  return o;
}

TEST(MtdFidelity, SharedRuleTableHoldsOnTheBoard) {
  Board board(with_bad_block(kKer2FirstBlock + 2));
  // The offset 2 * kBlock names the same block that was marked bad when the board was made; the
  // two must be changed together.
  mtdrules::Device device = {"/dev/mtd4", 4u << 20, kBlock, kPage, 64, 2 * kBlock, 8 * kBlock};
  std::vector<mtdrules::Result> results = mtdrules::run(*board.p, device);
  ASSERT_GE(results.size(), 15u);
  for (const auto& r : results) EXPECT_TRUE(r.passed) << r.name << ": " << r.detail;
}

TEST(MtdFidelity, SharedRuleTableCatchesABrokenRule) {
  // The table itself must notice a device that breaks a rule: here a good
  // block is claimed to be bad, so the bad-block cases fail.
  Board board;
  // The same description as in the test above, but this board has no bad block at 2 * kBlock, so
  // the claim is false here.
  mtdrules::Device device = {"/dev/mtd4", 4u << 20, kBlock, kPage, 64, 2 * kBlock, 8 * kBlock};
  std::vector<mtdrules::Result> results = mtdrules::run(*board.p, device);
  int failed = 0;
  for (const auto& r : results) failed += r.passed ? 0 : 1;
  EXPECT_GE(failed, 2);
}

TEST(MtdFidelity, BadBlockTakesWritesButReadsBackAFixedPattern) {
  Board board(with_bad_block(kKer2FirstBlock + 2));
  int fd = board.p->open("/dev/mtd4", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The read buffer starts as 0x11, which differs from the written 0x5A, so the comparison below
  // shows what the device delivered and not leftover contents.
  std::vector<unsigned char> page(kPage, 0x5A), back(kPage, 0x11);
  ASSERT_EQ(board.p->pwrite(fd, page.data(), kPage, 2 * kBlock), static_cast<ssize_t>(kPage));
  ASSERT_EQ(board.p->pread(fd, back.data(), kPage, 2 * kBlock), static_cast<ssize_t>(kPage));
  EXPECT_EQ(back, std::vector<unsigned char>(kPage, sim::kBadBlockPattern));
  const sim::Figures* f = sim::board_figures(*board.p);
  ASSERT_NE(f, nullptr);
  // The write reports full success to its caller, yet the figures book it only as a write to a bad
  // block and not as a page program.
  EXPECT_EQ(f->bad_block_writes, 1u);
  EXPECT_EQ(f->page_programs, 0u);
  board.p->close(fd);
}

TEST(MtdFidelity, ProgramsOfPagesNotErasedAreCounted) {
  Board board;
  int fd = board.p->open("/dev/mtd7", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The same bytes are written each time, so the count depends on whether the page was erased
  // since its last program, not on whether the data changes.
  std::vector<unsigned char> page(kPage, 0xF0);
  ASSERT_EQ(board.p->pwrite(fd, page.data(), kPage, 0), static_cast<ssize_t>(kPage));
  // The second page is still erased, so programming it after the first is no reprogram, although
  // both lie in one erase block.
  ASSERT_EQ(board.p->pwrite(fd, page.data(), kPage, kPage), static_cast<ssize_t>(kPage));
  EXPECT_EQ(sim::board_figures(*board.p)->reprograms, 0u);
  ASSERT_EQ(board.p->pwrite(fd, page.data(), kPage, 0), static_cast<ssize_t>(kPage));
  EXPECT_EQ(sim::board_figures(*board.p)->reprograms, 1u);
  // The erase makes page 0 programmable again: the next write leaves the count at 1. The figure is
  // a running total, so the erase does not reset it either.
  ASSERT_EQ(board.p->mtd_erase(fd, 0, kBlock), 0);
  ASSERT_EQ(board.p->pwrite(fd, page.data(), kPage, 0), static_cast<ssize_t>(kPage));
  EXPECT_EQ(sim::board_figures(*board.p)->reprograms, 1u);
  board.p->close(fd);
}

TEST(MtdFidelity, EraseOfSeveralBlocksStopsAtABadBlock) {
  // env2 (mtd2) spans blocks 12..15; block 14 is bad.
  Board board(with_bad_block(14));
  int fd = board.p->open("/dev/mtd2", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> page(kPage);
  // Cleared first so that the EIO checked below must come from this erase and not from an earlier
  // call.
  errno = 0;
  EXPECT_EQ(board.p->mtd_erase(fd, 0, 4 * kBlock), -1);
  EXPECT_EQ(errno, EIO);
  // The blocks before the bad one were erased (the copy at 0 is gone).
  ASSERT_EQ(board.p->pread(fd, page.data(), kPage, 0), static_cast<ssize_t>(kPage));
  EXPECT_EQ(page, std::vector<unsigned char>(kPage, 0xFF));
  // The env code's 0x80000 erase on a device of 128 KiB blocks works when
  // every block is good.
  int env1 = board.p->open("/dev/mtd1", O_RDWR, 0);
  EXPECT_EQ(board.p->mtd_erase(env1, 0, 0x80000), 0);
  // Two blocks of env2, 12 and 13, were erased before the bad block 14 stopped the call; the
  // refused block is not counted. Env1 adds 0x80000 / 0x20000 = 4.
  EXPECT_EQ(sim::board_figures(*board.p)->block_erases, 2u + 4u);
  board.p->close(env1);
  board.p->close(fd);
}

TEST(MtdFidelity, InfoMatchesEveryPartitionAndReadOnlyDescriptorsRefuseChanges) {
  Board board;
  // Indexed by MTD number, so the order matters. The sizes also fix the block numbers used in this
  // file: 1 MiB + 512 KiB puts mtd2 at block 12, and 6 MiB before mtd4 put it at block 48.
  const uint32_t sizes[] = {1u << 20,  512u << 10, 512u << 10, 4u << 20, 4u << 20, 40u << 20,
                            40u << 20, 4u << 20,   2u << 20,   2u << 20, 30u << 20};
  for (int i = 0; i < 11; i++) {
    std::string path = "/dev/mtd" + std::to_string(i);
    int fd = board.p->open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << path;
    platform::MtdInfo info;
    ASSERT_EQ(board.p->mtd_get_info(fd, &info), 0);
    EXPECT_EQ(info.type, platform::kMtdNandFlash);
    EXPECT_EQ(info.size, sizes[i]) << path;
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.writesize, kPage);
    EXPECT_EQ(info.oobsize, 64u);
    std::vector<unsigned char> page(kPage, 0);
    errno = 0;
    // Writing through a read-only descriptor fails with EBADF, while the erase below fails with
    // EPERM: the two calls report the missing write access differently.
    EXPECT_EQ(board.p->pwrite(fd, page.data(), kPage, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(board.p->mtd_erase(fd, 0, kBlock), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(board.p->mtd_get_bad_block(fd, 0), 0);  // queries need no write access
    board.p->close(fd);
  }
  // The partitions are numbered 0 to 10, so mtd11 is the first name without a device.
  errno = 0;
  EXPECT_EQ(board.p->open("/dev/mtd11", O_RDWR, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(MtdFidelity, WritesStopAtTheEndAndSeeksStayInside) {
  Board board;
  int fd = board.p->open("/dev/mtd1", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Two pages long, so that a write starting one page before the end, at 0x7F800, has room for
  // only half of it and must return 2048.
  std::vector<unsigned char> two(2 * kPage, 0);
  // A write that crosses the end is cut at the end; one at the end has no space.
  EXPECT_EQ(board.p->pwrite(fd, two.data(), two.size(), 0x80000 - kPage),
            static_cast<ssize_t>(kPage));
  errno = 0;
  EXPECT_EQ(board.p->pwrite(fd, two.data(), kPage, 0x80000), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(board.p->lseek(fd, 0, SEEK_END), 0x80000);
  // The cast comes before the minus because kPage is unsigned: negated as it stands, it would be
  // 4294965248 instead of -2048.
  EXPECT_EQ(board.p->lseek(fd, -static_cast<off_t>(kPage), SEEK_CUR), 0x80000 - kPage);
  EXPECT_EQ(board.p->lseek(fd, -1, SEEK_SET), -1);
  // read/write follow the position.
  EXPECT_EQ(board.p->lseek(fd, 0, SEEK_SET), 0);
  std::vector<unsigned char> head(5);
  EXPECT_EQ(board.p->read(fd, head.data(), 5), 5);
  // A seek by 0 from the current position only reports it, which shows that the read moved it by
  // the 5 bytes delivered.
  EXPECT_EQ(board.p->lseek(fd, 0, SEEK_CUR), 5);
  board.p->close(fd);
}

TEST(MtdFidelity, NorEnvironmentDevicesTakeAnyWriteAndHaveNoBadBlocks) {
  sim::BoardOptions o;
  o.env_nor = true;
  Board board(o);
  int fd = board.p->open("/dev/mtd2", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  platform::MtdInfo info;
  ASSERT_EQ(board.p->mtd_get_info(fd, &info), 0);
  EXPECT_EQ(info.type, platform::kMtdNorFlash);
  EXPECT_EQ(info.writesize, 1u);
  EXPECT_EQ(board.p->mtd_get_bad_block(fd, 0), 0);
  EXPECT_EQ(board.p->mtd_unlock(fd, 0, 0x80000), 0);
  EXPECT_EQ(board.p->mtd_lock(fd, 0, 0x80000), 0);
  // The one-byte obsolete-flag write: bits only clear.
  unsigned char flag = 0x0F, back = 0;
  // Moves the position for the write that follows; the read back uses pread with its own offset,
  // so it does not depend on the position.
  ASSERT_EQ(board.p->lseek(fd, 4, SEEK_SET), 4);
  EXPECT_EQ(board.p->write(fd, &flag, 1), 1);
  ASSERT_EQ(board.p->pread(fd, &back, 1, 4), 1);
  EXPECT_EQ(back, 0x00);  // env2's flag was 0 (obsolete)
  // Three bytes at an odd offset fit no page boundary, which a writesize of 1 permits. Offset
  // 0x40001 lies in the third erase block, away from the flag byte at offset 4.
  unsigned char odd[3] = {0xA5, 0xA5, 0xA5};
  EXPECT_EQ(board.p->pwrite(fd, odd, 3, 0x40001), 3);
  ASSERT_EQ(board.p->pread(fd, odd, 3, 0x40001), 3);
  EXPECT_EQ(odd[1], 0xA5);
  EXPECT_EQ(board.p->mtd_erase(fd, 0, 0x80000), 0);
  // The buffer still holds 0xA5 from the read before, so a 0xFF in it must come from the erased
  // device.
  ASSERT_EQ(board.p->pread(fd, odd, 3, 0x40001), 3);
  EXPECT_EQ(odd[1], 0xFF);
  board.p->close(fd);
  // The other partitions stay NAND.
  int uboot = board.p->open("/dev/mtd0", O_RDWR, 0);
  errno = 0;
  // The same kind of call succeeded on mtd2 above; here it must fail, because env_nor does not
  // change mtd0.
  EXPECT_EQ(board.p->mtd_lock(uboot, 0, kBlock), -1);
  EXPECT_EQ(errno, 524);
  board.p->close(uboot);
}

}  // namespace
