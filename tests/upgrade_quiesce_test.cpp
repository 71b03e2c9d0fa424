// Quiescing the AI partition during whole upgrades on a simulated board.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

const char* const kNand4 = "ubi1:model /mnt/nand4 ubifs rw,relatime 0 0\n";
const char* const kNand5 = "ubi1:data /mnt/nand5 ubifs rw,relatime 0 0\n";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Leaves only the given AI mounts in the board's mount table.
void set_ai_mounts(const Board& board, const std::vector<std::string>& lines) {
  std::string mounts = read_file(board.root("/proc/mounts"));
  for (const char* line : {kNand4, kNand5}) {
    size_t at = mounts.find(line);
    if (at != std::string::npos) mounts.erase(at, strlen(line));
  }
  for (const std::string& line : lines) mounts += line;
  testsupport::write_file(board.root("/proc/mounts"), mounts);
}

struct Upgrade {
  Board board;
  Release release;
  Upgrade() {
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    spec.kernel_size = 40000;
    spec.fs_size = 90000;
    release = pack(board, spec);
  }
  ProcessResult run() const { return board.update({"-u", release.image}); }
};

const std::vector<std::string> kGiveUpCommands = {
    "lsof | grep nand > /mnt/nand/lsof.txt",
    "killall -9 platerd;",
    "killall -9 platerd_tw",
    "killall -9 platerd_can",
    "killall -9 platerd_chn",
    "killall -9 vizord",
    "killall -9 mediad",
    "ubidetach -d 1 /dev/ubi_ctrl",
    "/usr/sbin/flash_erase /dev/mtd4 0 0",
};

constexpr uint64_t kPauseUs = 2000000;

// Virtual time an upgrade sleeps outside the quiescing (the gate's short
// register polls): that of an upgrade on a board without AI mounts.
uint64_t other_sleep() {
  static const uint64_t us = [] {
    Upgrade u;
    set_ai_mounts(u.board, {});
    EXPECT_EQ(u.run().status, 0);
    return u.board.figures().slept_us;
  }();
  return us;
}

TEST(UpgradeQuiesce, MountsThatGoAwayCostOneWaitPerMatchingEntry) {
  ASSERT_LT(other_sleep(), kPauseUs);
  struct Case {
    const char* name;
    std::vector<std::string> mounts;
    uint64_t waits;
    size_t passes;  // reads of the mount table
  };
  const std::vector<Case> cases = {
      {"no AI mount", {}, 0, 1},
      {"nand4 goes after one unmount", {kNand4}, 1, 2},
      {"both listed, both go at the first unmount", {kNand4, kNand5}, 2, 2},
      // Directories that only contain the mount points' names are not theirs.
      {"unrelated mounts naming nand4 and nand5",
       {"tmpfs /tmp/nand4cache tmpfs rw 0 0\n", "ubi1:data /media/nand5 ubifs rw 0 0\n"},
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upgrade u;
    set_ai_mounts(u.board, c.mounts);
    ProcessResult r = u.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u.board.figures().slept_us, other_sleep() + c.waits * kPauseUs);
    EXPECT_EQ(count(r.out, "====== mnt_dir:[/] ======= \n"), c.passes);
    std::vector<std::string> cmds = u.board.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "ubidetach -d 1 /dev/ubi_ctrl");
    EXPECT_EQ(read_file(u.board.root("/proc/mounts")).find("/mnt/nand4"), std::string::npos);
    EXPECT_FALSE(testsupport::file_exists(u.board.root("/mnt/nand/lsof.txt")));
  }
}

TEST(UpgradeQuiesce, StuckMountGivesUpAfterSixteenMatchesStopsServicesAndGoesOn) {
  Upgrade u;
  set_ai_mounts(u.board, {kNand4});
  u.board.fault({"stuck-mount=/mnt/nand4"});
  ProcessResult r = u.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "====== mnt_dir:[/mnt/nand4] ======= \n"), 16u);
  size_t logged = r.err.find("Umount ai part more than 30.");
  ASSERT_NE(logged, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Umount ai partition more than 30.", logged), std::string::npos);
  // 15 waits between matches and one after the kills.
  EXPECT_EQ(u.board.figures().slept_us, other_sleep() + 16 * kPauseUs);
  std::vector<std::string> cmds = u.board.commands();
  ASSERT_GE(cmds.size(), kGiveUpCommands.size());
  // The give-up's own detach replaces the one after a clean pass.
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + kGiveUpCommands.size()),
            kGiveUpCommands);
  EXPECT_TRUE(testsupport::file_exists(u.board.root("/mnt/nand/lsof.txt")));
  // The run went on: both partitions written, the board boots the new bank.
  EXPECT_EQ(u.board.log(), expected_log(0, "update success!\n"));
  Boot b = u.board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 2);
  EXPECT_EQ(b.rootfs, u.release.rootfs_name);
}

TEST(UpgradeQuiesce, BothMountsStuckReachTheLimitAtTheSecondEntryOfTheEighthPass) {
  Upgrade u;
  set_ai_mounts(u.board, {kNand4, kNand5});
  u.board.fault({"stuck-mount=/mnt/nand4,/mnt/nand5"});
  ProcessResult r = u.run();
  EXPECT_EQ(r.status, 0) << r.err;
  // Two matching entries a pass: the sixteenth match is the nand5 entry of
  // the eighth pass, the last entry the loop printed.
  EXPECT_EQ(count(r.out, "====== mnt_dir:[/] ======= \n"), 8u);
  EXPECT_EQ(count(r.out, "====== mnt_dir:[/mnt/nand4] ======= \n"), 8u);
  EXPECT_EQ(count(r.out, "====== mnt_dir:[/mnt/nand5] ======= \n"), 8u);
  size_t last = r.out.rfind("====== mnt_dir:[");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(r.out.compare(last, 34, "====== mnt_dir:[/mnt/nand5] ======"), 0) << r.out;
  size_t logged = r.err.find("Umount ai part more than 30.");
  ASSERT_NE(logged, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Umount ai partition more than 30.", logged), std::string::npos);
  // 15 waits between matches and one after the kills.
  EXPECT_EQ(u.board.figures().slept_us, other_sleep() + 16 * kPauseUs);
  std::vector<std::string> cmds = u.board.commands();
  ASSERT_GE(cmds.size(), kGiveUpCommands.size());
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + kGiveUpCommands.size()),
            kGiveUpCommands);
  // Both mounts are still there, and the run went on to the new bank.
  std::string mounts = read_file(u.board.root("/proc/mounts"));
  EXPECT_NE(mounts.find(kNand4), std::string::npos);
  EXPECT_NE(mounts.find(kNand5), std::string::npos);
  EXPECT_EQ(u.board.log(), expected_log(0, "update success!\n"));
  Boot b = u.board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 2);
}

TEST(UpgradeQuiesce, GiveUpLogStandsUntilTheRunWritesItsOwn) {
  uint64_t mutations = 0;
  {
    Upgrade whole;
    set_ai_mounts(whole.board, {kNand4});
    whole.board.fault({"stuck-mount=/mnt/nand4"});
    ASSERT_EQ(whole.run().status, 0);
    mutations = whole.board.figures().mutations;
  }
  Upgrade u;
  set_ai_mounts(u.board, {kNand4});
  // A power cut half-way through the partition writes: the log still holds
  // what the give-up wrote, as the run never got to write its own.
  u.board.fault({"stuck-mount=/mnt/nand4", "power-cut-after=" + std::to_string(mutations / 2)});
  ProcessResult r = u.run();
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(u.board.log(), expected_log(255, "Umount ai part more than 30."));
  u.board.fault({"clear"});
  Boot b = u.board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 1);
}

TEST(UpgradeQuiesce, UnrelatedMountBesideAStuckOneDoesNotCountTowardsTheLimit) {
  Upgrade u;
  // /mnt/nand4 is held by the fault; the nand5 mount sits on a directory
  // that holds "nand5" but is not /mnt/nand5: only the stuck entry matches,
  // once in each of the sixteen passes.
  set_ai_mounts(u.board, {kNand4, "ubi1:data /media/nand5 ubifs rw 0 0\n"});
  u.board.fault({"stuck-mount=/mnt/nand4"});
  ProcessResult r = u.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "====== mnt_dir:[/mnt/nand4] ======= \n"), 16u);
  // The last pass gives up at the stuck entry, before the one after it.
  EXPECT_EQ(count(r.out, "====== mnt_dir:[/media/nand5] ======= \n"), 15u);
  EXPECT_EQ(count(r.out, "====== mnt_dir:[/] ======= \n"), 16u);
  EXPECT_NE(r.err.find("Umount ai partition more than 30."), std::string::npos);
  EXPECT_EQ(u.board.figures().slept_us, other_sleep() + 16 * kPauseUs);
  std::vector<std::string> cmds = u.board.commands();
  ASSERT_GE(cmds.size(), kGiveUpCommands.size());
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + kGiveUpCommands.size()),
            kGiveUpCommands);
}

TEST(UpgradeQuiesce, FailingCacheDropIsReportedAndTheRunGoesOn) {
  uint64_t syncs = 0;
  {
    Upgrade clean;
    ASSERT_EQ(clean.run().status, 0);
    syncs = clean.board.figures().syncs;
  }
  Upgrade u;
  u.board.fault({"fail-command=echo"});
  ProcessResult r = u.run();
  EXPECT_EQ(r.status, 0) << r.err;
  // Before and after each of the two jobs.
  EXPECT_EQ(count(r.err, "clean memory error!\n"), 4u);
  // No sync after a failed drop.
  EXPECT_EQ(u.board.figures().syncs, syncs - 4);
  EXPECT_EQ(u.board.figures().cache_drops, 4u);
  Boot b = u.board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 2);
}

}  // namespace
}  // namespace upgrade_test
