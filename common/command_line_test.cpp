/*
 * Runs parse_size over a table of accepted and refused texts and compares the exact lines and exit
 * statuses of the version and usage helpers.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A row holds the text, the limit, the expected verdict and the value for accepted texts. 4G
// appears twice to show that a limit equal to the value is accepted and one byte less is refused.
// 17179869184 is 2 to the 34th, which fits 64 bits by itself but reaches 2 to the 64th with G.
TEST(CommandLine, SizesTakeSuffixesAndRefuseWhatIsNoSize) {
  struct Case {
    const char* text;
    uint64_t limit;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 100, true, 0},
      {"2048", 0xFFFFFFFF, true, 2048},
      {"0x20000", 0xFFFFFFFF, true, 0x20000},
      {"0X1f", 0xFFFFFFFF, true, 0x1F},
      {"512K", 0xFFFFFFFF, true, 512u << 10},
      {"128k", 0xFFFFFFFF, true, 128u << 10},
      {"1M", 0xFFFFFFFF, true, 1u << 20},
      {"40m", 0xFFFFFFFF, true, 40u << 20},
      {"3G", 0xFFFFFFFF, true, 3ull << 30},
      {"0x10K", 0xFFFFFFFF, true, 16u << 10},
      {"4G", 0xFFFFFFFF, false, 0},  // one past the limit
      {"4G", 4ull << 30, true, 4ull << 30},
      {"4294967296", 0xFFFFFFFF, false, 0},
      {"18446744073709551616", ~0ull, false, 0},  // past 64 bits
      {"17179869184G", ~0ull, false, 0},          // the suffix carries it past 64 bits
      {"", 100, false, 0},
      {"K", 100, false, 0},
      {"-1", 100, false, 0},
      {"+1", 100, false, 0},
      {" 1", 100, false, 0},
      {"1 ", 100, false, 0},
      {"1KB", 0xFFFFFFFF, false, 0},
      {"1T", ~0ull, false, 0},
      {"1.5M", 0xFFFFFFFF, false, 0},
      {"010", 100, false, 0},  // no octal
      {"0x", 100, false, 0},
      {"0xG", 100, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no row expects, so a write on refusal is noticed.
    uint64_t value = 12345;
    EXPECT_EQ(cmdline::parse_size(c.text, c.limit, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
  }
  uint64_t value = 7;
  EXPECT_FALSE(cmdline::parse_size(nullptr, 100, &value));
  EXPECT_EQ(value, 7u);
}

TEST(CommandLine, VersionAndUsageErrorLines) {
  CaptureStdout();
  EXPECT_EQ(cmdline::print_version("mkupfw"), 0);
  // The version comes from the build, so the expected line is composed from project_version, which
  // is separately required not to be empty.
  EXPECT_EQ(GetCapturedStdout(), std::string("mkupfw ") + cmdline::project_version() + "\n");
  EXPECT_NE(std::string(cmdline::project_version()), "");
  CaptureStderr();
  EXPECT_EQ(cmdline::usage_error("boardsim", "unknown command: frob"), 2);
  EXPECT_EQ(GetCapturedStderr(), "boardsim: unknown command: frob (see 'boardsim --help')\n");
  EXPECT_TRUE(cmdline::asks_for_help("--help"));
  EXPECT_TRUE(cmdline::asks_for_help("-h"));
  // The whole argument has to match, not just its beginning.
  EXPECT_FALSE(cmdline::asks_for_help("--helpme"));
  EXPECT_FALSE(cmdline::asks_for_help(nullptr));
  EXPECT_TRUE(cmdline::asks_for_version("--version"));
  EXPECT_FALSE(cmdline::asks_for_version("-v"));
}

}  // namespace
