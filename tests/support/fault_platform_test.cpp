// The wrapper's counted faults: the Nth page programmed or block erased on a
// path fails once, the units of the same request before it done, those
// after it not, and other paths untouched.
#include "tests/support/fault_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "tests/support/memory_platform.h"

namespace {

using testsupport::FaultPlatform;
using testsupport::MemoryDevice;
using testsupport::MemoryPlatform;

constexpr uint32_t kPage = 512;
constexpr uint32_t kBlock = 4 * kPage;
constexpr const char* kDev = "/dev/mtd3";
constexpr const char* kOther = "/dev/mtd4";

// Pages of `d` from `first` on that hold `value` throughout.
int pages_holding(const MemoryDevice& d, uint32_t first, uint32_t count, unsigned char value) {
  int n = 0;
  for (uint32_t p = first; p < first + count; ++p) {
    bool all = true;
    for (uint32_t i = 0; i < kPage; ++i) all = all && d.data[p * kPage + i] == value;
    n += all ? 1 : 0;
  }
  return n;
}

TEST(FaultPlatform, TheNthPageProgrammedFailsOnceAndKeepsThePagesBeforeIt) {
  struct Case {
    const char* what;
    bool positioned;  // pwrite, else write after a seek
    int failing;      // page index counted from the first program on the path
  };
  const Case cases[] = {
      {"the first page of the first request", true, 0},
      {"inside the second request", true, 5},
      {"the last page of the second request", false, 7},
      {"past every request: nothing fails", false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryPlatform memory;
    MemoryDevice& d = memory.add_device(kDev, 4, kPage, 16, kBlock);
    MemoryDevice& other = memory.add_device(kOther, 4, kPage, 16, kBlock);
    d.data.assign(d.info.size, 0xFF);
    other.data.assign(other.info.size, 0xFF);
    FaultPlatform p(&memory);
    p.fail_program_at[kDev] = c.failing;
    const int fd = p.open(kDev, O_RDWR, 0);
    const int other_fd = p.open(kOther, O_RDWR, 0);
    const std::vector<unsigned char> zeros(4 * kPage, 0);
    // Two requests of four pages each, then one more of four.
    std::vector<ssize_t> results;
    for (uint32_t request = 0; request < 3; ++request) {
      const off_t at = static_cast<off_t>(request * 4 * kPage);
      errno = 0;
      if (c.positioned) {
        results.push_back(p.pwrite(fd, zeros.data(), zeros.size(), at));
      } else {
        ASSERT_EQ(p.lseek(fd, at, SEEK_SET), at);
        results.push_back(p.write(fd, zeros.data(), zeros.size()));
      }
      if (results.back() < 0) {
        EXPECT_EQ(errno, EIO);
      }
      EXPECT_EQ(p.pwrite(other_fd, zeros.data(), kPage, at), static_cast<ssize_t>(kPage));
    }
    const int failed_request = c.failing < 12 ? c.failing / 4 : -1;
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(results[static_cast<size_t>(r)],
                r == failed_request ? -1 : static_cast<ssize_t>(4 * kPage))
          << "request " << r;
    }
    // The failing page and the rest of its request stay erased.
    const uint32_t left = c.failing < 12 ? 4 - static_cast<uint32_t>(c.failing) % 4 : 0;
    EXPECT_EQ(pages_holding(d, 0, 12, 0x00), static_cast<int>(12 - left));
    if (c.failing < 12) {
      EXPECT_EQ(pages_holding(d, static_cast<uint32_t>(c.failing), left, 0xFF),
                static_cast<int>(left));
      EXPECT_EQ(p.fail_program_at.count(kDev), 0u);  // fired
    }
    EXPECT_EQ(pages_holding(other, 0, 12, 0x00), 3);
    p.close(fd);
    p.close(other_fd);
  }
}

TEST(FaultPlatform, TheNthBlockErasedFailsOnceAndKeepsTheBlocksBeforeIt) {
  MemoryPlatform memory;
  MemoryDevice& d = memory.add_device(kDev, 4, kPage, 16, kBlock);
  FaultPlatform p(&memory);
  p.fail_erase_at[kDev] = 2;
  const int fd = p.open(kDev, O_RDWR, 0);
  EXPECT_EQ(p.mtd_erase(fd, 0, kBlock), 0);  // block 0: the first counted
  errno = 0;
  EXPECT_EQ(p.mtd_erase(fd, kBlock, 3 * kBlock), -1);  // blocks 1, 2, 3: 2 fails
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pages_holding(d, 0, 8, 0xFF), 8);                        // blocks 0 and 1
  EXPECT_EQ(pages_holding(d, 8, 8, testsupport::kUnerasedFill), 8);  // 2 and 3 not
  EXPECT_EQ(p.mtd_erase(fd, 2 * kBlock, 2 * kBlock), 0);             // it fired once
  EXPECT_EQ(pages_holding(d, 0, 16, 0xFF), 16);
  EXPECT_EQ(p.blocks_erased[kDev], 3);
  p.close(fd);
}

}  // namespace
