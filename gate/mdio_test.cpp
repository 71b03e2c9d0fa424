/*
 * Runs get_net_phy_id on a simulated board with different faults and checks its result, its
 * printed text and the time it slept. After each run /dev/mem must be neither open nor mapped.
 * Faults are set after open_board, since that call creates a fresh board, and a row therefore
 * cannot inherit those of the row before. A second test calls the mapping functions directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "gate/gate.h"
#include "gate/gate_test_board.h"

namespace {

using gatetest::Mdio;

struct PhyCase {
  const char* name;
  bool no_mem;
  bool map_fails;
  Mdio mdio;
  int result;
  uint64_t slept_us;   // kAFewPolls: less than one time-out of the ready wait
  const char* output;  // expected end of standard output
};

// A marker no real sleep total reaches; it selects the upper-bound check instead of an exact one.
constexpr uint64_t kAFewPolls = ~uint64_t{0};

class PhyIdTest : public gatetest::BoardTest {};

TEST_F(PhyIdTest, ReadsThePhyRegisterAndReleasesTheWindowOnEveryPath) {
  const PhyCase cases[] = {
      {"answers", false, false, Mdio::kNormal, 0x937C, kAFewPolls, "\n"},
      {"no /dev/mem", true, false, Mdio::kNormal, -1, 0, "Faile to open /dev/mem .\n"},
      {"mapping fails", false, true, Mdio::kNormal, -1, 0, "mmap phyaddr 0x10011000 failed !\n"},
      // 999 polls 100 us apart before the read is given up.
      {"never ready", false, false, Mdio::kNeverReady, 0, 999 * 100,
       "\n ======== mdio not ready, use new phy 8211 ===== \n"},
      // 100 waits of 999 polls, each followed by a 5 ms pause: ten seconds.
      {"never finishes", false, false, Mdio::kNeverFinishes, 0, 100 * (999 * 100 + 5000),
       "get_net_phy_id failure\n"},
  };
  for (const PhyCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardOptions options;
    options.phy_id = 0x937C;
    ASSERT_NO_FATAL_FAILURE(open_board(options));
    if (c.no_mem) fault().absent.insert("/dev/mem");
    fault().map_fails = c.map_fails;
    // For kNeverFinishes the ready bit disappears only after a non-zero control write, here
    // 0x0302, so the first wait still succeeds.
    set_mdio(c.mdio);

    testing::internal::CaptureStdout();
    int result = get_net_phy_id(3, 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    if (c.slept_us == kAFewPolls) {
      EXPECT_LT(fault().slept_us, 999u * 100u);
    } else {
      EXPECT_EQ(fault().slept_us, c.slept_us);
    }
    // Only the end is compared, because a successful mapping first prints an address that can
    // differ between runs.
    std::string tail = c.output;
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // rfind with position 0 tests for a prefix: the mapping line must come first whenever mapping
    // worked.
    if (!c.no_mem && !c.map_fails) {
      EXPECT_EQ(out.rfind("init=====map_base=", 0), 0u) << out;
    }
    EXPECT_EQ(fault().open_mem, 0);
    EXPECT_EQ(fault().mapped, 0);
  }
}

TEST_F(PhyIdTest, WaitReadyWithoutAWindowTimesOutAtOnce) {
  ASSERT_NO_FATAL_FAILURE(open_board(sim::BoardOptions{}));
  // With no window the wait returns 0 before it polls, the same value as a time-out.
  EXPECT_EQ(mdio_wait_ready(), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(mdio_map(), 0);
  EXPECT_NE(mdio_wait_ready(), 0);
  mdio_unmap();
  // The second unmap must change nothing; the counts below would show a descriptor or mapping
  // released twice.
  mdio_unmap();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fault().open_mem, 0);
  EXPECT_EQ(fault().mapped, 0);
}

}  // namespace
