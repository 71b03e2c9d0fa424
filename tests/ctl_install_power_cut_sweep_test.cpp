// Power cuts at every flash mutation of an install streamed from a pipe
// (upctl install -), signed and unsigned: after each cut the boot is
// consistent (kernel and root file system of one release, old or new), a
// switch to the other bank is refused or boots a whole bank, and nothing
// written from the stream boots, by itself or by a switch, while the image
// has not verified to its last byte. The boot-loader payload, held until
// then, is cut too: its rewrite is the one window that boots nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "image/signature.h"
#include "report/upgrade_log.h"
#include "sim/board.h"
#include "tests/power_cut_sweep.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

using testsupport::run_with_input;

// The image spoiled in the last thing its install verifies: a signed
// image's signature, else the CRC-32 the header gives the last payload in
// file order. Its install writes all that it writes before the image has
// verified, then fails.
std::string failing_at_the_end(std::string bytes, const ImageHeader& header, bool signed_image) {
  if (signed_image) {
    bytes[bytes.size() - 10] ^= 0x01;
    return bytes;
  }
  int last = -1;
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = header.entries[slot];
    if (entry_has_payload(e) && (last < 0 || e.offset > header.entries[last].offset)) last = slot;
  }
  EXPECT_GE(last, 0);
  if (last < 0) return bytes;
  ImageHeader changed = header;
  changed.entries[last].crc32 ^= 0x00010000u;
  encode_image_header(changed, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// The code of the board's upgrade log.
int logged_code(const std::string& dir) {
  return atoi(read_file(dir + "/root" + kUpgradeLogPath).c_str());
}

bool boots_new(const Boot& b, const Release& rel) {
  return b.ok && (b.kernel == rel.kernel_name || b.rootfs == rel.rootfs_name);
}

struct Case {
  const char* name;   // the test's name
  const char* what;   // the image, in the report
  bool signed_image;  // signed, and the board holds the key
  bool boot_loader;   // with a boot-loader payload (held until verified)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One test per case, so that the cases' sweeps run side by side.
class CtlInstallPowerCutSweep : public testing::TestWithParam<Case> {};

TEST_P(CtlInstallPowerCutSweep, EveryCutOfAStreamedInstallLeavesAConsistentBoot) {
  const Case& c = GetParam();
  TempDir work;
  Board probe;  // for the release's family and boot-loader version
  const Record uboot = probe.record("uboot");
  const std::string tmpl = work / "template";
  sim::BoardOptions options;
  ImageSpec spec;
  if (c.signed_image) {
    ASSERT_EQ(run({tool("mkupfw"), "--keygen", work / "key"}).status, 0);
    options.keys = {work / "key.pub"};
    spec.sign_key = work / "key.key";
  }
  ASSERT_EQ(sim::create_board(tmpl, options), 0);
  spec.tag = "R9";
  spec.version = version_text(probe.family(), 9, 1, 3);
  spec.kernel_size = 30000;
  spec.fs_size = 60000;
  if (c.boot_loader) {
    spec.bld_version = version_text(uboot.version >> 24, 9, (uboot.version >> 8) & 0xFF, 200);
  }
  // Packed outside the board: the stream is all the install sees of it.
  const Release rel = pack(work, work / "packed", spec);
  const std::string bytes = read_file(rel.host_image);
  const Install install = [&](const std::string& dir) {
    return run_with_input({tool("upctl"), "install", "-"}, bytes, {"UPDATE_BOARD=" + dir});
  };

  const Boot old_boot = boot_now(tmpl);
  ASSERT_TRUE(old_boot.ok) << old_boot.text;
  const std::string old_uboot = uboot_contents(tmpl);
  const std::string new_uboot = c.boot_loader ? uboot_after(rel) : old_uboot;

  // The whole install without a cut: how many mutations it makes.
  const std::string whole = work / "whole";
  copy_board(tmpl, whole);
  ProcessResult r = install(whole);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  sim::Figures figures;
  ASSERT_EQ(sim::last_run_figures(whole, &figures), 0);
  const uint64_t total = figures.mutations;
  const Boot new_boot = boot_now(whole);
  ASSERT_EQ(new_boot.kernel, rel.kernel_name);
  ASSERT_EQ(new_boot.rootfs, rel.rootfs_name);

  // The same stream failing at its very end: the mutations an install
  // makes before its image has verified.
  const std::string unverified = work / "unverified";
  copy_board(tmpl, unverified);
  r = run_with_input({tool("upctl"), "install", "-"},
                     failing_at_the_end(bytes, rel.header, c.signed_image),
                     {"UPDATE_BOARD=" + unverified});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(logged_code(unverified), c.signed_image ? kBadSignature : -2);
  ASSERT_EQ(sim::last_run_figures(unverified, &figures), 0);
  const uint64_t before_verified = figures.mutations;
  ASSERT_GT(before_verified, 0u);
  ASSERT_LT(before_verified, total);

  const std::vector<CutOutcome> outcomes =
      sweep_power_cuts(work.path(), tmpl, total, install, old_uboot, new_uboot);
  const SweepTally t = judge_cuts(outcomes, old_boot, new_boot);
  // A cut before the image verified leaves the boot loader as it was, and
  // whatever of the new release is in the idle bank boots neither by
  // itself nor by a switch to it; so does a cut of the first mutation
  // after it.
  for (const CutOutcome& o : outcomes) {
    if (o.cut > before_verified) break;
    SCOPED_TRACE("power cut after " + std::to_string(o.cut) + " mutations");
    if (o.cut < before_verified) {
      EXPECT_TRUE(o.uboot_untouched);
    }
    EXPECT_FALSE(boots_new(o.boot, rel)) << o.boot.kernel << " / " << o.boot.rootfs;
    EXPECT_FALSE(boots_new(o.after_switch, rel))
        << o.after_switch.kernel << " / " << o.after_switch.rootfs;
  }
  EXPECT_GT(t.refused, 0u);
  EXPECT_GT(t.switched, 0u);
  EXPECT_GT(t.old_count, 0u);
  EXPECT_GT(t.new_count, 0u);
  if (c.boot_loader) {
    // The held payload goes in after the image verified, and only its
    // rewrite leaves the board without a boot loader.
    EXPECT_GT(t.partial, 0u);
    EXPECT_GE(t.first_partial, before_verified);
  } else {
    EXPECT_EQ(t.partial, 0u);
  }
  EXPECT_EQ(t.old_count + t.new_count + t.partial, total + 1);
  printf("%s: the image verified after %llu of %llu mutations\n", c.what,
         static_cast<unsigned long long>(before_verified), static_cast<unsigned long long>(total));
  print_tally("streamed power-cut sweep", total, t);
}

INSTANTIATE_TEST_SUITE_P(
    Images, CtlInstallPowerCutSweep,
    testing::Values(Case{"Unsigned", "unsigned, kernel and root file system", false, false},
                    Case{"SignedWithBootLoader", "signed, kernel, root file system and boot loader",
                         true, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upgrade_test
