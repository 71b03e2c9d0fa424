// Whole runs of `update -a`, `-u` and `-l` against the compatibility gate on
// a simulated board: a refusal is logged and ends the run before any listing,
// analysis or update; an accepted image goes on to the extraction.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/packed.h"
#include "image/image.h"
#include "report/upgrade_log.h"
#include "sim/board.h"
#include "tests/support/support.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::run;
using testsupport::tool;

// The start of the "cmd" payload. The extraction test looks for this text at the head of the file
// that the tool writes.
constexpr const char* kCommand = "#!/bin/sh\necho upgrade step\n";

std::string record(const std::string& name, const std::string& version, const std::string& date) {
  return name + "=" + version + ",1048576," + date;
}

// An image of a header and one "cmd" payload, padded to 2048 bytes.
std::string make_image(uint32_t fs_version, uint32_t fs_date) {
  std::string payload = kCommand;
  payload.resize(2048, '\xFF');
  ImageHeader header;
  // Zeroing the header leaves the entries without a payload at size 0, and it supplies the
  // terminating NUL that strncpy, limited to one byte less than the field, may not write.
  memset(&header, 0, sizeof(header));
  // The order must match the kEntry indices used below, since each name goes into the slot of its
  // position.
  const char* names[kImageEntryCount] = {"cmd", "bld", "ker", "fs", "tool", "bld2", "ai"};
  for (int i = 0; i < kImageEntryCount; i++) {
    strncpy(header.entries[i].name, names[i], kImageNameSize - 1);
    header.entries[i].version = fs_version;
  }
  header.entries[kEntryCmd].offset = kImageHeaderSize;
  // Size and CRC are taken after the padding, so they cover all 2048 bytes and the extracted file
  // carries the padding as well.
  header.entries[kEntryCmd].size = static_cast<uint32_t>(payload.size());
  header.entries[kEntryCmd].crc32 = crc32(0, payload.data(), payload.size());
  header.entries[kEntryFs].date = fs_date;
  header.entries[kEntryBld].date = fs_date;
  std::string raw(kImageHeaderSize, '\0');
  encode_image_header(header, reinterpret_cast<unsigned char*>(raw.data()));
  return raw + payload;
}

class GateCliTest : public testing::Test {
 protected:
  // The assertion returns only from this helper, so tests wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop when no board was created.
  void make_board(const sim::BoardOptions& options) {
    board_ = dir_ / "board";
    ASSERT_EQ(sim::create_board(board_, options), 0);
  }
  // The family becomes the first number of both file system records, so "2" gives 2.8.0.2. The
  // date 2022/1/1 is the one that image dates are measured against in the tests below.
  static sim::BoardOptions options(const std::string& family) {
    sim::BoardOptions o;
    o.chipinfo = "QDK47R6352TB807G0250P03311002299";
    o.records = {record("fs1", family + ".8.0.2", "2022/1/1"),
                 record("fs2", family + ".8.0.2", "2022/1/1")};
    return o;
  }
  // Where the board keeps the file it serves at a system path.
  std::string host(const std::string& system_path) { return board_ + "/root" + system_path; }
  // Puts the image where the board serves `image_path_`.
  void put_image(const std::string& bytes) {
    std::filesystem::path path = host(image_path_);
    std::filesystem::create_directories(path.parent_path());
    testsupport::write_file(path, bytes);
  }
  // Takes the arguments by value because the tool's path is inserted in front of them.
  // UPDATE_BOARD points the process at this fixture's board.
  testsupport::ProcessResult update(std::vector<std::string> args) {
    args.insert(args.begin(), tool("update"));
    return run(args, {"UPDATE_BOARD=" + board_});
  }
  // The log: a block with the code, then a block with the message.
  void expect_log(int code, const std::string& message) {
    std::string log = read_file(host(kUpgradeLogPath));
    // Two blocks of 256 bytes each, whatever the length of the texts.
    ASSERT_EQ(log.size(), 512u);
    std::string first = std::to_string(code) + "\n";
    // The comparison takes in the NUL after the text, so trailing leftovers would fail. For code
    // -15 the first five bytes must be "-15", a newline and a NUL.
    EXPECT_EQ(log.substr(0, first.size() + 1), first + std::string(1, '\0'));
    EXPECT_EQ(log.substr(256, message.size() + 1), message + std::string(1, '\0'));
  }

  testsupport::TempDir dir_;
  std::string board_;
  // A path as the tool sees it on the board; host() turns it into the real file under the board's
  // directory.
  std::string image_path_ = "/dev/shm/updateFM.bin";
};

struct RefusalCase {
  std::vector<std::string> args;
  const char* skipped;  // the step's text that must not show
};

TEST_F(GateCliTest, RefusalIsLoggedAndEndsTheRunBeforeAnyOtherStep) {
  const RefusalCase cases[] = {
      {{"-a"}, "Analysis image"},
      {{"-u"}, "Begin update"},
      {{"-l", "-a"}, "List upfw"},
      {{"-u", "-l"}, "List upfw"},
  };
  // The numbers are the board's family, 2, and the first number of the image's version, 1.
  const std::string message = "CPU not match firmware, version[2, 1], update exit.";
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ASSERT_NO_FATAL_FAILURE(make_board(options("2")));
    // The image is dated after the board's records, so the family mismatch is the only ground for
    // refusal here.
    put_image(make_image(make_version(1, 8, 0, 2), make_date(2022, 6, 1)));
    std::vector<std::string> args = c.args;
    args.push_back(image_path_);
    testsupport::ProcessResult r = update(args);
    ASSERT_TRUE(r.exited);
    // A process exit status keeps only the low eight bits, so -15 arrives as 241.
    EXPECT_EQ(r.status, 256 - 15);
    EXPECT_EQ(r.out.find(c.skipped), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(message + ": "), std::string::npos) << r.err;
    expect_log(-15, message);
    EXPECT_FALSE(file_exists(host("/dev/shm/update")));
    // Each case starts from a new board; a log left by the previous case would otherwise satisfy
    // the check of the log.
    testsupport::remove_tree(board_);
  }
}

TEST_F(GateCliTest, DateRefusalOfAnUpdateReplacesAnOldLog) {
  ASSERT_NO_FATAL_FAILURE(make_board(options("1")));
  // Family and version agree with the board, and the date is one day before the 2022/1/1 of its
  // records, so only the date rule can refuse.
  put_image(make_image(make_version(1, 8, 0, 2), make_date(2021, 12, 31)));
  // The old log says success in two bytes. The size check in expect_log shows that it was replaced
  // by a full log.
  testsupport::write_file(host(kUpgradeLogPath), "0\n");
  testsupport::ProcessResult r = update({"-u", image_path_});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 256 - 16);
  EXPECT_EQ(r.out.find("Begin update"), std::string::npos) << r.out;
  expect_log(-16, "The time of update_firmware[2021.12.31] < cur_firmware[2022.1.1]\n");
}

TEST_F(GateCliTest, AcceptedImageIsExtractedWithoutALog) {
  ASSERT_NO_FATAL_FAILURE(make_board(options("1")));
  put_image(make_image(make_version(1, 8, 0, 2), make_date(2022, 6, 1)));
  testsupport::ProcessResult r = update({"-a", image_path_});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Analysis image " + image_path_ + " \n"), std::string::npos) << r.out;
  std::string extracted = read_file(host("/dev/shm/update"));
  // Only the beginning is compared, since the payload's 0xFF padding follows the script.
  EXPECT_EQ(extracted.substr(0, strlen(kCommand)), kCommand);
  EXPECT_FALSE(file_exists(host(kUpgradeLogPath)));
}

TEST_F(GateCliTest, NewPhyRefusesAnOldImageUnlessTheMdioReadNeverFinishes) {
  sim::BoardOptions o = options("1");
  o.phy_id = 0x937C;
  ASSERT_NO_FATAL_FAILURE(make_board(o));
  put_image(make_image(make_version(1, 8, 0, 0), make_date(2022, 6, 1)));
  testsupport::ProcessResult r = update({"-a", image_path_});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 256 - 16);
  expect_log(-16, "new_phy[JL1101-N032C], version must >= XX.8.0.1\n");

  // A read that never finishes gives no identifier, so the rule does not
  // apply; the ten seconds of waiting are the board's virtual time.
  testsupport::ProcessResult fault = run({tool("boardsim"), "fault", board_, "mdio=no-finish"});
  ASSERT_EQ(fault.status, 0) << fault.err;
  // The refusal above left a log, which has to go so that the last check can show that the
  // accepted run wrote none.
  std::filesystem::remove(host(kUpgradeLogPath));
  r = update({"-a", image_path_});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("get_net_phy_id failure\n"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists(host(kUpgradeLogPath)));
}

}  // namespace
