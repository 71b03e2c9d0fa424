// Shell commands on the board: logged in order, emulated with their effects.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

// Faults are armed before the platform is made, because arm_faults sets them for the next run. `p`
// is declared after `dir` and so is destroyed first, while the directory object still exists.
struct Board {
  TempDir dir;
  std::unique_ptr<platform::Platform> p;
  explicit Board(const sim::BoardOptions& options = {},
                 const std::vector<std::string>& faults = {}) {
    EXPECT_EQ(sim::create_board(dir.path(), options), 0);
    if (!faults.empty()) {
      EXPECT_EQ(sim::arm_faults(dir.path(), faults), 0);
    }
    p = sim::make_board_platform(dir.path());
    EXPECT_NE(p, nullptr);
  }
  std::string root(const std::string& path) const { return dir.path() + "/root" + path; }
};

constexpr int kExit1 = 1 << 8;

TEST(BoardCommands, FlashEraseErasesThePartitionSkippingBadBlocks) {
  sim::BoardOptions o;
  // Bad blocks are numbered over the whole flash. ker2 starts at block 48, so block 49 is its
  // block 1, reported below at offset 0x20000.
  o.bad_blocks = {48 + 1};  // the second block of ker2
  Board b(o);
  testing::internal::CaptureStdout();
  EXPECT_EQ(b.p->run_command("/usr/sbin/flash_erase /dev/mtd4 0 0"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Skipping bad block at 00020000\n");
  // 4 MiB in 128 KiB blocks makes 32 blocks, less the one skipped.
  EXPECT_EQ(sim::board_figures(*b.p)->block_erases, 31u);
  int fd = b.p->open("/dev/mtd4", O_RDONLY, 0);
  std::vector<unsigned char> page(2048);
  ASSERT_EQ(b.p->pread(fd, page.data(), page.size(), 0), 2048);
  EXPECT_EQ(page, std::vector<unsigned char>(2048, 0xFF));  // the old image is gone
  b.p->close(fd);
  std::string out;
  EXPECT_EQ(sim::boot_board(b.dir.path(), &out), 0) << out;  // bank 1 is untouched
  // A device that does not exist: status 1.
  EXPECT_EQ(b.p->run_command("/usr/sbin/flash_erase /dev/mtd12 0 0"), kExit1);
}

// Mixes shell commands with direct platform calls: both can raise the figures, but only the shell
// commands may appear in the log.
TEST(BoardCommands, EveryCommandIsLoggedInOrderAndSyscallsAreNot) {
  Board b;
  const char* commands[] = {"ubidetach -d 1 /dev/ubi_ctrl",
                            "killall -9 platerd;",
                            "killall -9 vizord",
                            "lsof | grep nand > /mnt/nand/lsof.txt",
                            "sync",
                            "echo 3 > /proc/sys/vm/drop_caches",
                            "frobnicate --all"};
  // The results are not checked here, since some of these commands fail on purpose; a failed or
  // unknown command must be logged as well.
  for (const char* c : commands) b.p->run_command(c);
  b.p->sync();
  EXPECT_EQ(b.p->drop_caches(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(b.p->run_command("cat /proc/mtd | grep fs2 \n"), 0);
  const std::string mtd = read_file(b.root("/proc/mtd"));
  // Finds the start of the fs2 line: the newline before the name, plus one. The expected text is
  // then the whole line with its line end.
  const size_t fs2 = mtd.rfind('\n', mtd.find("\"fs2\"")) + 1;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), mtd.substr(fs2, mtd.find('\n', fs2) + 1 - fs2));
  std::string expected;
  for (const char* c : commands) expected += std::string(c) + "\n";
  // The log keeps the space after "fs2" but ends in a single newline, although the command brought
  // its own.
  expected += "cat /proc/mtd | grep fs2 \n";
  EXPECT_EQ(read_file(b.dir.path() + "/commands.log"), expected);
  const sim::Figures* f = sim::board_figures(*b.p);
  // Seven commands from the array and the cat.
  EXPECT_EQ(f->commands, 8u);
  // Only the direct sync() call counts; the shell's "sync" does nothing but return 0.
  EXPECT_EQ(f->syncs, 1u);
  EXPECT_EQ(f->cache_drops, 2u);  // the shell's echo and the call
}

// All cases run in order on one board, so a case that changed the mounts or files would affect
// those after it.
TEST(BoardCommands, EmulationTable) {
  struct Case {
    const char* command;
    int status;
    const char* output;  // what it prints on standard output
  } cases[] = {
      {"cat /proc/mtd | grep ker2 \n", 0, "mtd4: 00400000 00020000 \"ker2\"\n"},
      {"cat /proc/mtd | grep nothing \n", kExit1, ""},
      {"ubidetach -d 1 /dev/ubi_ctrl", kExit1, ""},  // the AI mounts are still there
      {"killall -9 platerd;", 0, ""},
      {"sync", 0, ""},
      {"echo 3 > /proc/sys/vm/drop_caches", 0, ""},
      {"rm -f /tmp/none", 0, ""},
      {"chmod 755 /tmp/none", kExit1, ""},
      {"frobnicate --all", 127 << 8, ""},
  };
  Board b;
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // Error messages are captured to keep them out of the test's output, then dropped; only
    // standard output and the status are compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.p->run_command(c.command), c.status) << c.command;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.command;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(b.p->run_command("cat /proc/mtd "), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), read_file(b.root("/proc/mtd")));
}

TEST(BoardCommands, EffectsOnTheBoard) {
  Board b;
  testsupport::write_file(b.root("/dev/shm/update"), "x");
  EXPECT_EQ(b.p->run_command("chmod 700 /dev/shm/update"), 0);
  struct stat st;
  ASSERT_EQ(stat(b.root("/dev/shm/update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(b.p->run_command("rm -f /dev/shm/update"), 0);
  EXPECT_FALSE(testsupport::file_exists(b.root("/dev/shm/update")));
  // The old content makes it visible that the redirection empties the file even though grep finds
  // nothing.
  testsupport::write_file(b.root("/mnt/nand/lsof.txt"), "old");
  EXPECT_EQ(b.p->run_command("lsof | grep nand > /mnt/nand/lsof.txt"), kExit1);  // grep: no line
  EXPECT_EQ(read_file(b.root("/mnt/nand/lsof.txt")), "");
  // Both mounts have to go, since either one alone keeps ubidetach failing with EBUSY.
  EXPECT_EQ(b.p->umount("/mnt/nand4"), 0);
  EXPECT_EQ(b.p->umount("/mnt/nand5"), 0);
  EXPECT_EQ(b.p->run_command("ubidetach -d 1 /dev/ubi_ctrl"), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(b.p->run_command("cat /proc/mtd"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), read_file(b.root("/proc/mtd")));
}

TEST(BoardCommands, FailCommandFaultAlsoFailsTheCacheDrop) {
  Board b({}, {"fail-command=echo"});
  EXPECT_EQ(b.p->run_command("echo 3 > /proc/sys/vm/drop_caches"), kExit1);
  // The direct call writes no log line, yet it is bound to the same fault as the shell's echo.
  EXPECT_NE(b.p->drop_caches(), 0);
  // The fault matches by prefix, so a command that starts differently still works.
  EXPECT_EQ(b.p->run_command("sync"), 0);
  Board e({}, {"fail-command=/usr/sbin/flash_erase"});
  EXPECT_EQ(e.p->run_command("/usr/sbin/flash_erase /dev/mtd4 0 0"), kExit1);
  // The fault is applied before the command is emulated, so no block is touched.
  EXPECT_EQ(sim::board_figures(*e.p)->block_erases, 0u);
  EXPECT_EQ(e.p->drop_caches(), 0);
  // The failed command is logged, while the drop_caches() call after it adds nothing.
  EXPECT_EQ(read_file(e.dir.path() + "/commands.log"), "/usr/sbin/flash_erase /dev/mtd4 0 0\n");
}

TEST(BoardCommands, RebootEndsTheProcessAtOnceWithAPendingReboot) {
  Board b;
  // The statement runs in a child process. If run_command returned, the child would print a line
  // and exit with 3, breaking both the exit code and the empty-stderr pattern.
  EXPECT_EXIT(
      {
        b.p->run_command("reboot");
        fprintf(stderr, "still running\n");
        exit(3);
      },
      testing::ExitedWithCode(0), "^$");
  // The child's memory is gone, so the pending reboot can be seen only through board.conf; booting
  // the board then clears it.
  EXPECT_NE(read_file(b.dir.path() + "/board.conf").find("pending_reboot = 1"), std::string::npos);
  std::string out;
  ASSERT_EQ(sim::boot_board(b.dir.path(), &out), 0) << out;
  EXPECT_NE(read_file(b.dir.path() + "/board.conf").find("pending_reboot = 0"), std::string::npos);
}

}  // namespace
