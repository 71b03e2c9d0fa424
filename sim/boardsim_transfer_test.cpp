// boardsim as a process moving data between the host and a board: put
// copies a host file onto the board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;
using testsupport::write_file;

testsupport::ProcessResult boardsim(const std::vector<std::string>& args,
                                    const std::string& cwd = "") {
  std::vector<std::string> argv = {tool("boardsim")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {}, cwd);
}

TEST(BoardsimPut, CopiesAHostFileOntoTheBoard) {
  TempDir dir;
  const std::string board = dir / "b";
  ASSERT_EQ(boardsim({"create", board}).status, 0);
  const std::string file = dir / "upfw.bin";
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  write_file(file, data);
  struct Case {
    const char* name;
    std::vector<std::string> path;  // the BOARD_PATH argument, if any
    std::string cwd;                // where boardsim runs (empty: the test's directory)
    const char* lands;              // where the file lands on the board
  };
  const std::vector<Case> cases = {
      {"the default place", {}, "", "/dev/shm/updateFM.bin"},
      {"an absolute path", {"/tmp/image.bin"}, "", "/tmp/image.bin"},
      {"a directory keeps the file's name", {"/mnt/nand"}, "", "/mnt/nand/upfw.bin"},
      {"relative outside the board: from its /", {"x.bin"}, dir.path(), "/x.bin"},
      {"relative inside root/: from there", {"x.bin"}, board + "/root/tmp", "/tmp/x.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"put", board, file};
    args.insert(args.end(), c.path.begin(), c.path.end());
    auto r = boardsim(args, c.cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(board + "/root" + c.lands), data);
  }
  // Putting again replaces the file.
  write_file(file, "short");
  ASSERT_EQ(boardsim({"put", board, file}).status, 0);
  EXPECT_EQ(read_file(board + "/root/dev/shm/updateFM.bin"), "short");
}

TEST(BoardsimPut, RefusesWhatIsNoFileOrNoPlaceOnTheBoard) {
  TempDir dir;
  const std::string board = dir / "b";
  ASSERT_EQ(boardsim({"create", board}).status, 0);
  const std::string file = dir / "f.bin";
  write_file(file, "payload");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"a flash device", {"put", board, file, "/dev/mtd1"}, 1},
      {"the EEPROM", {"put", board, file, "/dev/i2c-2"}, 1},
      {"above the board's root", {"put", board, file, "/../escaped.bin"}, 1},
      {"a missing directory", {"put", board, file, "/no/such/dir/f.bin"}, 1},
      {"a missing host file", {"put", board, dir / "missing"}, 1},
      {"a host directory", {"put", board, dir.path()}, 1},
      {"not a board", {"put", dir / "nothing", file}, 1},
      {"no file", {"put", board}, 2},
      {"too many arguments", {"put", board, file, "/tmp/a", "/tmp/b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = boardsim(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }
  // Nothing of them reached the board or the host.
  EXPECT_EQ(read_file(board + "/root/dev/mtd1"), "");
  EXPECT_EQ(read_file(board + "/root/dev/i2c-2"), "");
  EXPECT_FALSE(file_exists(board + "/escaped.bin"));
  EXPECT_FALSE(file_exists(board + "/root/dev/shm/updateFM.bin"));
}

}  // namespace
