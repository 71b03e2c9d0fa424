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

#ifdef UPDATE_WITH_SIM
// A build with the simulated board never chooses the kernel: without the
// variable it says so in one line and installs nothing.
TEST(SelectPlatform, NoVariableIsRefusedInABuildWithTheSimulatedBoard) {
  testsupport::HostRootPlatform before;
  testsupport::ScopedPlatform restore(&before);
  BoardVariable board(nullptr);
  CaptureStderr();
  EXPECT_EQ(install_platform_from_environment(), -1);
  EXPECT_EQ(GetCapturedStderr(),
            "UPDATE_BOARD is not set: this build acts only on simulated boards "
            "(UPDATE_BOARD=DIR)\n");
  EXPECT_EQ(&platform::current(), &before);
}
#else
// Without the variable the camera's build chooses the real kernel
// (installed, never called).
TEST(SelectPlatform, NoVariableChoosesTheKernel) {
  testsupport::HostRootPlatform before;
  testsupport::ScopedPlatform restore(&before);
  BoardVariable board(nullptr);
  EXPECT_EQ(install_platform_from_environment(), 0);
  EXPECT_EQ(&platform::current(), platform::linux_platform());
}
#endif

// A variable set to nothing is a mistake (an unset shell variable), never
// the real kernel: one line, and nothing is installed.
TEST(SelectPlatform, AnEmptyVariableIsRefused) {
  testsupport::HostRootPlatform before;
  testsupport::ScopedPlatform restore(&before);
  BoardVariable board("");
  CaptureStderr();
  EXPECT_EQ(install_platform_from_environment(), -1);
  EXPECT_EQ(GetCapturedStderr(),
            "UPDATE_BOARD is set but empty: name a board directory, or unset it\n");
  EXPECT_EQ(&platform::current(), &before);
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
