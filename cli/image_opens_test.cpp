// A run opens its image once, whatever reads it: -u (the verification, the
// header, the writer of every job), -a (the gate and the extraction), -l,
// and upctl check (the signature, the gate, the CRCs, the writer's walk),
// with and without a key installed. Counted through the test kit's record
// of every open, on a simulated board in this process.
#include <gtest/gtest.h>

#if defined(UPDATE_WITH_SIM)
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "ctl/commands.h"
#include "env/env.h"
#include "image/image_test_builder.h"
#include "image/image_test_signing.h"
#include "image/keys.h"
#include "image/signed_image.h"
#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/fault_platform.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr const char* kImage = "/dev/shm/upfw.bin";

std::string release() {
  imagetest::TestImage image;
  const uint32_t version = 0x2D070051;  // 45.7.0.81
  const uint32_t date = (2024u << 16) | (5u << 8) | 10u;
  image.add(kEntryCmd, "cmd", "#!/bin/sh\necho hello\n", version, date);
  image.add(kEntryKer, "ker", imagetest::pattern(70000, 1), version, date);
  image.add(kEntryFs, "fs", imagetest::pattern(150000, 2), version, date);
  return image.bytes();
}

int run_update(std::vector<std::string> args) {
  args.insert(args.begin(), "update");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  opt_update = opt_analysis = opt_list = 0;
  memset(image_path, 0, sizeof(image_path));
  return run_command_line(static_cast<int>(args.size()), argv.data());
}

int opens_of(const testsupport::FaultPlatform& fault, const std::string& path) {
  int n = 0;
  for (const auto& [opened, flags] : fault.opens) n += opened == path ? 1 : 0;
  return n;
}

TEST(ImageOpens, EveryActionOpensTheImageOnce) {
  const imagetest::TestKey key = imagetest::make_key(3);
  for (bool keyed : {false, true}) {
    struct Case {
      std::vector<std::string> args;  // empty: upctl check
      int status;
    } cases[] = {
        {{"-u", kImage}, 0},
        {{"-a", kImage}, 0},
        {{"-l", kImage}, 0},
        // The payloads are no boot images: the check says a person is needed.
        {{}, 3},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(keyed ? "with a key: " : "without keys: ") +
                   (c.args.empty() ? std::string("upctl check") : c.args[0]));
      testsupport::TempDir dir;
      const std::string board_dir = dir / "board";
      ASSERT_EQ(sim::create_board(board_dir, sim::BoardOptions{}), 0);
      const std::string bytes = keyed ? imagetest::sign(release(), key) : release();
      testsupport::make_dirs(board_dir + "/root/dev/shm");
      testsupport::write_file(board_dir + "/root" + kImage, bytes);
      ASSERT_EQ(chmod((board_dir + "/root" + kImage).c_str(), 0644), 0);
      if (keyed) {
        testsupport::make_dirs(board_dir + "/root" + kKeyDirectory);
        testsupport::write_file(board_dir + "/root" + kKeyDirectory + "/a.pub", key.pub_text());
      }
      std::unique_ptr<platform::Platform> board = sim::make_board_platform(board_dir);
      ASSERT_NE(board, nullptr);
      testsupport::FaultPlatform fault(board.get());
      int status;
      {
        testsupport::ScopedPlatform installed(&fault);
        CaptureStdout();
        CaptureStderr();
        status = c.args.empty() ? ctl::run_check(kImage, true) : run_update(c.args);
        env_release();
        end_signed_run();
        fflush(stdout);
        GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(status, c.status) << err;
      }
      EXPECT_EQ(opens_of(fault, kImage), 1);
    }
  }
}

}  // namespace

#endif  // UPDATE_WITH_SIM
