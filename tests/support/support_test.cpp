// The test kit's process runner: standard input fed from a pipe.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {
namespace {

TEST(RunWithInput, TheProgramReadsTheBytesThenTheEnd) {
  std::string bytes(300000, '\0');  // more than a pipe holds at once
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  ProcessResult r = run_with_input({"/bin/cat"}, bytes);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bytes);
  ProcessResult none = run_with_input({"/bin/cat"}, "");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

TEST(RunWithInput, AProgramThatStopsReadingEndsTheRun) {
  // head reads a little and exits: the rest of the input is not sent, and
  // the test process is not ended by the closed pipe.
  ProcessResult r = run_with_input({"/usr/bin/head", "-c", "5"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "xxxxx");
}

}  // namespace
}  // namespace testsupport
