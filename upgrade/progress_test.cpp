// The progress model: weights from the NAND timing model, a percentage that
// only grows, stays below 100 until the end and ends at 100 only for
// success.
#include "upgrade/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/nand_timing.h"
#include "common/text.h"

namespace upgrade {
namespace {

constexpr platform::MtdInfo kGeometry = {platform::kMtdNandFlash, 0, 0x400000, 0x20000, 2048, 64};

ProgressStep step(Phase phase, int slot, uint64_t bytes, uint64_t weight) {
  ProgressStep s = {};
  s.phase = phase;
  s.slot = slot;
  copy_text(s.partition, sizeof(s.partition), "ker2");
  s.bytes = bytes;
  s.weight_ns = weight;
  return s;
}

// One job of 1 MiB on kGeometry, then the switch.
std::vector<ProgressStep> one_job() {
  const uint64_t mib = 1 << 20;
  return {step(Phase::kErase, 2, kGeometry.size, erase_ns(kGeometry)),
          step(Phase::kWrite, 2, mib, write_ns(mib, kGeometry)),
          step(Phase::kReadBack, 2, mib, read_back_ns(mib, kGeometry)),
          step(Phase::kRecords, 2, 0, kStoreNs), step(Phase::kSwitch, 0, 0, kStoreNs)};
}

TEST(Progress, WeightsAreTheTimingModelsDeviceTime) {
  const uint64_t transfer = (2048 + 64) * nand_timing::kBusNsPerByte;
  EXPECT_EQ(erase_ns(kGeometry), 32 * nand_timing::kBlockEraseNs);
  // A partial last page costs a whole page.
  EXPECT_EQ(write_ns(2049, kGeometry), 2 * (nand_timing::kPageProgramNs + transfer));
  EXPECT_EQ(read_back_ns(4096, kGeometry), 2 * (nand_timing::kPageReadNs + transfer));
  EXPECT_EQ(write_ns(0, kGeometry), 0u);
}

// Drives a whole run and checks the percentage after every event.
TEST(Progress, GrowsStaysBelow100AndEndsAt100OnSuccess) {
  Progress p;
  progress_start(&p, 8 << 20, 1 << 20);
  EXPECT_EQ(p.percent, 0);
  std::vector<int> seen = {p.percent};
  const std::vector<ProgressStep> steps = one_job();
  progress_set_steps(&p, steps.data(), static_cast<int>(steps.size()));
  const int after_verify = p.percent;
  EXPECT_GT(after_verify, 0);  // the verification has its share
  EXPECT_LT(after_verify, 50);
  seen.push_back(p.percent);
  EXPECT_EQ(p.steps[p.current].phase, Phase::kErase);
  ASSERT_TRUE(progress_enter(&p, Phase::kWrite, 2));
  seen.push_back(p.percent);
  for (uint64_t b = 0; b <= (1 << 20); b += 2048) {
    progress_bytes(&p, b);
    seen.push_back(p.percent);
  }
  const int written = p.percent;
  ASSERT_TRUE(progress_enter(&p, Phase::kReadBack, -1));
  EXPECT_EQ(p.steps[p.current].slot, 2);
  progress_bytes(&p, 1 << 20);
  seen.push_back(p.percent);
  ASSERT_TRUE(progress_enter(&p, Phase::kRecords, -1));
  seen.push_back(p.percent);
  ASSERT_TRUE(progress_enter(&p, Phase::kSwitch, 0));
  seen.push_back(p.percent);
  EXPECT_GT(written, after_verify);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], seen[i - 1]) << "at event " << i;
    EXPECT_LT(seen[i], 100) << "at event " << i;
  }
  // The switch is still to be stored: the last store's share is not done.
  EXPECT_LT(p.percent, 100);
  progress_finish(&p, 0);
  EXPECT_EQ(p.percent, 100);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.steps[p.current].phase, Phase::kSwitch);
}

TEST(Progress, AFailureKeepsThePhaseAndThePercentage) {
  Progress p;
  progress_start(&p, 8 << 20, 1 << 20);
  const std::vector<ProgressStep> steps = one_job();
  progress_set_steps(&p, steps.data(), static_cast<int>(steps.size()));
  ASSERT_TRUE(progress_enter(&p, Phase::kWrite, 2));
  progress_bytes(&p, 1 << 19);
  const int reached = p.percent;
  progress_finish(&p, 0xA0A);
  EXPECT_EQ(p.percent, reached);
  EXPECT_EQ(p.code, 0xA0A);
  EXPECT_EQ(p.steps[p.current].phase, Phase::kWrite);
}

TEST(Progress, NeverGoesBackToAnEarlierStepOrBytes) {
  Progress p;
  progress_start(&p, 1 << 20, 1 << 20);
  const std::vector<ProgressStep> steps = one_job();
  progress_set_steps(&p, steps.data(), static_cast<int>(steps.size()));
  ASSERT_TRUE(progress_enter(&p, Phase::kReadBack, 2));
  const int at = p.percent;
  EXPECT_FALSE(progress_enter(&p, Phase::kErase, 2));  // behind: stays
  EXPECT_EQ(p.steps[p.current].phase, Phase::kReadBack);
  EXPECT_FALSE(progress_enter(&p, Phase::kWrite, 6));  // no such job
  progress_bytes(&p, 1 << 19);
  const int half = p.percent;
  progress_bytes(&p, 1 << 10);  // fewer bytes than before change nothing
  EXPECT_EQ(p.percent, half);
  EXPECT_GE(half, at);
}

TEST(Progress, PhaseNames) {
  const std::vector<std::pair<Phase, const char*>> names = {
      {Phase::kVerify, "verify"},      {Phase::kErase, "erase"},     {Phase::kWrite, "write"},
      {Phase::kReadBack, "read-back"}, {Phase::kRecords, "records"}, {Phase::kSwitch, "switch"}};
  for (const auto& [phase, name] : names) EXPECT_STREQ(phase_name(phase), name);
}

}  // namespace
}  // namespace upgrade
