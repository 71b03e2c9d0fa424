// boardsim as a process moving data between the host and a board: put
// copies a host file onto the board; export writes the whole chip as a raw
// image and import makes a board's flash from one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/sim_platform.h"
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

// The offset of the first byte in which two files' contents differ (the
// shorter one's end when one is a prefix of the other), -1 when they are the
// same: chip images are too large to be printed when they differ.
long first_difference(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Whether the page's data at `at` are all 0xFF.
bool erased(const std::string& image, size_t at) {
  return std::all_of(image.begin() + static_cast<long>(at),
                     image.begin() + static_cast<long>(at + 2048),
                     [](char c) { return c == '\xFF'; });
}

// The default chip: 1024 blocks of 64 pages of 2048 bytes, 64 OOB bytes.
constexpr size_t kPage = 2048;
constexpr size_t kOob = 64;
constexpr size_t kPages = 64;
constexpr size_t kBlocks = 1024;
constexpr uint64_t kCfgBlock = 720;  // the first block of cfg (mtd7)

// A board whose chip holds more than a fresh one: three bad blocks (in ker2,
// fs2 and the last block of the chip), an environment set by the tool, a
// block of cfg programmed with 0xFF only (programmed pages that read as
// erased) and a page of a pattern after it.
std::string used_board(const TempDir& dir, const std::string& name) {
  const std::string board = dir / name;
  auto r = boardsim({"create", board, "--bad-block", "49", "--bad-block", "400", "--bad-block",
                     std::to_string(kBlocks - 1)});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({tool("update"), "--serverip", "10.9.8.7"}, {"UPDATE_BOARD=" + board});
  EXPECT_EQ(r.status, 0) << r.err;
  auto p = sim::make_board_platform(board);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return board;
  int fd = p->open("/dev/mtd7", O_RDWR, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(p->mtd_erase(fd, 0, 2 * kPages * kPage), 0);
  std::string ones(kPages * kPage, '\xFF');
  EXPECT_EQ(p->pwrite(fd, ones.data(), ones.size(), 0), static_cast<ssize_t>(ones.size()));
  std::string pattern(kPage, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 253);
  EXPECT_EQ(p->pwrite(fd, pattern.data(), pattern.size(), kPages * kPage),
            static_cast<ssize_t>(kPage));
  p->close(fd);
  return board;
}

TEST(BoardsimChipImage, ExportAndImportGoRoundByteForByteWithTheBadBlocks) {
  TempDir dir;
  const std::string original = used_board(dir, "original");
  const std::string map_before = read_file(original + "/nand.map");
  ASSERT_EQ(map_before[kCfgBlock * kPages], '\1');  // the 0xFF pages are programmed
  for (bool oob : {false, true}) {
    SCOPED_TRACE(oob ? "with OOB" : "without OOB");
    const std::string flag = oob ? "--oob" : "";
    const size_t unit = kPage + (oob ? kOob : 0);
    const std::string image = dir / (oob ? "chip-oob.bin" : "chip.bin");
    std::vector<std::string> args = {"export", original, image};
    if (oob) args.push_back(flag);
    auto r = boardsim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string bytes = read_file(image);
    ASSERT_EQ(bytes.size(), kBlocks * kPages * unit);
    auto page = [&](uint64_t block, size_t n) {
      return bytes.substr((block * kPages + n) * unit, kPage);
    };
    // Erased pages as 0xFF, programmed ones with their data, a bad block as
    // the board reads it.
    EXPECT_EQ(page(kCfgBlock, 0), std::string(kPage, '\xFF'));
    EXPECT_EQ(page(kCfgBlock + 1, 0)[7], '\7');
    EXPECT_EQ(page(kCfgBlock + 1, 1), std::string(kPage, '\xFF'));
    EXPECT_EQ(page(kBlocks - 1, 0), std::string(kPage, '\0'));
    if (oob) {
      // Every OOB byte is 0xFF but the first of a bad block's first page.
      std::string marks;
      for (size_t at = kPage; at < bytes.size(); at += unit) {
        const std::string area = bytes.substr(at, kOob);
        const size_t number = at / unit;
        if (area != std::string(kOob, '\xFF'))
          marks += std::to_string(number / kPages) + "/" + std::to_string(number % kPages) + ":" +
                   std::to_string(static_cast<unsigned char>(area[0])) +
                   (area.substr(1) == std::string(kOob - 1, '\xFF') ? " " : "+ ");
      }
      EXPECT_EQ(marks, "49/0:0 400/0:0 1023/0:0 ");
    }

    // A fresh board takes the image: with OOB its bad blocks come from the
    // marks; without, it keeps its own (here made the same).
    const std::string copy = dir / (oob ? "copy-oob" : "copy");
    std::vector<std::string> create = {"create", copy};
    if (!oob)
      create.insert(create.end(),
                    {"--bad-block", "49", "--bad-block", "400", "--bad-block", "1023"});
    ASSERT_EQ(boardsim(create).status, 0);
    args = {"import", copy, image};
    if (oob) args.push_back(flag);
    r = boardsim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(copy + "/badblocks"), "49\n400\n1023\n");
    EXPECT_FALSE(testsupport::file_exists(copy + "/import.tmp"));

    const std::string again = image + ".again";
    args = {"export", copy, again};
    if (oob) args.push_back(flag);
    ASSERT_EQ(boardsim(args).status, 0);
    EXPECT_EQ(first_difference(read_file(again), bytes), -1);

    // On the copy a page is programmed when it holds data and lies in a good
    // block; the pages of 0xFF are erased, also those the original had
    // programmed. The copy answers as the original does.
    const std::string map = read_file(copy + "/nand.map");
    std::string expected_map(kBlocks * kPages, '\0');
    for (uint64_t block = 0; block < kBlocks; ++block) {
      if (block == 49 || block == 400 || block == kBlocks - 1) continue;
      for (size_t n = 0; n < kPages; ++n)
        if (!erased(bytes, (block * kPages + n) * unit)) expected_map[block * kPages + n] = '\1';
    }
    EXPECT_EQ(first_difference(map, expected_map), -1);
    EXPECT_EQ(map[kCfgBlock * kPages], '\0');
    EXPECT_EQ(boardsim({"env", copy}).out, boardsim({"env", original}).out);
    auto version = [](const std::string& board) {
      return run({tool("update"), "-v"}, {"UPDATE_BOARD=" + board}).out;
    };
    EXPECT_EQ(version(copy), version(original));
    EXPECT_EQ(boardsim({"boot", copy}).out,
              "booted bank 1: kernel ker1 \"kernel 45.7.0.80\", rootfs fs1 \"rootfs 45.7.0.80\"\n");
  }
}

// A chip dump from a real part carries ECC bytes in the OOB of its
// programmed pages and may mark more blocks bad: only the first OOB byte of
// a block's first page counts.
TEST(BoardsimChipImage, ImportTakesTheMarksOfAChipDumpAndIgnoresItsEcc) {
  TempDir dir;
  const std::string original = used_board(dir, "original");
  const std::string image = dir / "dump.bin";
  ASSERT_EQ(boardsim({"export", original, image, "--oob"}).status, 0);
  std::string dump = read_file(image);
  const std::string clean = dump;
  const size_t unit = kPage + kOob;
  for (size_t at = 0; at < dump.size(); at += unit) {
    // ECC beside the mark of every page that holds data.
    if (!erased(dump, at))
      for (size_t i = 1; i < kOob; ++i) dump[at + kPage + i] = static_cast<char>(at + i);
  }
  dump[(600 * kPages + 0) * unit + kPage] = '\x5A';          // a block marked bad
  dump[(601 * kPages + 1) * unit + kPage] = '\0';            // not a mark: the second page
  dump[(kCfgBlock + 1) * kPages * unit + kPage + 1] = '\0';  // ECC of a page, not a mark
  write_file(image, dump);
  const std::string board = dir / "board";
  ASSERT_EQ(boardsim({"create", board}).status, 0);
  auto r = boardsim({"import", board, image, "--oob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(board + "/badblocks"), "49\n400\n600\n1023\n");
  ASSERT_EQ(boardsim({"export", board, image + ".again", "--oob"}).status, 0);
  std::string expected = clean;
  // Block 600 is bad now: the board reads its pattern there, marked.
  for (size_t n = 0; n < kPages; ++n) {
    expected.replace((600 * kPages + n) * unit, kPage, std::string(kPage, '\0'));
  }
  expected[600 * kPages * unit + kPage] = '\0';
  EXPECT_EQ(first_difference(read_file(image + ".again"), expected), -1);
}

TEST(BoardsimChipImage, RefusesImagesThatDoNotFitAndLeavesTheBoardAsItWas) {
  TempDir dir;
  const std::string board = dir / "board";
  // A small chip of 32 blocks: env1 (NOR) from block 8, ker1 from block 16.
  ASSERT_EQ(boardsim({"create", board, "--env-flash", "nor", "--bad-block", "17", "--partition",
                      "uboot=1048576", "--partition", "env1=524288", "--partition", "env2=524288",
                      "--partition", "ker1=2097152"})
                .status,
            0);
  const std::string image = dir / "chip.bin";
  ASSERT_EQ(boardsim({"export", board, image, "--oob"}).status, 0);
  std::string marked = read_file(image);
  marked[8 * kPages * (kPage + kOob) + kPage] = '\0';  // env1's first block: NOR
  write_file(dir / "nor-marked.bin", marked);
  write_file(dir / "short.bin", marked.substr(0, marked.size() - 1));
  const std::string no_oob = dir / "no-oob.bin";
  ASSERT_EQ(boardsim({"export", board, no_oob}).status, 0);
  const std::string map = read_file(board + "/nand.map");
  const std::string conf = read_file(board + "/board.conf");
  const std::string zero_oob = dir / "zero-oob";
  ASSERT_EQ(boardsim({"create", zero_oob, "--oob-size", "0"}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;  // part of the one line of error
  };
  const std::vector<Case> cases = {
      {"a bad block in a NOR partition",
       {"import", board, dir / "nor-marked.bin", "--oob"},
       1,
       "marks block 8 bad, but NOR partition env1 cannot hold a bad block"},
      {"one byte short",
       {"import", board, dir / "short.bin", "--oob"},
       1,
       "is 4325375 bytes; an image of this board's chip is 4325376 bytes (2048 pages of 2048 + 64 "
       "OOB bytes)"},
      {"an image without OOB taken as one with",
       {"import", board, no_oob, "--oob"},
       1,
       "(it has no OOB bytes?)"},
      {"an image with OOB taken as one without",
       {"import", board, image},
       1,
       "(it has OOB bytes: --oob)"},
      {"a missing image", {"import", board, dir / "missing.bin"}, 1, "No such file"},
      {"a directory", {"import", board, dir.path()}, 1, "is not a regular file"},
      {"not a board", {"import", dir / "none", image, "--oob"}, 1, "board.conf"},
      {"no OOB bytes to import", {"import", zero_oob, image, "--oob"}, 1, "no OOB bytes"},
      {"no OOB bytes to export", {"export", zero_oob, dir / "z.bin", "--oob"}, 1, "no OOB bytes"},
      {"export into a missing directory",
       {"export", board, dir / "no/such/chip.bin"},
       1,
       "cannot write"},
      {"no image named", {"import", board, "--oob"}, 2, "usage"},
      {"too many names", {"export", board, image, image}, 2, "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = boardsim(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    }
    EXPECT_EQ(read_file(board + "/nand.map"), map);
    EXPECT_EQ(read_file(board + "/board.conf"), conf);
    EXPECT_EQ(read_file(board + "/badblocks"), "17\n");
  }
  EXPECT_FALSE(testsupport::file_exists(dir / "z.bin"));
  EXPECT_FALSE(testsupport::file_exists(board + "/import.tmp"));
}

}  // namespace
