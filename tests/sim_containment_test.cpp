// Whole runs of the tool on a simulated board stay inside the board
// directory: an upgrade whose unmount loop gives up, and a bank switch with
// its reboot, create or change nothing on the host outside DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "report/upgrade_log.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

// The host paths the tool's fixed paths would reach without the board, with
// their state (absent, or kind, size and modification time).
std::map<std::string, std::string> host_state() {
  std::vector<std::string> paths = {"/mnt/nand",
                                    kUpgradeLogPath,
                                    "/mnt/nand/lsof.txt",
                                    "/mnt/nand2",
                                    "/mnt/nand2/updbg",
                                    "/mnt/nand3",
                                    "/mnt/nand3/update.txt",
                                    "/mnt/nand4",
                                    "/mnt/nand5",
                                    "/dev/shm/update",
                                    "/dev/shm/updateFM.bin",
                                    "/tmp/updbg",
                                    "/tmp/sensor_type",
                                    "/tmp/ai_type",
                                    "/tmp/ai_update",
                                    "/opt/app/libs",
                                    "/proc/sys/vm/drop_caches"};
  for (const char* dir : {"/mnt", "/dev/shm", "/opt"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      // The scratch directories of tests running beside this one change
      // on their own.
      const std::string name = e.path().filename().string();
      if (name.rfind("update-test-", 0) == 0 || name.rfind("update-fuzz-", 0) == 0) continue;
      paths.push_back(e.path());
    }
  }
  std::map<std::string, std::string> state;
  for (const auto& p : paths) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      state[p] = "absent";
      continue;
    }
    bool proc = p.rfind("/proc/", 0) == 0;
    state[p] = std::to_string(st.st_mode) + " " + std::to_string(proc ? 0 : st.st_size) + " " +
               std::to_string(proc ? 0 : st.st_mtim.tv_sec) + "." +
               std::to_string(proc ? 0 : st.st_mtim.tv_nsec);
  }
  return state;
}

// Everything under `dir` except `skip` (and what lies below it).
std::set<std::string> tree_except(const std::string& dir, const std::string& skip) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string p = e.path().string();
    if (p == skip || p.rfind(skip + "/", 0) == 0) continue;
    struct stat st;
    lstat(p.c_str(), &st);
    out.insert(p + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_nsec));
  }
  return out;
}

TEST(SimContainment, UpgradeGiveUpAndBankSwitchStayInsideTheBoard) {
  Board board;
  ASSERT_TRUE(board.boot().ok);
  ImageSpec spec;
  spec.tag = "R2";
  spec.version = version_text(board.family(), 9, 1, 3);
  Release release = pack(board, spec);
  board.fault({"stuck-mount=/mnt/nand4"});
  std::map<std::string, std::string> host_before = host_state();
  std::set<std::string> beside_before = tree_except(board.tmp().path(), board.dir());

  ProcessResult up = board.update({"-u", release.image});
  EXPECT_TRUE(up.exited);
  EXPECT_EQ(up.status, 0) << up.err;
  // The unmount loop gave up: its listing and kill commands ran on the board.
  std::vector<std::string> commands = board.commands();
  auto ran = [&](const std::string& c) {
    return std::find(commands.begin(), commands.end(), c) != commands.end();
  };
  EXPECT_TRUE(ran("lsof | grep nand > /mnt/nand/lsof.txt"));
  EXPECT_TRUE(ran("killall -9 mediad"));
  EXPECT_TRUE(testsupport::file_exists(board.root("/mnt/nand/lsof.txt")));
  EXPECT_TRUE(testsupport::file_exists(board.root(kUpgradeLogPath)));
  EXPECT_GE(board.figures().slept_us, 30000000u);  // 15 waits of 2 s, virtual

  ProcessResult sw = board.update({"-S", "1"});
  EXPECT_TRUE(sw.exited);
  EXPECT_EQ(sw.status, 0) << sw.err;
  EXPECT_EQ(board.commands().back(), "reboot");
  EXPECT_NE(read_file(board.dir() + "/board.conf").find("pending_reboot = 1"), std::string::npos);
  Boot b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.root_bank, 1);

  EXPECT_EQ(host_state(), host_before);
  EXPECT_EQ(tree_except(board.tmp().path(), board.dir()), beside_before);
}

}  // namespace
}  // namespace upgrade_test
