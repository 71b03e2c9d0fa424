// Power cuts at every flash mutation of one whole upgrade by update -u:
// after each, the boot loader must find a consistent bank (kernel and root
// file system of the same release, old or new), but for the one unprotected
// window of the boot-loader partition's rewrite, counted apart; a switch to
// the other bank after the cut is refused or boots a whole bank.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/power_cut_sweep.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

TEST(UpgradePowerCutSweep, EveryCutLeavesABootableConsistentBank) {
  TempDir work;
  const std::string tmpl = work / "template";
  {
    sim::BoardOptions options;
    ASSERT_EQ(sim::create_board(tmpl, options), 0);
  }
  Board probe;  // for the release's family and boot-loader version
  Record uboot = probe.record("uboot");
  unsigned c = (uboot.version >> 8) & 0xFF;
  ImageSpec spec;
  spec.tag = "R9";
  spec.version = version_text(probe.family(), 9, 1, 3);
  spec.kernel_size = 30000;
  spec.fs_size = 60000;
  spec.bld_version = version_text(uboot.version >> 24, 9, c, 200);
  Release rel = pack(work, tmpl + "/root", spec);

  const Boot old_boot = boot_now(tmpl);
  ASSERT_TRUE(old_boot.ok) << old_boot.text;
  const std::string old_uboot = uboot_contents(tmpl);
  const std::string new_uboot = uboot_after(rel);

  // The whole upgrade without a cut: how many mutations it makes.
  const std::string whole = work / "whole";
  copy_board(tmpl, whole);
  ProcessResult r = run({tool("update"), "-u", rel.image}, {"UPDATE_BOARD=" + whole});
  ASSERT_EQ(r.status, 0) << r.err;
  sim::Figures figures;
  ASSERT_EQ(sim::last_run_figures(whole, &figures), 0);
  const uint64_t total = figures.mutations;
  ASSERT_GT(total, 200u);
  const Boot new_boot = boot_now(whole);
  ASSERT_EQ(new_boot.kernel, rel.kernel_name);

  const Install update = [&](const std::string& dir) {
    return run({tool("update"), "-u", rel.image}, {"UPDATE_BOARD=" + dir});
  };
  const std::vector<CutOutcome> outcomes =
      sweep_power_cuts(work.path(), tmpl, total, update, old_uboot, new_uboot);
  const SweepTally t = judge_cuts(outcomes, old_boot, new_boot);
  // Cuts inside the rewrite of bank 2 refuse the switch to it; cuts before
  // the marker's store and after the final switch allow it.
  EXPECT_GT(t.refused, 0u);
  EXPECT_GT(t.switched, 0u);
  EXPECT_GT(t.old_count, 0u);
  EXPECT_GT(t.new_count, 0u);
  // The unprotected window: the single boot-loader partition being erased
  // and rewritten. A cut there leaves a boot loader that is neither the old
  // nor the new one, and the board does not boot: its boot loader has no
  // second copy. Every other cut boots.
  EXPECT_GT(t.partial, 0u);
  EXPECT_EQ(t.old_count + t.new_count + t.partial, total + 1);
  print_tally("power-cut sweep", total, t);
  RecordProperty("cuts", static_cast<int>(total));
  RecordProperty("boot_loader_window_cuts", static_cast<int>(t.partial));
}

}  // namespace
}  // namespace upgrade_test
