// How the tool finds its files under UPDATE_BOARD: a relative path starts at
// the board's working directory (the host's current directory when it lies
// inside the board's root/, the board's "/" otherwise), and an UPDATE_BOARD
// that is set but empty stops the tool before anything is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

// A board with three images that differ in their version: /img.bin (x.x.x.1),
// /dev/shm/img.bin (x.x.x.2) on the board, and img.bin in a host directory
// outside the board (x.x.x.3).
struct PathBoard {
  Board board;
  std::string host_dir;
  std::vector<std::string> versions;
  PathBoard() : host_dir(board.tmp() / "host") {
    testsupport::make_dirs(host_dir);
    const std::vector<std::string> places = {board.root("/img.bin"), board.root("/dev/shm/img.bin"),
                                             host_dir + "/img.bin"};
    for (size_t i = 0; i < places.size(); ++i) {
      ImageSpec spec;
      spec.tag = "P" + std::to_string(i);
      spec.version = version_text(board.family(), 9, 1, static_cast<unsigned>(i + 1));
      spec.fs_size = 0;
      spec.kernel_size = 5000;
      Release r = pack(board, spec);
      std::filesystem::rename(r.host_image, places[i]);
      versions.push_back(spec.version);
    }
  }
  ProcessResult list(const std::string& cwd, const std::string& path) const {
    return run({tool("update"), "-l", path}, {"UPDATE_BOARD=" + board.dir()}, cwd);
  }
};

TEST(SimBoardPaths, RelativePathsStartAtTheBoardsWorkingDirectory) {
  PathBoard b;
  const std::string root = b.board.root("");
  struct Case {
    const char* name;
    std::string cwd;
    std::string path;
    int image;  // index of the image listed, -1: none (the listing fails)
  };
  const std::vector<Case> cases = {
      {"inside root/, in the image's directory", root + "/dev/shm", "img.bin", 1},
      {"inside root/, a path down from there", root + "/dev", "shm/img.bin", 1},
      {"root/ itself is the board's /", root, "img.bin", 0},
      {"up and down again inside root/", root + "/dev/shm", "../../img.bin", 0},
      {"dot components", root + "/dev/shm", "./../shm/./img.bin", 1},
      // Outside root/ the host's directory means nothing to the board.
      {"outside the board: the board's /", b.host_dir, "img.bin", 0},
      {"the board directory is outside root/", b.board.dir(), "root/dev/shm/img.bin", -1},
      // A relative path cannot climb out of the board any more than an
      // absolute one.
      {"climbing above root/", root + "/dev/shm", "../../../board.conf", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = b.list(c.cwd, c.path);
    if (c.image < 0) {
      EXPECT_EQ(r.status, 255) << r.out;
      EXPECT_NE(r.err, "");
      EXPECT_EQ(r.out.find("version = " + b.versions[0]), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < b.versions.size(); ++i) {
      EXPECT_EQ(r.out.find("version = " + b.versions[i]) != std::string::npos,
                static_cast<int>(i) == c.image)
          << b.versions[i] << "\n"
          << r.out;
    }
  }
}

// A relative image path reaches the whole update run, not only the listing.
TEST(SimBoardPaths, AnUpgradeFromARelativePathInsideTheBoard) {
  Board board;
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release release = pack(board, spec);
  ProcessResult r = run({tool("update"), "-u", "upfw-R2.bin"}, {"UPDATE_BOARD=" + board.dir()},
                        board.root("/dev/shm"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(board.log(), expected_log(0, "update success!\n"));
  Boot boot = board.boot();
  ASSERT_TRUE(boot.ok) << boot.text;
  EXPECT_EQ(boot.rootfs, release.rootfs_name);
}

// An UPDATE_BOARD set to nothing (a shell variable that was never set) is
// refused with one line before anything runs, and never means the kernel.
TEST(SimBoardPaths, AnEmptyBoardVariableIsRefused) {
  const std::string line = "UPDATE_BOARD is set but empty: name a board directory, or unset it\n";
  for (const char* program : {"update", "upctl"}) {
    SCOPED_TRACE(program);
    // upctl answers --help without a board; a command needs one.
    const char* arg = std::string(program) == "update" ? "--help" : "status";
    ProcessResult r = run({tool(program), arg}, {"UPDATE_BOARD="});
    // update's failures end with 255; upctl's, as every host tool's, with 1.
    EXPECT_EQ(r.status, std::string(program) == "update" ? 255 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
  }
}

}  // namespace
}  // namespace upgrade_test
