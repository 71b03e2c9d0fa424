// A power cut at every flash mutation of `update -S 2`: whatever the cut
// leaves, the board boots a kernel and a root file system of the same bank.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <string>

#include "sim/board.h"
#include "tests/support/support.h"

namespace {

struct Booted {
  bool ok = false;
  int bank = 0;
  int kernel = 0;
  int root = 0;
  std::string text;
};

Booted boot(const std::string& board) {
  Booted b;
  b.ok = sim::boot_board(board, &b.text) == 0;
  if (b.ok && sscanf(b.text.c_str(), "booted bank %d: kernel ker%d \"%*[^\"]\", rootfs fs%d",
                     &b.bank, &b.kernel, &b.root) != 3) {
    b.ok = false;
  }
  return b;
}

TEST(PartsSwitchSweep, EveryPowerCutLeavesOneWholeBank) {
  testsupport::TempDir dir;
  int cuts = 0;
  int old_bank = 0;
  int new_bank = 0;
  bool finished = false;
  for (int n = 0; n < 100000 && !finished; n++) {
    SCOPED_TRACE("power cut after " + std::to_string(n) + " mutations");
    const std::string board = dir / ("board" + std::to_string(n));
    ASSERT_EQ(sim::create_board(board, {}), 0);
    ASSERT_EQ(sim::arm_faults(board, {"power-cut-after=" + std::to_string(n)}), 0);
    testsupport::ProcessResult r =
        testsupport::run({testsupport::tool("update"), "-S", "2"}, {"UPDATE_BOARD=" + board});
    ASSERT_EQ(sim::clear_faults(board), 0);
    Booted b = boot(board);
    ASSERT_TRUE(b.ok) << b.text;
    ASSERT_EQ(b.kernel, b.bank) << b.text;
    ASSERT_EQ(b.root, b.bank) << b.text;
    if (r.exited) {
      // No cut: the switch ran to its reboot.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(b.bank, 2) << b.text;
      finished = true;
    } else {
      ASSERT_EQ(r.signal, SIGKILL);
      cuts++;
      ASSERT_TRUE(b.bank == 1 || b.bank == 2) << b.text;
      (b.bank == 1 ? old_bank : new_bank)++;
    }
    testsupport::remove_tree(board);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(cuts, 0);
  // Early cuts leave the old settings; cuts late in the second copy's write
  // leave the new ones in the first copy.
  EXPECT_GT(old_bank, 0);
  EXPECT_GT(new_bank, 0);
  RecordProperty("cuts", cuts);
  RecordProperty("old_bank", old_bank);
  RecordProperty("new_bank", new_bank);
}

}  // namespace
