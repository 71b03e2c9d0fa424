#include "cli/select_platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/platform.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Sets or clears UPDATE_BOARD for the life of the object.
class BoardVariable {
 public:
  explicit BoardVariable(const char* value) {
    if (value == nullptr) {
      unsetenv("UPDATE_BOARD");
    } else {
      setenv("UPDATE_BOARD", value, 1);
    }
  }
  ~BoardVariable() { unsetenv("UPDATE_BOARD"); }
  BoardVariable(const BoardVariable&) = delete;
  BoardVariable& operator=(const BoardVariable&) = delete;
};

// Without a board name the real kernel is chosen (installed, never called).
TEST(SelectPlatform, NoBoardNameChoosesTheKernel) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    testsupport::HostRootPlatform before;
    testsupport::ScopedPlatform restore(&before);
    BoardVariable board(value);
    EXPECT_EQ(install_platform_from_environment(), 0);
    EXPECT_EQ(&platform::current(), platform::linux_platform());
  }
}

// A board that cannot be opened is reported and nothing is installed.
TEST(SelectPlatform, ABoardThatCannotBeOpenedIsReported) {
  testsupport::TempDir dir;
  testsupport::HostRootPlatform before;
  testsupport::ScopedPlatform restore(&before);
  BoardVariable board((dir / "no-board").c_str());
  CaptureStderr();
  EXPECT_EQ(install_platform_from_environment(), -1);
  // Why: the board's own reason, or that the build has no simulated board.
  EXPECT_NE(GetCapturedStderr(), "");
  EXPECT_EQ(&platform::current(), &before);
}

}  // namespace
