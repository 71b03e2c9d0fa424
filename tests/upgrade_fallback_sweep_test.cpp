// Power cuts at every mutation of a bank switch's write on a board whose
// boot loader counts boots, and of upctl commit's: after each, the boots
// that follow (the count going past the limit) each boot one whole bank.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

Boot boot(const std::string& dir) {
  std::string text;
  int status = sim::boot_board(dir, &text);
  Boot b = parse_boot(ProcessResult{status, true, 0, text, ""});
  if (!b.ok) b.text = text;
  return b;
}

ImageSpec spec_for(const Board& board) {
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  return spec;
}

// Cuts at every mutation of one command on copies of `board`; after each,
// four boots (the count goes past the limit) must each boot a whole bank.
void sweep(const std::string& tmpl, const std::vector<std::string>& command, TempDir& work,
           const char* label) {
  const std::string whole = work / (std::string(label) + "-whole");
  copy_board(tmpl, whole);
  ProcessResult r = run(command, {"UPDATE_BOARD=" + whole});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  sim::Figures figures;
  ASSERT_EQ(sim::last_run_figures(whole, &figures), 0);
  const uint64_t total = figures.mutations;
  ASSERT_GT(total, 0u);
  std::vector<std::string> failures(total + 1);
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    for (uint64_t n = next++; n <= total; n = next++) {
      const std::string dir = work / (std::string(label) + "-" + std::to_string(n));
      copy_board(tmpl, dir);
      if (sim::arm_faults(dir, {"power-cut-after=" + std::to_string(n)}) != 0) {
        failures[n] = "cannot arm";
        continue;
      }
      run(command, {"UPDATE_BOARD=" + dir});
      for (int i = 0; i < 4 && failures[n].empty(); ++i) {
        Boot b = boot(dir);
        if (!b.ok || b.kernel_bank != b.root_bank) {
          failures[n] = "boot " + std::to_string(i) + ": " + b.text;
        }
      }
      testsupport::remove_tree(dir);
    }
  };
  unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  for (uint64_t n = 0; n <= total; ++n) {
    EXPECT_EQ(failures[n], "") << label << ": power cut after " << n << " of " << total;
  }
}

TEST(UpgradeFallbackSweep, EveryCutOfTheSwitchOrTheCommitLeavesAWholeBankBooting) {
  TempDir work;
  // The switch: update -S 2 on a counting board.
  const std::string counting = work / "counting";
  {
    Board probe({"--bootlimit", "2"});
    copy_board(probe.dir(), counting);
  }
  sweep(counting, {tool("update"), "-S", "2"}, work, "switch");

  // The commit: after an upgrade and one good boot of the new bank.
  const std::string upgraded = work / "upgraded";
  {
    Board board({"--bootlimit", "2"});
    Release rel = pack(board, spec_for(board));
    ASSERT_EQ(board.update({"-u", rel.image}).status, 0);
    ASSERT_EQ(board.boot().kernel_bank, 2);
    copy_board(board.dir(), upgraded);
  }
  sweep(upgraded, {tool("upctl"), "commit"}, work, "commit");
}

}  // namespace
}  // namespace upgrade_test
