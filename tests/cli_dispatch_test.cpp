// Whole runs of update: the deferred actions in their fixed order, the
// gate's place before them, extraction on the board, and the upgrade log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/upgrade_log.h"
#include "tests/cli_board.h"
#include "tests/support/support.h"

namespace {

using clitest::Board;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::run;
using testsupport::tool;
using testsupport::write_file;

const std::string kImage = "/dev/shm/updateFM.bin";
const std::string kCommand = "/dev/shm/update";
const std::string kLog = kUpgradeLogPath;

std::string script(size_t size) {
  std::string s = "#!/bin/sh\necho extracted\n";
  while (s.size() < size) s += "# filler line of the update command\n";
  return s.substr(0, size);
}

// Packs an image into the board's /dev/shm with mkupfw. The root entry (a
// small payload: the gate takes its version and date) suits the default
// board: same processor family, a newer release. Its bytes are no file
// system, which --force lets through. The AI mask 0 matches no AI type, so
// an update run also erases the AI partition.
void pack(const Board& board, const std::vector<std::string>& entries,
          const std::string& fs_version = "45.8.0.5") {
  write_file(board.scratch("fs"), std::string(100, 'f'));
  std::vector<std::string> argv = {tool("mkupfw"), "-o", board.root(kImage),
                                   "--ai-mask",    "0",  "--force"};
  argv.insert(argv.end(), {"--date", "2024/1/1", "fs:" + fs_version + ":" + board.scratch("fs")});
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string log_block(const std::string& log, int block) { return log.substr(256 * block, 256); }
std::string text_of(const std::string& block) { return block.substr(0, block.find('\0')); }

// Positions of `marks` in `out`, which must appear in this order.
void expect_in_order(const std::string& out, const std::vector<std::string>& marks) {
  size_t at = 0;
  for (const std::string& m : marks) {
    size_t found = out.find(m, at);
    ASSERT_NE(found, std::string::npos) << "\"" << m << "\" not found in order in:\n" << out;
    at = found + m.size();
  }
}

TEST(CliDispatch, ListingAndExtractionRunInFixedOrderWhateverTheFlagOrder) {
  for (const auto& flags : std::vector<std::vector<std::string>>{{"-a", "-l"}, {"-l", "-a"}}) {
    SCOPED_TRACE(flags[0]);
    Board board;
    write_file(board.scratch("cmd"), script(2500));
    pack(board, {"cmd:1.0.0.1:" + board.scratch("cmd")});
    auto r = board.update(flags);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_in_order(r.out,
                    {"List upfw " + kImage + " infomation.\n", "Image info: \n", "cmd: \n",
                     "Analysis image " + kImage + " \n", "==============name " + kImage + "=\n",
                     "Create file: /dev/shm/update \n"});
    EXPECT_EQ(r.out.find("Begin update"), std::string::npos);
    // The extracted command: whole, nothing after it, and executable by root
    // only for writing.
    EXPECT_EQ(read_file(board.root(kCommand)), script(2500));
    struct stat st;
    ASSERT_EQ(stat(board.root(kCommand).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(file_exists(board.root(kLog)));  // success without -u writes no log
    EXPECT_EQ(board.commands().find("chmod"), std::string::npos);
  }
}

// An extraction removes the command an earlier run (or anyone) left at
// the path before anything else: an image without a command leaves none
// for the caller to run, and so does one the gate refuses.
TEST(CliDispatch, AnExtractionLeavesNoEarlierOrPlantedCommand) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::string version;
    int status;
  } cases[] = {
      {"an image without a command", {"tool:1.0.0.1"}, "45.8.0.5", 0},
      {"an image the gate refuses", {"tool:1.0.0.1"}, "46.8.0.5", 256 - 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    pack(board, c.entries, c.version);
    testsupport::make_dirs(board.root("/dev/shm"));
    write_file(board.root(kCommand), "#!/bin/sh\necho planted\n");
    ASSERT_EQ(chmod(board.root(kCommand).c_str(), 0755), 0);
    auto r = board.update({"-a"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(file_exists(board.root(kCommand)));
  }
}

TEST(CliDispatch, GateRefusalIsLoggedBeforeAnyListingOrExtraction) {
  Board board;
  write_file(board.scratch("cmd"), script(100));
  pack(board, {"cmd:1.0.0.1:" + board.scratch("cmd")}, "46.8.0.5");  // another processor
  for (const auto& flags : std::vector<std::vector<std::string>>{{"-a", "-u", "-l"}, {"-a"}}) {
    auto r = board.update(flags);
    EXPECT_EQ(r.status, 256 - 15);
    EXPECT_EQ(r.out.find("List upfw"), std::string::npos);
    EXPECT_EQ(r.out.find("Analysis image"), std::string::npos);
    EXPECT_EQ(r.out.find("Begin update"), std::string::npos);
    EXPECT_FALSE(file_exists(board.root(kCommand)));
    std::string log = read_file(board.root(kLog));
    ASSERT_EQ(log.size(), 512u);
    EXPECT_EQ(text_of(log_block(log, 0)), "-15\n");
    std::string message = text_of(log_block(log, 1));
    EXPECT_EQ(message.rfind("CPU not match firmware", 0), 0u) << message;
    EXPECT_NE(r.err.find(message), std::string::npos);  // echoed on standard error
  }
  // The listing alone never runs the gate.
  std::string before = read_file(board.root(kLog));
  auto r = board.update({"-l"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"List upfw " + kImage + " infomation.\n", "Image info: \n", "fs: \n",
                          "version = 46.8.0.5\n"});
  EXPECT_EQ(r.out.find("==date"), std::string::npos);
  EXPECT_EQ(read_file(board.root(kLog)), before);  // untouched
}

TEST(CliDispatch, ListingFailureIsReportedWithoutLog) {
  Board board;
  write_file(board.root(kImage), std::string(2047, 'x'));
  auto r = board.update({"-l"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "List upfw " + kImage + " infomation.\n");
  EXPECT_EQ(r.err, "Bad size: \"" + kImage + "\" is no valid image\nList upfw " + kImage +
                       " infomation failed!\n");
  EXPECT_FALSE(file_exists(board.root(kLog)));
}

TEST(CliDispatch, ExtractionFailuresAreLoggedAndLeaveNoCommand) {
  struct Case {
    const char* what;
    void (*prepare)(const Board&);
  } cases[] = {
      {"corrupted command",
       [](const Board& b) {
         std::string image = read_file(b.root(kImage));
         size_t offset = 2048 + 100;
         image[offset] = static_cast<char>(image[offset] ^ 0x01);
         write_file(b.root(kImage), image);
       }},
      {"truncated image",
       [](const Board& b) {
         std::string image = read_file(b.root(kImage));
         write_file(b.root(kImage), image.substr(0, 2048 + 1000));
       }},
      {"no /dev/shm to write into",
       [](const Board& b) {
         // The image moves out of /dev/shm, which then disappears.
         std::string image = read_file(b.root(kImage));
         write_file(b.root("/tmp/up.bin"), image);
         testsupport::remove_tree(b.root("/dev/shm"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    write_file(board.scratch("cmd"), script(2500));
    pack(board, {"cmd:1.0.0.1:" + board.scratch("cmd")});
    c.prepare(board);
    const std::string image = file_exists(board.root(kImage)) ? kImage : "/tmp/up.bin";
    auto r = board.update({"-a", image});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(file_exists(board.root(kCommand)));
    EXPECT_NE(r.err.find("write /dev/shm/update faild\n: "), std::string::npos) << r.err;
    std::string log = read_file(board.root(kLog));
    ASSERT_EQ(log.size(), 512u);
    EXPECT_EQ(text_of(log_block(log, 0)), "-1\n");
    EXPECT_EQ(text_of(log_block(log, 1)), "write /dev/shm/update faild\n");
  }
}

TEST(CliDispatch, PlantedLinkIsReplacedNotFollowed) {
  Board board;
  write_file(board.scratch("cmd"), script(2500));
  pack(board, {"cmd:1.0.0.1:" + board.scratch("cmd")});
  write_file(board.root("/mnt/nand/victim"), "keep me");
  ASSERT_EQ(symlink("/mnt/nand/victim", board.root(kCommand).c_str()), 0);
  auto r = board.update({"-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(board.root("/mnt/nand/victim")), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(board.root(kCommand).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(board.root(kCommand)).substr(0, 2500), script(2500));
}

TEST(CliDispatch, TwoCommandEntriesOrNoneOnTheBoard) {
  Board board;
  write_file(board.scratch("cmd"), script(5000));
  write_file(board.scratch("tool"), script(300));
  // mkupfw places entries by name; give "tool" the name "cmd" by hand.
  pack(board, {"cmd:1.0.0.1:" + board.scratch("cmd"), "tool:1.0.0.2:" + board.scratch("tool")});
  std::string image = read_file(board.root(kImage));
  image.replace(80 * 4 + 24, 5, std::string("cmd\0\0", 5));
  write_file(board.root(kImage), image);
  auto r = board.update({"-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_in_order(r.out, {"Create file: /dev/shm/update \n", "Create file: /dev/shm/update \n"});
  EXPECT_EQ(read_file(board.root(kCommand)).substr(0, 300), script(300));
  EXPECT_EQ(read_file(board.root(kCommand)).size(), 2048u);  // nothing of the first is left

  Board plain;
  pack(plain, {"tool:1.0.0.2:" + board.scratch("tool")});
  r = plain.update({"-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Create file"), std::string::npos);
  EXPECT_FALSE(file_exists(plain.root(kCommand)));
}

TEST(CliDispatch, UpdateRemovesAnEarlierLogAndAlwaysLogsItsResult) {
  Board board;
  write_file(board.scratch("cmd"), script(100));
  pack(board, {"cmd:1.0.0.1:" + board.scratch("cmd")});
  write_file(board.root(kLog), std::string(512, 'o'));
  auto r = board.update({"-u", "-a", "-l"});
  // The update run comes last, after the listing and the extraction.
  expect_in_order(r.out, {"List upfw " + kImage + " infomation.\n", "Image info: \n",
                          "Analysis image " + kImage + " \n", "Create file: /dev/shm/update \n",
                          "Begin update " + kImage + " \n"});
  EXPECT_NE(r.err.find("Has update, update again!"), std::string::npos);
  EXPECT_NE(board.commands().find("rm -f " + kLog), std::string::npos);
  std::string log = read_file(board.root(kLog));
  ASSERT_EQ(log.size(), 512u);
  // The log's code is the run's result; the exit status is its low 8 bits.
  int code = std::stoi(text_of(log_block(log, 0)));
  EXPECT_EQ(r.status, code & 0xFF);
  EXPECT_NE(r.err.find(text_of(log_block(log, 1))), std::string::npos);
}

}  // namespace
