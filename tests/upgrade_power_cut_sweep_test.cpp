// Power cuts at every flash mutation of one whole upgrade: after each, the
// boot loader must find a consistent bank (kernel and root file system of
// the same release, old or new). The boot-loader partition exists once, so
// a cut while it is rewritten leaves it partial and the board without a
// boot loader; the sweep counts those cuts apart as the one unprotected
// window instead of hiding them. After each cut
// a switch to the other bank either is refused (that bank is being
// rewritten) or boots a whole bank.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

std::string read_prefix(const std::string& path, size_t n) {
  std::string out(n, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  ssize_t got = pread(fd, out.data(), n, 0);
  close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The boot-loader partition (mtd0, the first MiB of the chip) as it reads:
// nand.map marks the programmed pages, the others read erased.
std::string uboot_contents(const std::string& dir) {
  const size_t page = 2048, size = 1 << 20;
  std::string data = read_prefix(dir + "/nand.bin", size);
  std::string map = read_prefix(dir + "/nand.map", size / page);
  std::string out(size, '\xFF');
  for (size_t p = 0; p < size / page; ++p) {
    if (p < map.size() && map[p] != 0 && (p + 1) * page <= data.size()) {
      out.replace(p * page, page, data, p * page, page);
    }
  }
  return out;
}

struct Outcome {
  uint64_t cut = 0;
  bool killed = false;
  Boot boot;
  bool uboot_partial = false;
  // update -S to the bank not booted, and the boot after it.
  int idle_bank = 0;
  ProcessResult switched;
  Boot after_switch;
};

// Kernel and root file system of one release: "kernel X" and "rootfs X".
bool one_release(const Boot& b) {
  const size_t k = b.kernel.find(' '), r = b.rootfs.find(' ');
  return b.kernel_bank == b.root_bank && k != std::string::npos && r != std::string::npos &&
         b.kernel.substr(k) == b.rootfs.substr(r);
}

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

  std::string before;
  ASSERT_EQ(sim::boot_board(tmpl, &before), 0) << before;
  Boot old_boot = parse_boot(ProcessResult{0, true, 0, before, ""});
  ASSERT_TRUE(old_boot.ok);
  const std::string old_uboot = uboot_contents(tmpl);
  std::string new_uboot =
      read_file(rel.host_image)
          .substr(rel.header.entries[kEntryBld].offset, rel.header.entries[kEntryBld].size);
  new_uboot.resize(1 << 20, '\xFF');

  // The whole upgrade without a cut: how many mutations it makes.
  const std::string whole = work / "whole";
  copy_board(tmpl, whole);
  ProcessResult r = run({tool("update"), "-u", rel.image}, {"UPDATE_BOARD=" + whole});
  ASSERT_EQ(r.status, 0) << r.err;
  sim::Figures figures;
  ASSERT_EQ(sim::last_run_figures(whole, &figures), 0);
  const uint64_t total = figures.mutations;
  ASSERT_GT(total, 200u);
  std::string after;
  ASSERT_EQ(sim::boot_board(whole, &after), 0);
  Boot new_boot = parse_boot(ProcessResult{0, true, 0, after, ""});
  ASSERT_EQ(new_boot.kernel, rel.kernel_name);

  // Every mutation from the first to the last, and one past it (no cut).
  std::vector<Outcome> outcomes(total + 1);
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    for (uint64_t n = next++; n <= total; n = next++) {
      Outcome& o = outcomes[n];
      o.cut = n;
      std::string dir = work / ("cut-" + std::to_string(n));
      copy_board(tmpl, dir);
      EXPECT_EQ(sim::arm_faults(dir, {"power-cut-after=" + std::to_string(n)}), 0);
      ProcessResult p = run({tool("update"), "-u", rel.image}, {"UPDATE_BOARD=" + dir});
      o.killed = !p.exited;
      std::string text;
      int status = sim::boot_board(dir, &text);
      o.boot = parse_boot(ProcessResult{status, true, 0, text, ""});
      if (!o.boot.ok) o.boot.text = text;
      std::string now = uboot_contents(dir);
      o.uboot_partial = now != old_uboot && now != new_uboot;
      // The operator's way back or forward after the cut: a switch to the
      // other bank either refuses or boots a whole bank.
      o.idle_bank = o.boot.ok ? 3 - o.boot.kernel_bank : 2;
      o.switched =
          run({tool("update"), "-S", std::to_string(o.idle_bank)}, {"UPDATE_BOARD=" + dir});
      status = sim::boot_board(dir, &text);
      o.after_switch = parse_boot(ProcessResult{status, true, 0, text, ""});
      if (!o.after_switch.ok) o.after_switch.text = text;
      testsupport::remove_tree(dir);
    }
  };
  unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  uint64_t old_count = 0, new_count = 0, first_partial = 0, partial = 0;
  uint64_t refused = 0, switched = 0;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE("power cut after " + std::to_string(o.cut) + " mutations");
    EXPECT_EQ(o.killed, o.cut < total);
    if (o.uboot_partial) {
      // The boot loader itself is incomplete: nothing boots, whatever the
      // environment says, before or after a switch.
      if (partial == 0) first_partial = o.cut;
      EXPECT_EQ(o.cut, first_partial + partial) << "the window is one run of cuts";
      ++partial;
      EXPECT_EQ(o.boot.text, "boot failed: boot loader damaged");
      EXPECT_EQ(o.after_switch.text, "boot failed: boot loader damaged");
      EXPECT_FALSE(o.after_switch.ok);
      continue;
    }
    ASSERT_TRUE(o.boot.ok) << o.boot.text;
    EXPECT_EQ(o.boot.kernel_bank, o.boot.root_bank);
    bool is_old = o.boot.kernel == old_boot.kernel && o.boot.rootfs == old_boot.rootfs &&
                  o.boot.kernel_bank == old_boot.kernel_bank;
    bool is_new = o.boot.kernel == new_boot.kernel && o.boot.rootfs == new_boot.rootfs &&
                  o.boot.kernel_bank == new_boot.kernel_bank;
    EXPECT_TRUE(is_old || is_new) << o.boot.kernel << " / " << o.boot.rootfs;
    old_count += is_old ? 1 : 0;
    new_count += is_new ? 1 : 0;
    ASSERT_TRUE(o.after_switch.ok) << o.switched.err << o.after_switch.text;
    EXPECT_TRUE(one_release(o.after_switch))
        << o.after_switch.kernel << " / " << o.after_switch.rootfs;
    if (o.switched.status == 0) {
      EXPECT_EQ(o.after_switch.kernel_bank, o.idle_bank);
      ++switched;
    } else {
      EXPECT_EQ(o.switched.status, 255);
      EXPECT_NE(o.switched.err.find("is not switched to"), std::string::npos) << o.switched.err;
      EXPECT_EQ(o.after_switch.kernel_bank, o.boot.kernel_bank);
      ++refused;
    }
  }
  // Cuts inside the rewrite of bank 2 refuse the switch to it; cuts before
  // the marker's store and after the final switch allow it.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(switched, 0u);
  EXPECT_GT(old_count, 0u);
  EXPECT_GT(new_count, 0u);
  // The unprotected window: the single boot-loader partition being erased
  // and rewritten. A cut there leaves a boot loader that is neither the old
  // nor the new one, and the board does not boot: its boot loader has no
  // second copy. Every other cut boots.
  EXPECT_GT(partial, 0u);
  EXPECT_EQ(old_count + new_count + partial, total + 1);
  printf("power-cut sweep: %llu cuts, %llu boot the old release, %llu the new one\n",
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(old_count),
         static_cast<unsigned long long>(new_count));
  printf("then update -S to the other bank: %llu refused, %llu switched and booted\n",
         static_cast<unsigned long long>(refused), static_cast<unsigned long long>(switched));
  printf(
      "UNPROTECTED WINDOW: %llu cuts (from mutation %llu) left the single boot-loader "
      "partition partly rewritten (neither the old nor the new boot loader)\n",
      static_cast<unsigned long long>(partial), static_cast<unsigned long long>(first_partial));
  RecordProperty("cuts", static_cast<int>(total));
  RecordProperty("boot_loader_window_cuts", static_cast<int>(partial));
}

}  // namespace
}  // namespace upgrade_test
