#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/upgrade_log.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"
#include "upgrade/upgrade.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The whole sequence of a run that gives up, in order. The detach appears once: it comes from
// stop_nand_services, as the early return skips the one at the end of umount_ai_partition.
const std::vector<std::string> kServiceCommands = {
    "lsof | grep nand > /mnt/nand/lsof.txt",
    "killall -9 platerd;",
    "killall -9 platerd_tw",
    "killall -9 platerd_can",
    "killall -9 platerd_chn",
    "killall -9 vizord",
    "killall -9 mediad",
    "ubidetach -d 1 /dev/ubi_ctrl",
};

// The board is declared first because the installed platform takes its address, and it is
// destroyed last for the same reason. Both AI directories exist, so the access checks before each
// unmount pass.
struct Quiet {
  testsupport::MemoryPlatform board;
  testsupport::ScopedPlatform installed{&board};
  Quiet() {
    testsupport::make_dirs(board.host("/mnt/nand"));
    testsupport::make_dirs(board.host("/mnt/nand4"));
    testsupport::make_dirs(board.host("/mnt/nand5"));
  }
};

TEST(Quiesce, NoAiMountIsOnePassWithoutWaiting) {
  Quiet q;
  q.board.mount_passes = {{"/", "/mnt/nand", "/mnt/nand3"}};
  CaptureStdout();
  EXPECT_EQ(umount_ai_partition(), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "====== mnt_dir:[/] ======= \n====== mnt_dir:[/mnt/nand] ======= \n"
            "====== mnt_dir:[/mnt/nand3] ======= \n");
  EXPECT_EQ(q.board.mount_reads, 1);
  EXPECT_EQ(q.board.clock_us, 0u);
  EXPECT_TRUE(q.board.unmounted.empty());
  // The detach runs even when there was nothing to unmount.
  EXPECT_EQ(q.board.commands, std::vector<std::string>{"ubidetach -d 1 /dev/ubi_ctrl"});
}

TEST(Quiesce, MountThatGoesAfterOneUnmountCostsOneWait) {
  Quiet q;
  q.board.mount_passes = {{"/", "/mnt/nand4"}, {"/"}};
  EXPECT_EQ(umount_ai_partition(), 0);
  EXPECT_EQ(q.board.mount_reads, 2);
  EXPECT_EQ(q.board.clock_us, 2000000u);
  // A match on either mount point unmounts both, although only nand4 was listed.
  EXPECT_EQ(q.board.unmounted, (std::vector<std::string>{"/mnt/nand4", "/mnt/nand5"}));
  EXPECT_EQ(q.board.commands, std::vector<std::string>{"ubidetach -d 1 /dev/ubi_ctrl"});
}

TEST(Quiesce, StuckMountGivesUpAtTheSixteenthMatchAndStopsServices) {
  Quiet q;
  // The single pass listed here is returned again for every later read, which makes the mount look
  // stuck.
  q.board.mount_passes = {{"/", "/mnt/nand4"}};
  CaptureStderr();
  EXPECT_EQ(umount_ai_partition(), -17);
  // The first sentence is printed by write_upgrade_log, the second by the unmount loop itself.
  EXPECT_EQ(GetCapturedStderr(), "Umount ai part more than 30.Umount ai partition more than 30.");
  EXPECT_EQ(q.board.mount_reads, 16);
  // 15 waits between the matches and one after the kills.
  EXPECT_EQ(q.board.clock_us, 16 * 2000000u);
  EXPECT_EQ(q.board.commands, kServiceCommands);
  std::string log = testsupport::read_file(q.board.host(kUpgradeLogPath));
  // Fatal on purpose: substr(256) below would throw on a shorter file. The code's text starts at
  // byte 0 and the message at byte 256, each ended by a NUL, hence the explicit lengths (28
  // characters + 1).
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(log.substr(0, 5), std::string("255\n\0", 5));
  EXPECT_EQ(log.substr(256, 29), std::string("Umount ai part more than 30.\0", 29));
}

TEST(Quiesce, BothMountsStuckReachTheLimitInTheEighthPass) {
  Quiet q;
  q.board.mount_passes = {{"/mnt/nand4", "/", "/mnt/nand5"}};
  CaptureStderr();
  EXPECT_EQ(umount_ai_partition(), -17);
  GetCapturedStderr();
  // Two matches a pass reach the 16th match in pass 8. Each match unmounts both directories before
  // the limit is tested, so 16 * 2 = 32 calls.
  EXPECT_EQ(q.board.mount_reads, 8);
  EXPECT_EQ(q.board.unmounted.size(), 32u);
  EXPECT_EQ(q.board.commands, kServiceCommands);
}

TEST(Quiesce, LookalikeMountDirectoriesAreNotMatched) {
  Quiet q;
  // Mount points are compared as whole strings, so even a directory below /mnt/nand5 does not
  // count.
  q.board.mount_passes = {{"/media/nand4data", "/tmp/nand4cache", "/mnt/nand5/sub", "/mnt/nand"}};
  CaptureStderr();
  EXPECT_EQ(umount_ai_partition(), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(q.board.mount_reads, 1);
}

TEST(Quiesce, UnreadableMountTableIsReportedAndNothingIsDetached) {
  Quiet q;
  q.board.mounts_fail = true;
  CaptureStderr();
  // The same code as giving up on a stuck mount; only the message and the missing commands tell
  // the two apart.
  EXPECT_EQ(umount_ai_partition(), -17);
  EXPECT_EQ(GetCapturedStderr(), "Open /proc/mounts failed.");
  EXPECT_TRUE(q.board.commands.empty());
}

TEST(Quiesce, CleanMemoryDropsCachesThenSyncsAndStopsAtAFailedDrop) {
  Quiet q;
  EXPECT_EQ(clean_memory(), 0);
  EXPECT_EQ(q.board.drops, 1);
  EXPECT_EQ(q.board.syncs, 1);
  q.board.drop_result = -1;
  CaptureStderr();
  EXPECT_EQ(clean_memory(), -1);
  EXPECT_EQ(GetCapturedStderr(), "clean memory error!\n");
  // Still 1 from the first call: a failed drop returns before the sync.
  EXPECT_EQ(q.board.syncs, 1);
  // Neither runs a process.
  EXPECT_TRUE(q.board.commands.empty());
}

}  // namespace
