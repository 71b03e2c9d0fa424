#include "report/upgrade_log.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A file server whose n-th write (counted from 1) fails with ENOSPC.
class LogBoard : public testsupport::HostRootPlatform {
 public:
  int failing_write = 0;
  ssize_t write(int fd, const void* buffer, size_t count) override {
    if (++writes_ == failing_write) {
      errno = ENOSPC;
      return -1;
    }
    return HostRootPlatform::write(fd, buffer, count);
  }

 private:
  int writes_ = 0;
};

struct Fixture {
  LogBoard board;
  testsupport::ScopedPlatform installed{&board};
  std::string log() const { return testsupport::read_file(board.host(kUpgradeLogPath)); }
};

// The expected 512 bytes: "%d\n" and zeros, then the message cut to 255
// bytes with its terminator, the rest repeating the first block.
std::string expected_log(int32_t code, const std::string& message) {
  std::string first(256, '\0');
  std::string number = std::to_string(code) + "\n";
  first.replace(0, number.size(), number);
  std::string second = first;
  std::string cut = message.substr(0, 255);
  second.replace(0, cut.size(), cut);
  second[cut.size()] = '\0';
  return first + second;
}

TEST(UpgradeLog, WritesTwoBlocksAndEchoesTheMessage) {
  Fixture f;
  const std::string long_message(300, 'm');
  struct Case {
    int32_t code;
    std::string message;
  } cases[] = {
      {0, "update success!\n"},
      {-5, "ErrCode(0xfffffffb) \n"},
      {0xC06, "ErrCode(0x00000c06) \n"},
      {255, "Umount ai part more than 30."},
      {-1, long_message},
      {-4, ""},
  };
  for (const Case& c : cases) {
    testsupport::write_file(f.board.host(kUpgradeLogPath), std::string(2000, 'L'));
    CaptureStderr();
    int written = write_upgrade_log(c.code, c.message.c_str());
    EXPECT_EQ(GetCapturedStderr(), c.message);  // whole, even when the log cuts it
    EXPECT_EQ(written, 256);
    EXPECT_EQ(f.log(), expected_log(c.code, c.message)) << c.code;
    EXPECT_EQ(f.board.open_files(), 0);
  }
  // The layout spelled out for two of them.
  write_upgrade_log(0, "update success!\n");
  std::string log = f.log();
  EXPECT_EQ(log.substr(0, 2), "0\n");
  EXPECT_EQ(log.substr(2, 254), std::string(254, '\0'));
  EXPECT_EQ(log.substr(256, 17), std::string("update success!\n") + '\0');
  EXPECT_EQ(log.substr(273), std::string(239, '\0'));
  write_upgrade_log(-4, "");
  log = f.log();
  EXPECT_EQ(log.substr(256, 4), std::string("\0"
                                            "4\n\0",
                                            4));
  EXPECT_EQ(log.substr(0, 3), "-4\n");
}

TEST(UpgradeLog, MissingDirectoryIsReportedAndNothingIsEchoed) {
  Fixture f;
  testsupport::remove_tree(f.board.host("/mnt/nand"));
  CaptureStderr();
  EXPECT_EQ(write_upgrade_log(-1, "update faild!\n"), -1);
  EXPECT_EQ(GetCapturedStderr(), "open /mnt/nand/upfw.log: No such file or directory\n");
  EXPECT_EQ(f.board.open_files(), 0);
}

// A failed first write is reported before the echo, a failed second one
// after it; the file keeps what was written before the failure.
TEST(UpgradeLog, FailedWritesAreReportedWhereTheyHappen) {
  struct Case {
    int failing_write;
    const char* err;
    size_t kept;
  } cases[] = {
      {1, "write /mnt/nand/upfw.log: No space left on device\n", 0},
      {2, "update faild!\nwrite upfw.log: No space left on device\n", 256},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.board.failing_write = c.failing_write;
    CaptureStderr();
    EXPECT_EQ(write_upgrade_log(-1, "update faild!\n"), -1);
    EXPECT_EQ(GetCapturedStderr(), c.err) << c.failing_write;
    std::string log = f.log();
    EXPECT_EQ(log, expected_log(-1, "").substr(0, c.kept)) << c.failing_write;
    EXPECT_EQ(f.board.open_files(), 0);
  }
}

}  // namespace
