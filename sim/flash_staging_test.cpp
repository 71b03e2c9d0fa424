// The board stages consecutive page programs and stores them in one host
// write: what a run programmed must still be seen exactly as programmed by
// the same run, by another opener of the board once the device is closed or
// synced, and by the next run after a power cut or a failed program.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::TempDir;

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPagesPerBlock = kBlock / kPage;
constexpr const char* kCfg = "/dev/mtd7";

// A default board whose cfg partition's first block is erased.
std::string erased_board(const TempDir& dir) {
  std::string board = dir / "board";
  EXPECT_EQ(sim::create_board(board, {}), 0);
  auto p = sim::make_board_platform(board);
  int fd = p->open(kCfg, O_RDWR, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(p->mtd_erase(fd, 0, kBlock), 0);
  p->close(fd);
  return board;
}

// Page i of a pattern that differs from page to page and from 0xFF.
std::vector<unsigned char> pattern(uint32_t i) {
  std::vector<unsigned char> page(kPage);
  for (uint32_t b = 0; b < kPage; b++) page[b] = static_cast<unsigned char>((i * 7 + b) & 0x7F);
  return page;
}

std::vector<unsigned char> page_at(platform::Platform& p, int fd, uint32_t index) {
  std::vector<unsigned char> page(kPage);
  EXPECT_EQ(p.pread(fd, page.data(), kPage, index * kPage), static_cast<ssize_t>(kPage));
  return page;
}

// Reads the first block of cfg through a new run on the board.
std::vector<std::vector<unsigned char>> pages_seen_by_another_run(const std::string& board) {
  auto p = sim::make_board_platform(board);
  int fd = p->open(kCfg, O_RDONLY, 0);
  std::vector<std::vector<unsigned char>> pages;
  for (uint32_t i = 0; i < kPagesPerBlock; i++) pages.push_back(page_at(*p, fd, i));
  p->close(fd);
  return pages;
}

const std::vector<unsigned char> kErased(kPage, 0xFF);

TEST(FlashStaging, PagesWrittenOneCallEachAreSeenByTheRunAndByOthersAfterCloseOrSync) {
  // How the writer leaves the device before another run looks at it.
  enum Handoff { kClose, kSync };
  for (Handoff handoff : {kClose, kSync}) {
    TempDir dir;
    std::string board = erased_board(dir);
    auto p = sim::make_board_platform(board);
    int fd = p->open(kCfg, O_RDWR, 0);
    for (uint32_t i = 0; i < 5; i++) {
      std::vector<unsigned char> data = pattern(i);
      ASSERT_EQ(p->pwrite(fd, data.data(), kPage, i * kPage), static_cast<ssize_t>(kPage));
    }
    // The same run reads its own programs, also the one just made.
    EXPECT_EQ(page_at(*p, fd, 4), pattern(4));
    EXPECT_EQ(page_at(*p, fd, 0), pattern(0));
    // A program ANDs into a page programmed before.
    std::vector<unsigned char> mask(kPage, 0x0F);
    ASSERT_EQ(p->pwrite(fd, mask.data(), kPage, 2 * kPage), static_cast<ssize_t>(kPage));
    std::vector<unsigned char> anded = pattern(2);
    for (auto& b : anded) b &= 0x0F;
    std::vector<unsigned char> data = pattern(5);
    ASSERT_EQ(p->pwrite(fd, data.data(), kPage, 5 * kPage), static_cast<ssize_t>(kPage));
    if (handoff == kClose) {
      p->close(fd);
    } else {
      p->sync();
    }
    // Another opener of the board, while the writer's run goes on.
    auto pages = pages_seen_by_another_run(board);
    for (uint32_t i = 0; i < kPagesPerBlock; i++) {
      const std::vector<unsigned char>& want = i == 2 ? anded : i < 6 ? pattern(i) : kErased;
      EXPECT_EQ(pages[i], want) << "handoff " << handoff << " page " << i;
    }
    EXPECT_EQ(sim::board_figures(*p)->page_programs, 7u);
    EXPECT_EQ(sim::board_figures(*p)->reprograms, 1u);
    if (handoff == kSync) p->close(fd);
  }
}

TEST(FlashStaging, AnEraseAfterStagedProgramsLeavesTheBlockErased) {
  TempDir dir;
  std::string board = erased_board(dir);
  {
    auto p = sim::make_board_platform(board);
    int fd = p->open(kCfg, O_RDWR, 0);
    for (uint32_t i = 0; i < 3; i++) {
      std::vector<unsigned char> data = pattern(i);
      ASSERT_EQ(p->pwrite(fd, data.data(), kPage, i * kPage), static_cast<ssize_t>(kPage));
    }
    ASSERT_EQ(p->mtd_erase(fd, 0, kBlock), 0);
    EXPECT_EQ(page_at(*p, fd, 1), kErased);
    // Programmed again after the erase: a fresh program, not a reprogram.
    std::vector<unsigned char> data = pattern(9);
    ASSERT_EQ(p->pwrite(fd, data.data(), kPage, kPage), static_cast<ssize_t>(kPage));
    EXPECT_EQ(sim::board_figures(*p)->reprograms, 0u);
    p->close(fd);
  }
  auto pages = pages_seen_by_another_run(board);
  for (uint32_t i = 0; i < kPagesPerBlock; i++)
    EXPECT_EQ(pages[i], i == 1 ? pattern(9) : kErased) << "page " << i;
}

TEST(FlashStaging, AFailedProgramKeepsThePagesBeforeItAndNothingAfter) {
  TempDir dir;
  std::string board = erased_board(dir);
  ASSERT_EQ(sim::arm_faults(board, {"fail-program=4"}), 0);
  {
    auto p = sim::make_board_platform(board);
    int fd = p->open(kCfg, O_RDWR, 0);
    for (uint32_t i = 0; i < 6; i++) {
      std::vector<unsigned char> data = pattern(i);
      errno = 0;
      ssize_t n = p->pwrite(fd, data.data(), kPage, i * kPage);
      if (i == 3) {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EIO);
      } else {
        EXPECT_EQ(n, static_cast<ssize_t>(kPage)) << "page " << i;
      }
    }
    p->close(fd);
  }
  auto pages = pages_seen_by_another_run(board);
  for (uint32_t i = 0; i < kPagesPerBlock; i++)
    EXPECT_EQ(pages[i], i == 3 || i >= 6 ? kErased : pattern(i)) << "page " << i;
  // One call of two pages failing at its second: the first stays.
  ASSERT_EQ(sim::arm_faults(board, {"fail-program=2"}), 0);
  {
    auto p = sim::make_board_platform(board);
    int fd = p->open(kCfg, O_RDWR, 0);
    std::vector<unsigned char> two(2 * kPage);
    std::vector<unsigned char> first = pattern(10), second = pattern(11);
    std::copy(first.begin(), first.end(), two.begin());
    std::copy(second.begin(), second.end(), two.begin() + kPage);
    errno = 0;
    EXPECT_EQ(p->pwrite(fd, two.data(), two.size(), 8 * kPage), -1);
    EXPECT_EQ(errno, EIO);
    p->close(fd);
  }
  pages = pages_seen_by_another_run(board);
  EXPECT_EQ(pages[8], pattern(10));
  EXPECT_EQ(pages[9], kErased);
}

// A child run that programs the first block of cfg one page per call with
// 0x0F bytes and ends normally, unless a power cut kills it.
int write_pages_one_call_each(const std::string& board) {
  pid_t pid = fork();
  if (pid == 0) {
    auto p = sim::make_board_platform(board);
    if (!p) _exit(2);
    int fd = p->open(kCfg, O_RDWR, 0);
    std::vector<unsigned char> data(kPage, 0x0F);
    for (uint32_t i = 0; i < kPagesPerBlock; i++)
      if (p->pwrite(fd, data.data(), kPage, i * kPage) != static_cast<ssize_t>(kPage)) _exit(1);
    p->close(fd);
    p.reset();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(FlashStaging, APowerCutAmongOneCallPerPageLeavesExactlyNProgramsAndATornOne) {
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{31}, uint64_t{63}, uint64_t{64}}) {
    TempDir dir;
    std::string board = erased_board(dir);
    ASSERT_EQ(sim::arm_faults(board, {"power-cut-after=" + std::to_string(n)}), 0);
    int status = write_pages_one_call_each(board);
    const bool cut = n < kPagesPerBlock;
    if (cut) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "n=" << n;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "n=" << n;
    }
    sim::Figures f;
    ASSERT_EQ(sim::last_run_figures(board, &f), 0);
    EXPECT_EQ(f.mutations, n);
    EXPECT_EQ(f.power_cut, cut);
    std::vector<unsigned char> written(kPage, 0x0F), torn(kPage, 0xFF);
    std::fill(torn.begin(), torn.begin() + kPage / 2, 0x0F);
    auto pages = pages_seen_by_another_run(board);
    for (uint32_t i = 0; i < kPagesPerBlock; i++) {
      const std::vector<unsigned char>& want = i < n ? written : i == n ? torn : kErased;
      ASSERT_EQ(pages[i], want) << "n=" << n << " page " << i;
    }
  }
}

}  // namespace
