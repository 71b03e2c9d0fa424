// The in-memory devices follow the kernel's rules for MTD character devices,
// and their faults and the erase tool act page by page and block by block.
#include "tests/support/memory_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/mtd_rules.h"

namespace {

using testsupport::MemoryDevice;
using testsupport::MemoryPlatform;

// Both match the defaults of add_device(), so a test that passes just a block count can compute
// offsets from them: 128 KiB / 2 KiB gives 64 pages a block.
constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPage = 2048;
constexpr const char* kDev = "/dev/mtd4";

std::vector<unsigned char> bytes(size_t n, unsigned char value) {
  return std::vector<unsigned char>(n, value);
}

TEST(MemoryPlatform, SharedRuleTableHoldsForEveryGeometry) {
  struct Geometry {
    const char* name;
    uint32_t page, oob, block, subpage;
  };
  const std::vector<Geometry> geometries = {
      {"2 KiB pages", 2048, 64, 128 * 1024, 0},
      {"2 KiB pages taking 512-byte sub-pages", 2048, 64, 128 * 1024, 512},
      {"4 KiB pages", 4096, 200, 256 * 1024, 0},
      {"small pages", 512, 16, 16 * 1024, 0},
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(g.name);
    MemoryPlatform p;
    MemoryDevice& d = p.add_device(kDev, 32, g.page, g.oob, g.block);
    d.subpage = g.subpage;
    // This has to agree with the description below, which names 2 * g.block as bad. The good
    // offset, 8 * g.block, needs blocks 8 and 9 both good, because the table erases two at once.
    d.bad_blocks = {2};
    mtdrules::Device device = {kDev,  32 * g.block, g.block,    g.page,
                               g.oob, 2 * g.block,  8 * g.block};
    std::vector<mtdrules::Result> results = mtdrules::run(p, device);
    // If the device fails to open, the table returns a single result. The lower bound makes such a
    // cut-short run fail here.
    ASSERT_GE(results.size(), 15u);
    for (const auto& r : results) EXPECT_TRUE(r.passed) << r.name << ": " << r.detail;
    EXPECT_EQ(p.open_count(), 0);
  }
}

TEST(MemoryPlatform, SharedRuleTableCatchesAClaimThatDoesNotHold) {
  // Told that a good block is bad, the bad-block cases fail.
  MemoryPlatform p;
  // No block is marked bad, yet the description claims block 2 is. The case that writes into a bad
  // block still passes, since a good block takes the page too, so three names remain, in the order
  // the cases run.
  p.add_device(kDev, 32);
  mtdrules::Device device = {kDev, 32 * kBlock, kBlock, kPage, 64, 2 * kBlock, 8 * kBlock};
  std::vector<std::string> failed;
  for (const auto& r : mtdrules::run(p, device)) {
    if (!r.passed) failed.push_back(r.name);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "erase of a bad block fails with EIO",
                        "erase of a range that holds a bad block fails with EIO",
                        "MEMGETBADBLOCK is positive for a bad block and 0 for a good one",
                    }));
}

TEST(MemoryPlatform, BadBlockTakesWritesStoresNothingAndReadsAFixedPattern) {
  MemoryPlatform p;
  MemoryDevice& d = p.add_device(kDev, 4);
  d.bad_blocks = {1};
  int fd = p.open(kDev, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The 0x11 in the read buffer differs from the bad-block pattern, so the comparison below also
  // proves that pread() filled the buffer.
  std::vector<unsigned char> page = bytes(kPage, 0x5A), back = bytes(kPage, 0x11);
  EXPECT_EQ(p.pwrite(fd, page.data(), kPage, kBlock), static_cast<ssize_t>(kPage));
  EXPECT_EQ(d.writes, 1);
  EXPECT_EQ(d.bad_block_writes, 1);
  // The stored bytes are still the 0xA5 of a new device, while a read of the same page reports
  // 0x00: the pattern comes from the read, not from the data area.
  EXPECT_EQ(std::vector<unsigned char>(d.data.begin() + kBlock, d.data.begin() + kBlock + kPage),
            bytes(kPage, testsupport::kUnerasedFill));
  EXPECT_EQ(p.pread(fd, back.data(), kPage, kBlock), static_cast<ssize_t>(kPage));
  EXPECT_EQ(back, bytes(kPage, testsupport::kBadBlockFill));
  // An erase over it stops there, the blocks before it erased.
  errno = 0;
  // The range covers blocks 0 to 2. Block 0 is erased, block 1 stops the call, and block 2 is not
  // reached, so its first byte keeps the unerased fill.
  EXPECT_EQ(p.mtd_erase(fd, 0, 3 * kBlock), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(d.erases, 1);
  EXPECT_EQ(d.data[kBlock - 1], 0xFF);
  EXPECT_EQ(d.data[2 * kBlock], testsupport::kUnerasedFill);
  p.close(fd);
}

TEST(MemoryPlatform, FaultsActOnTheNthPageOfAMultiPageTransfer) {
  MemoryPlatform p;
  MemoryDevice& d = p.add_device(kDev, 2);
  int fd = p.open(kDev, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Programming can only clear bits, so without this erase 0x3C written over 0xA5 would read back
  // as 0x24.
  ASSERT_EQ(p.mtd_erase(fd, 0, kBlock), 0);
  std::vector<unsigned char> data = bytes(4 * kPage, 0x3C), back(4 * kPage);
  // The third page fails: the call fails, the two before it are programmed.
  d.fail_write_at = 2;
  errno = 0;
  EXPECT_EQ(p.pwrite(fd, data.data(), data.size(), 0), -1);
  EXPECT_EQ(errno, EIO);
  // The failing page is counted as well: pages 0, 1 and 2 were tried, page 3 was not.
  EXPECT_EQ(d.writes, 3);
  EXPECT_EQ(d.data[2 * kPage - 1], 0x3C);
  EXPECT_EQ(d.data[2 * kPage], 0xFF);
  // Reads count pages the same way: the second page of the next read has
  // its middle byte flipped, the fourth fails.
  d.flip_read_at = 1;
  ASSERT_EQ(p.pread(fd, back.data(), 2 * kPage, 0), static_cast<ssize_t>(2 * kPage));
  EXPECT_EQ(back[kPage / 2], 0x3C);
  // The middle byte of the second page is at 2048 + 1024, and the flip turns 0x3C into 0x2C.
  EXPECT_EQ(back[kPage + kPage / 2], 0x3C ^ 0x10);
  // Undoing the flip lets one comparison of the whole buffer show that no other byte changed.
  back[kPage + kPage / 2] = 0x3C;
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 2 * kPage),
            bytes(2 * kPage, 0x3C));
  d.fail_read_at = 3;
  errno = 0;
  // The count runs on across calls. The read above used numbers 0 and 1, so this one has 2 and 3,
  // and the fault hits its second page.
  EXPECT_EQ(p.pread(fd, back.data(), 2 * kPage, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(d.reads, 4);
  p.close(fd);
}

TEST(MemoryPlatform, ReadAndWriteFollowThePositionAndOtherDescriptorsAreNoDevices) {
  MemoryPlatform p;
  p.add_device(kDev, 2);
  p.put_file("/tmp/file", "plain");
  int fd = p.open(kDev, O_RDWR, 0);
  int file = p.open("/tmp/file", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_GE(file, 0);
  EXPECT_EQ(p.open_count(), 2);
  ASSERT_EQ(p.mtd_erase(fd, 0, kBlock), 0);
  std::vector<unsigned char> page = bytes(kPage, 0x42), back(kPage);
  EXPECT_EQ(p.lseek(fd, kPage, SEEK_SET), kPage);
  EXPECT_EQ(p.write(fd, page.data(), kPage), static_cast<ssize_t>(kPage));
  // The write moved the position to 2 * kPage, and one page back is where it began. The cast comes
  // before the minus because kPage is unsigned: negated as it is, it would be 4294965248 instead
  // of -2048.
  EXPECT_EQ(p.lseek(fd, -static_cast<off_t>(kPage), SEEK_CUR), kPage);
  EXPECT_EQ(p.read(fd, back.data(), kPage), static_cast<ssize_t>(kPage));
  EXPECT_EQ(back, page);
  // The device size itself is a valid position. The write below depends on the position being left
  // there.
  EXPECT_EQ(p.lseek(fd, 0, SEEK_END), 2 * kBlock);
  // Writes at the end have no space, no transfer starts before the start,
  // and a file descriptor takes no MTD request.
  errno = 0;
  EXPECT_EQ(p.write(fd, page.data(), kPage), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(p.pread(fd, back.data(), kPage, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  platform::MtdInfo info;
  errno = 0;
  EXPECT_EQ(p.mtd_get_info(file, &info), -1);
  EXPECT_EQ(errno, ENOTTY);
  char text[8] = {};
  // Eight bytes are asked for and the file holds five. The zeroed buffer supplies the terminator
  // for the string comparison.
  EXPECT_EQ(p.read(file, text, sizeof(text)), 5);
  EXPECT_STREQ(text, "plain");
  p.close(file);
  p.close(fd);
  EXPECT_EQ(p.open_count(), 0);
}

TEST(MemoryPlatform, EraseToolErasesTheGoodBlocksOfItsRange) {
  struct Case {
    const char* command;
    int status;
    std::vector<unsigned char> erased;  // per block: 1 erased
  };
  // The start may be hexadecimal or decimal: 0x40000 is block 2, and 131072 is block 1, which is
  // bad and is passed over, leaving blocks 2 and 3. A start of 4096 is inside a block and is
  // refused with nothing erased. The failing status is 1 << 8 because wait statuses carry the exit
  // code in the second byte.
  const std::vector<Case> cases = {
      {"/usr/sbin/flash_erase /dev/mtd4 0 0", 0, {1, 0, 1, 1}},
      {"/usr/sbin/flash_erase /dev/mtd4 0x40000 1", 0, {0, 0, 1, 0}},
      {"/usr/sbin/flash_erase /dev/mtd4 131072 0", 0, {0, 0, 1, 1}},
      {"/usr/sbin/flash_erase /dev/mtd5 0 0", 1 << 8, {0, 0, 0, 0}},
      {"/usr/sbin/flash_erase /dev/mtd4 4096 0", 1 << 8, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    MemoryPlatform p;
    MemoryDevice& d = p.add_device(kDev, 4);
    d.bad_blocks = {1};
    EXPECT_EQ(p.run_command(c.command), c.status);
    EXPECT_EQ(p.commands, std::vector<std::string>{c.command});
    for (uint32_t b = 0; b < 4; ++b) {
      EXPECT_EQ(d.data[b * kBlock + kBlock - 1],
                c.erased[b] != 0 ? 0xFF : testsupport::kUnerasedFill)
          << "block " << b;
    }
  }
  // A scripted status wins over the emulation.
  MemoryPlatform p;
  MemoryDevice& d = p.add_device(kDev, 1);
  // The key is a prefix of the command below, which would otherwise erase the device's one block.
  p.command_status["/usr/sbin/flash_erase"] = 1 << 8;
  EXPECT_EQ(p.run_command("/usr/sbin/flash_erase /dev/mtd4 0 0"), 1 << 8);
  EXPECT_EQ(d.erases, 0);
}

}  // namespace
