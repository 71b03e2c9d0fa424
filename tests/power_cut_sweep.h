// The power-cut sweep of one install: the same install on copies of one
// board, the power cut after every number of flash mutations from none to
// all, and what the boot loader finds after each cut. Shared by the sweeps
// over update -u and over upctl install from a pipe.
//
// The boot-loader partition exists once, so a cut while it is rewritten
// leaves it partial and the board without a boot loader; the judgement
// counts those cuts apart as the one unprotected window instead of hiding
// them. After each cut a switch to the other bank either is refused (that
// bank is being rewritten) or boots a whole bank.
#ifndef TESTS_POWER_CUT_SWEEP_H_
#define TESTS_POWER_CUT_SWEEP_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {

inline std::string read_prefix(const std::string& path, size_t n) {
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
inline std::string uboot_contents(const std::string& dir) {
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

// The boot-loader partition after an install of `rel`: its boot-loader
// payload, the rest erased.
inline std::string uboot_after(const Release& rel) {
  std::string out =
      read_file(rel.host_image)
          .substr(rel.header.entries[kEntryBld].offset, rel.header.entries[kEntryBld].size);
  out.resize(1 << 20, '\xFF');
  return out;
}

// Kernel and root file system of one release: "kernel X" and "rootfs X".
inline bool one_release(const Boot& b) {
  const size_t k = b.kernel.find(' '), r = b.rootfs.find(' ');
  return b.kernel_bank == b.root_bank && k != std::string::npos && r != std::string::npos &&
         b.kernel.substr(k) == b.rootfs.substr(r);
}

// The boot as the board in `dir` does it now.
inline Boot boot_now(const std::string& dir) {
  std::string text;
  const int status = sim::boot_board(dir, &text);
  Boot b = parse_boot(ProcessResult{status, true, 0, text, ""});
  if (!b.ok) b.text = text;
  return b;
}

struct CutOutcome {
  uint64_t cut = 0;
  bool killed = false;
  Boot boot;
  bool uboot_untouched = false;  // the boot-loader partition reads as before
  bool uboot_partial = false;    // neither the old nor the new boot loader
  // update -S to the bank not booted, and the boot after it.
  int idle_bank = 0;
  ProcessResult switched;
  Boot after_switch;
};

// The install under test on the board in `dir` (UPDATE_BOARD=dir).
using Install = std::function<ProcessResult(const std::string& dir)>;

// Runs `install` on a copy of the board `tmpl` once for every cut from 0
// to `total` mutations (`total`: no cut), boots each copy, switches it to
// the bank it did not boot and boots it again. The copies are made in
// `work` and removed.
inline std::vector<CutOutcome> sweep_power_cuts(const std::string& work, const std::string& tmpl,
                                                uint64_t total, const Install& install,
                                                const std::string& old_uboot,
                                                const std::string& new_uboot) {
  std::vector<CutOutcome> outcomes(total + 1);
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    for (uint64_t n = next++; n <= total; n = next++) {
      CutOutcome& o = outcomes[n];
      o.cut = n;
      std::string dir = work + "/cut-" + std::to_string(n);
      copy_board(tmpl, dir);
      EXPECT_EQ(sim::arm_faults(dir, {"power-cut-after=" + std::to_string(n)}), 0);
      o.killed = !install(dir).exited;
      o.boot = boot_now(dir);
      std::string now = uboot_contents(dir);
      o.uboot_untouched = now == old_uboot;
      o.uboot_partial = now != old_uboot && now != new_uboot;
      // The operator's way back or forward after the cut: a switch to the
      // other bank either refuses or boots a whole bank.
      o.idle_bank = o.boot.ok ? 3 - o.boot.kernel_bank : 2;
      o.switched =
          run({tool("update"), "-S", std::to_string(o.idle_bank)}, {"UPDATE_BOARD=" + dir});
      o.after_switch = boot_now(dir);
      testsupport::remove_tree(dir);
    }
  };
  unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return outcomes;
}

struct SweepTally {
  uint64_t old_count = 0;  // cuts that boot the old release
  uint64_t new_count = 0;  // cuts that boot the new one
  uint64_t partial = 0;    // cuts inside the boot loader's rewrite
  uint64_t first_partial = 0;
  uint64_t refused = 0;   // switches to the other bank refused
  uint64_t switched = 0;  // switches that booted the other bank
};

inline bool same_boot(const Boot& a, const Boot& b) {
  return a.kernel == b.kernel && a.rootfs == b.rootfs && a.kernel_bank == b.kernel_bank;
}

// Holds every outcome to the rules: every cut but the last kills the run;
// a cut inside the boot loader's rewrite (one run of cuts) boots nothing,
// before or after a switch; every other cut boots the old or the new
// release whole, and the switch after it is refused or boots a whole bank.
inline SweepTally judge_cuts(const std::vector<CutOutcome>& outcomes, const Boot& old_boot,
                             const Boot& new_boot) {
  SweepTally t;
  const uint64_t total = outcomes.empty() ? 0 : outcomes.size() - 1;
  for (const CutOutcome& o : outcomes) {
    SCOPED_TRACE("power cut after " + std::to_string(o.cut) + " mutations");
    EXPECT_EQ(o.killed, o.cut < total);
    if (o.uboot_partial) {
      if (t.partial == 0) t.first_partial = o.cut;
      EXPECT_EQ(o.cut, t.first_partial + t.partial) << "the window is one run of cuts";
      ++t.partial;
      EXPECT_EQ(o.boot.text, "boot failed: boot loader damaged");
      EXPECT_EQ(o.after_switch.text, "boot failed: boot loader damaged");
      EXPECT_FALSE(o.after_switch.ok);
      continue;
    }
    if (!o.boot.ok) {
      ADD_FAILURE() << o.boot.text;
      continue;
    }
    EXPECT_EQ(o.boot.kernel_bank, o.boot.root_bank);
    const bool is_old = same_boot(o.boot, old_boot);
    const bool is_new = same_boot(o.boot, new_boot);
    EXPECT_TRUE(is_old || is_new) << o.boot.kernel << " / " << o.boot.rootfs;
    t.old_count += is_old ? 1 : 0;
    t.new_count += is_new ? 1 : 0;
    if (!o.after_switch.ok) {
      ADD_FAILURE() << o.switched.err << o.after_switch.text;
      continue;
    }
    EXPECT_TRUE(one_release(o.after_switch))
        << o.after_switch.kernel << " / " << o.after_switch.rootfs;
    if (o.switched.status == 0) {
      EXPECT_EQ(o.after_switch.kernel_bank, o.idle_bank);
      ++t.switched;
    } else {
      EXPECT_EQ(o.switched.status, 255);
      EXPECT_NE(o.switched.err.find("is not switched to"), std::string::npos) << o.switched.err;
      EXPECT_EQ(o.after_switch.kernel_bank, o.boot.kernel_bank);
      ++t.refused;
    }
  }
  return t;
}

inline void print_tally(const char* what, uint64_t total, const SweepTally& t) {
  printf("%s: %llu cuts, %llu boot the old release, %llu the new one\n", what,
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(t.old_count),
         static_cast<unsigned long long>(t.new_count));
  printf("then update -S to the other bank: %llu refused, %llu switched and booted\n",
         static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t.switched));
  if (t.partial > 0) {
    printf(
        "UNPROTECTED WINDOW: %llu cuts (from mutation %llu) left the single boot-loader "
        "partition partly rewritten (neither the old nor the new boot loader)\n",
        static_cast<unsigned long long>(t.partial),
        static_cast<unsigned long long>(t.first_partial));
  }
}

}  // namespace upgrade_test

#endif  // TESTS_POWER_CUT_SWEEP_H_
