// Armed flash faults: the Nth operation of a run fails or is corrupted, and a
// power cut leaves exactly N mutations applied, the next one torn, and kills
// the process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 128 * 1024;
// 131072 / 2048 gives 64 pages in each block.
constexpr uint32_t kPagesPerBlock = kBlock / kPage;

// The faults are armed in the board directory before a platform is made on it, so the first run
// already meets them. A failed step is recorded but does not stop the test, and the path is
// returned all the same.
std::string create(const TempDir& dir, const std::vector<std::string>& faults = {}) {
  std::string board = dir / "board";
  EXPECT_EQ(sim::create_board(board, {}), 0);
  if (!faults.empty()) {
    EXPECT_EQ(sim::arm_faults(board, faults), 0);
  }
  return board;
}

// The result of pread goes out through n and is not checked here, so a caller can expect a
// failure. After a failed read the returned page means nothing.
std::vector<unsigned char> read_page(platform::Platform& p, int fd, uint32_t at, ssize_t* n) {
  std::vector<unsigned char> page(kPage);
  *n = p.pread(fd, page.data(), kPage, at);
  return page;
}

TEST(FlashFaults, NthOperationOfTheRunFails) {
  TempDir dir;
  std::string board = create(dir, {"fail-read=3", "fail-program=2", "fail-erase=2"});
  // Nothing is armed again between the two passes, so the second one also shows that a fired fault
  // stays armed for the next run.
  for (int run = 0; run < 2; run++) {  // every run counts from its start
    auto p = sim::make_board_platform(board);
    int fd = p->open("/dev/mtd7", O_RDWR, 0);
    ssize_t n;
    read_page(*p, fd, 0, &n);
    EXPECT_EQ(n, static_cast<ssize_t>(kPage));
    read_page(*p, fd, kPage, &n);
    EXPECT_EQ(n, static_cast<ssize_t>(kPage));
    // Cleared first, so that EIO below can only come from this read.
    errno = 0;
    read_page(*p, fd, 0, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EIO);
    // The fault hits the third read alone; the fourth, at the same offset, works again.
    read_page(*p, fd, 0, &n);
    EXPECT_EQ(n, static_cast<ssize_t>(kPage));

    // Erase 1 passes, erase 2 fails and erase 3, the same request again, passes. Block 0 has to be
    // erased here because the program checks below rely on its pages reading 0xFF.
    EXPECT_EQ(p->mtd_erase(fd, 0, kBlock), 0);
    errno = 0;
    EXPECT_EQ(p->mtd_erase(fd, kBlock, kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(p->mtd_erase(fd, kBlock, kBlock), 0);

    std::vector<unsigned char> zeros(kPage, 0);
    EXPECT_EQ(p->pwrite(fd, zeros.data(), kPage, 0), static_cast<ssize_t>(kPage));
    errno = 0;
    EXPECT_EQ(p->pwrite(fd, zeros.data(), kPage, kPage), -1);
    EXPECT_EQ(errno, EIO);
    // A zero program that had reached the flash would show as 0x00 bytes here. This is the fifth
    // read of the run, so the read fault is already behind it.
    std::vector<unsigned char> page = read_page(*p, fd, kPage, &n);
    EXPECT_EQ(page, std::vector<unsigned char>(kPage, 0xFF));  // the failed program kept nothing
    // One read, one erase and one program failed in this run. A count carried over from the first
    // pass would give 6 in the second.
    EXPECT_EQ(sim::board_figures(*p)->failed_operations, 3u);
    p->close(fd);
  }
}

TEST(FlashFaults, FlipReadFlipsOneBitOfTheNthPageRead) {
  TempDir dir;
  std::string board = create(dir, {"flip-read=2"});
  auto p = sim::make_board_platform(board);
  int fd = p->open("/dev/mtd3", O_RDONLY, 0);  // ker1: the image
  ssize_t n;
  std::vector<unsigned char> first = read_page(*p, fd, 0, &n);
  std::vector<unsigned char> flipped = read_page(*p, fd, 0, &n);
  std::vector<unsigned char> again = read_page(*p, fd, 0, &n);
  // The reads before and after the flipped one agree, so the flip touched only the returned data
  // and not the stored page.
  EXPECT_EQ(first, again);
  int bits = 0;
  // XOR leaves a 1 for each differing bit: 0x10 against 0x12 gives 0x02, which counts as one.
  for (uint32_t i = 0; i < kPage; i++) bits += __builtin_popcount(first[i] ^ flipped[i]);
  EXPECT_EQ(bits, 1);
  p->close(fd);
}

// What one page of the two cfg blocks holds.
enum PageState { kZero, kErased, kWritten, kTornProgram };

// The page must be uniform over its whole length, or over each half for a torn program, so one
// stray byte is enough to rule a state out.
PageState classify(const std::vector<unsigned char>& page) {
  auto all = [&](size_t from, size_t to, unsigned char v) {
    for (size_t i = from; i < to; i++)
      if (page[i] != v) return false;
    return true;
  };
  if (all(0, kPage, 0x00)) return kZero;
  if (all(0, kPage, 0xFF)) return kErased;
  if (all(0, kPage, 0x0F)) return kWritten;
  if (all(0, kPage / 2, 0x0F) && all(kPage / 2, kPage, 0xFF)) return kTornProgram;
  return static_cast<PageState>(-1);
}

// The writer erases block 0, programs its 64 pages, then block 1: mutation
// k (from 0) is an erase when k % 65 == 0. The model after N applied
// mutations and a torn one.
std::vector<PageState> model(uint64_t applied, bool torn) {
  // Pages no mutation reached stay kZero, because the test fills both blocks with 0x00 before the
  // writer runs.
  std::vector<PageState> pages(2 * kPagesPerBlock, kZero);
  const uint64_t per_block = kPagesPerBlock + 1;
  // A torn mutation adds one more pass, with k equal to applied. For 33 applied, k = 0 erases, k =
  // 1 to 32 write pages 0 to 31, and k = 33 tears page 32.
  for (uint64_t k = 0; k < applied + (torn ? 1 : 0); k++) {
    bool is_torn = torn && k == applied;
    uint64_t block = k / per_block, step = k % per_block;
    if (step == 0) {
      // A torn erase clears only the first half of the block: with 65 applied, pages 64 to 95
      // become erased and 96 to 127 keep their zeros.
      uint64_t count = is_torn ? kPagesPerBlock / 2 : kPagesPerBlock;
      for (uint64_t i = 0; i < count; i++) pages[block * kPagesPerBlock + i] = kErased;
    } else {
      // Step 0 was the erase, so step 1 programs page 0 of the block.
      pages[block * kPagesPerBlock + step - 1] = is_torn ? kTornProgram : kWritten;
    }
  }
  return pages;
}

TEST(FlashFaults, PowerCutLeavesExactlyNMutationsAndATornOneAndKills) {
  const uint64_t total = 2 * (kPagesPerBlock + 1);
  // The cut falls in turn on the erase of block 0, its first program, one in the middle, its last,
  // the erase of block 1, its first program and its last. With 130 nothing is left to cut.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{33}, uint64_t{64}, uint64_t{65},
                     uint64_t{66}, total - 1, total}) {
    TempDir dir;
    std::string board = create(dir);
    {
      auto p = sim::make_board_platform(board);  // cfg starts all 0x00
      int fd = p->open("/dev/mtd7", O_RDWR, 0);
      std::vector<unsigned char> zeros(kPage, 0);
      for (uint32_t at = 0; at < 2 * kBlock; at += kPage)
        ASSERT_EQ(p->pwrite(fd, zeros.data(), kPage, at), static_cast<ssize_t>(kPage));
      p->close(fd);
    }
    // Armed only after the fill above, whose 128 programs would otherwise set off the cut and kill
    // the test itself.
    ASSERT_EQ(sim::arm_faults(board, {"power-cut-after=" + std::to_string(n)}), 0);
    // The writer runs as a process of its own because the cut ends it with SIGKILL.
    testsupport::ProcessResult r =
        testsupport::run({testsupport::tool("sim_writer"), board, "/dev/mtd7", "2", "0x0f"});
    bool cut = n < total;
    if (cut) {
      EXPECT_FALSE(r.exited) << "n=" << n;
      EXPECT_EQ(r.signal, SIGKILL) << "n=" << n;
    } else {
      EXPECT_TRUE(r.exited && r.status == 0) << "n=" << n << r.err;
    }
    // The figures are those of the writer's run (killed or not).
    sim::Figures f;
    // Taken before the board is opened again below, while the writer's run is still the last one.
    ASSERT_EQ(sim::last_run_figures(board, &f), 0);
    EXPECT_EQ(f.power_cut, cut) << "n=" << n;
    // The torn mutation is not counted, so the figure is n with or without a cut.
    EXPECT_EQ(f.mutations, n) << "n=" << n;
    std::vector<PageState> expected = model(n, cut);
    auto p = sim::make_board_platform(board);
    int fd = p->open("/dev/mtd7", O_RDONLY, 0);
    for (uint32_t i = 0; i < 2 * kPagesPerBlock; i++) {
      ssize_t got;
      std::vector<unsigned char> page = read_page(*p, fd, i * kPage, &got);
      ASSERT_EQ(classify(page), expected[i]) << "n=" << n << " page " << i;
    }
    p->close(fd);
    std::string conf = read_file(board + "/board.conf");
    if (cut) {
      // The board lost power once: the cut is disarmed.
      EXPECT_EQ(conf.find("power-cut-after"), std::string::npos) << "n=" << n;
    } else {
      // The run ended before the cut was due, so it stays armed.
      EXPECT_NE(conf.find("power-cut-after"), std::string::npos);
    }
  }
}

}  // namespace
