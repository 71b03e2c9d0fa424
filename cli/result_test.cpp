/*
 * Checks the message text of the codes and the exact bytes of the log file. The log tests run on a
 * RootPlatform, whose host method gives the place of a board path such as /mnt/nand/upfw.log, so
 * they can prepare the file, call write_upgrade_log and compare the outcome with expected_log.
 */
#include "cli/result.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "image/image_test_root.h"

namespace {

using imagetest::RootPlatform;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string message_of(int32_t code) {
  char buffer[256];
  // A filled buffer makes a missing terminator show up in the returned string.
  memset(buffer, 'X', sizeof(buffer));
  result_message(code, buffer);
  return buffer;
}

// -5 is a gap inside the table and -15 lies just past its end; both, like the positive codes and
// INT32_MIN, must take the hexadecimal form.
TEST(ResultMessage, CodesOfTheTableAndOthers) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "update success!\n"},
      {-1, "update faild!\n"},
      {-2, "verify update firmware faild!\n"},
      {-3, "analysis update firmware faild!\n"},
      {-4, "update ptb partition faild!\n"},
      {-5, "ErrCode(0xfffffffb) \n"},
      {-6, "update bld partition faild!\n"},
      {-7, "update hal partition faild!\n"},
      {-8, "update dsp partition faild!\n"},
      {-9, "update kernel partition faild!\n"},
      {-10, "update filesys partition faild!\n"},
      {-11, "update cmdline faild!\n"},
      {-12, "kernel 1 version mismatch!\n"},
      {-13, "kernel 2 version mismatch!\n"},
      {-14, "ddr dismatch!\n"},
      {-15, "ErrCode(0xfffffff1) \n"},
      {18, "ErrCode(0x00000012) \n"},
      {0xC06, "ErrCode(0x00000c06) \n"},
      {INT32_MIN, "ErrCode(0x80000000) \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.code), c.text) << c.code;
}

// The expected 512 bytes: "%d\n" and zeros, then the message cut to 255
// bytes with its terminator, the rest repeating the first block.
std::string expected_log(int32_t code, const std::string& message) {
  std::string first(256, '\0');
  std::string number = std::to_string(code) + "\n";
  first.replace(0, number.size(), number);
  // Starts from the first block because the function reuses its buffer. With code -4 and an empty
  // message only the '-' is overwritten, leaving a zero byte, then 4 and a newline.
  std::string second = first;
  std::string cut = message.substr(0, 255);
  second.replace(0, cut.size(), cut);
  second[cut.size()] = '\0';
  return first + second;
}

TEST(UpgradeLog, WritesTwoBlocksAndEchoesTheMessage) {
  RootPlatform board;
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
    // 2000 old bytes, more than the 512 of a log, reveal a missing truncation.
    testsupport::write_file(board.host("/mnt/nand/upfw.log"), std::string(2000, 'L'));
    CaptureStderr();
    int written = write_upgrade_log(c.code, c.message.c_str());
    EXPECT_EQ(GetCapturedStderr(), c.message);  // whole, even when the log cuts it
    EXPECT_EQ(written, 256);
    std::string log = testsupport::read_file(board.host("/mnt/nand/upfw.log"));
    EXPECT_EQ(log, expected_log(c.code, c.message)) << c.code;
    EXPECT_EQ(board.open_descriptors, 0);
  }
  // The layout spelled out for two of them.
  write_upgrade_log(0, "update success!\n");
  std::string log = testsupport::read_file(board.host("/mnt/nand/upfw.log"));
  EXPECT_EQ(log.substr(0, 2), "0\n");
  EXPECT_EQ(log.substr(2, 254), std::string(254, '\0'));
  // 16 characters and the terminator take 17 bytes, so zeros fill the rest from 256 + 17 = 273 to
  // 512, which is 239 bytes.
  EXPECT_EQ(log.substr(256, 17), std::string("update success!\n") + '\0');
  EXPECT_EQ(log.substr(273), std::string(239, '\0'));
  write_upgrade_log(-4, "");
  log = testsupport::read_file(board.host("/mnt/nand/upfw.log"));
  // The literal is split because \04 would be read as one octal escape, and the length is given
  // because the text holds zero bytes.
  EXPECT_EQ(log.substr(256, 4), std::string("\0"
                                            "4\n\0",
                                            4));
  EXPECT_EQ(log.substr(0, 3), "-4\n");
}

TEST(UpgradeLog, MissingDirectoryIsReportedAndNothingIsEchoed) {
  RootPlatform board;
  // O_CREAT makes the file but not its directory, so the open fails.
  testsupport::remove_tree(board.host("/mnt/nand"));
  CaptureStderr();
  EXPECT_EQ(write_upgrade_log(-1, "update faild!\n"), -1);
  EXPECT_EQ(GetCapturedStderr(), "open /mnt/nand/upfw.log: No such file or directory\n");
  EXPECT_EQ(board.open_descriptors, 0);
}

}  // namespace
