// mkupfw as a process: the exact layout of what it writes, decoded here byte
// by byte, its refusals, and its description of an image (--info).
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/support.h"

namespace {

using testsupport::file_exists;
using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;
using testsupport::write_file;

uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// A plain bitwise CRC-32 (reflected 0xEDB88320), independent of the tool's.
uint32_t reference_crc(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string payload(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return s;
}

struct Expected {
  const char* name;
  uint32_t version;
  std::string data;  // empty: no payload
  uint32_t unit;
  uint32_t addr;
  uint32_t flag;
};

// The layout, whatever the payloads hold (--force: the fs payload is a
// pattern, not a file system).
TEST(Mkupfw, LaysOutHeaderAndPaddedPayloadsExactly) {
  TempDir dir;
  // Odd sizes; bld just over one 128 KiB unit, fs exactly two 2 KiB units.
  write_file(dir / "cmd", payload(2500, 1));
  write_file(dir / "bld", payload(131073, 2));
  write_file(dir / "fs", payload(4096, 3));
  write_file(dir / "ai", payload(1, 4));
  write_file(dir / "bld2", payload(77, 5));
  auto r = run({tool("mkupfw"), "-o", dir / "out.bin", "--force", "--ai-mask", "0x8000000000000010",
                "--date", "2023/5/10", "--addr", "ker=80008000", "--flag", "fs=0x1",
                "fs:45.3.5.47:" + (dir / "fs"), "cmd:1.2.3.4:" + (dir / "cmd"),
                "ai:0.0.0.9:" + (dir / "ai"), "bld:8.0.5.1:" + (dir / "bld"), "tool:2.0.0.0",
                "bld2:8.0.4.1:" + (dir / "bld2")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  const Expected entries[7] = {
      {"cmd", 0x01020304, payload(2500, 1), 2048, 0, 0},
      {"bld", 0x08000501, payload(131073, 2), 131072, 0, 0},
      {"ker", 0, "", 2048, 0x80008000, 0},
      {"fs", 0x2D03052F, payload(4096, 3), 2048, 0, 1},
      {"tool", 0x02000000, "", 2048, 0, 0},
      {"bld2", 0x08000401, payload(77, 5), 131072, 0, 0},
      {"ai", 0x00000009, payload(1, 4), 2048, 0, 0},
  };
  std::string image = read_file(dir / "out.bin");
  uint32_t next = 2048;
  for (int i = 0; i < 7; i++) {
    const Expected& x = entries[i];
    size_t at = 80 * i;
    SCOPED_TRACE(x.name);
    std::string name_field = image.substr(at + 24, 52);
    EXPECT_EQ(name_field, std::string(x.name) + std::string(52 - strlen(x.name), '\0'));
    EXPECT_EQ(le32(image, at + 8), x.version);
    EXPECT_EQ(le32(image, at + 12), x.addr);
    EXPECT_EQ(le32(image, at + 16), x.flag);
    if (x.data.empty()) {
      EXPECT_EQ(le32(image, at + 0), 0u);
      EXPECT_EQ(le32(image, at + 4), 0u);
      EXPECT_EQ(le32(image, at + 20), 0u);
      EXPECT_EQ(le32(image, at + 76), 0u);
      continue;
    }
    uint32_t padded = (static_cast<uint32_t>(x.data.size()) + x.unit - 1) / x.unit * x.unit;
    // The update command is recorded as it is: the shell that runs it would
    // stop at the padding. The next payload still starts after the padding.
    const bool exact = std::string(x.name) == "cmd";
    uint32_t recorded = exact ? static_cast<uint32_t>(x.data.size()) : padded;
    EXPECT_EQ(le32(image, at + 0), next);
    EXPECT_EQ(le32(image, at + 4), recorded);
    EXPECT_EQ(le32(image, at + 20), 0x07E7050Au);
    ASSERT_GE(image.size(), next + padded);
    std::string stored = image.substr(next, padded);
    EXPECT_EQ(stored.substr(0, x.data.size()), x.data);
    EXPECT_EQ(stored.substr(x.data.size()), std::string(padded - x.data.size(), '\xFF'));
    EXPECT_EQ(le32(image, at + 76), reference_crc(stored.substr(0, recorded)));
    next += padded;
  }
  EXPECT_EQ(image.size(), next);
  EXPECT_EQ(next, 2048u + 4096 + 262144 + 4096 + 131072 + 2048);
  EXPECT_EQ(image.substr(560, 8), std::string("\x10\0\0\0\0\0\0\x80", 8));
  EXPECT_EQ(image.substr(568, 2048 - 568), std::string(2048 - 568, '\0'));
}

TEST(Mkupfw, DefaultsAreTodayAndZeroVersionsAndAMaskOfZeroIsKept) {
  TempDir dir;
  write_file(dir / "ker", payload(10, 6));
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  auto r = run({tool("mkupfw"), "-o", dir / "out.bin", "--ai-mask", "0", "--force",
                "ker:1.0.0.0:" + (dir / "ker")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string image = read_file(dir / "out.bin");
  uint32_t today = static_cast<uint32_t>(local.tm_year + 1900) << 16 |
                   static_cast<uint32_t>(local.tm_mon + 1) << 8 |
                   static_cast<uint32_t>(local.tm_mday);
  EXPECT_EQ(le32(image, 80 * 2 + 20), today);
  EXPECT_EQ(image.substr(560, 8), std::string(8, '\0'));
  for (int i = 0; i < 7; i++) {
    if (i != 2) {
      EXPECT_EQ(le32(image, 80 * i + 8), 0u) << i;
    }
  }
  EXPECT_EQ(image.size(), 4096u);
}

// A command line that is wrong is one line with a hint to --help and status
// 2; work that fails is one line and status 1. Neither leaves an output.
TEST(Mkupfw, RefusalsGiveOneLineAndTheirStatusAndNoOutput) {
  TempDir dir;
  write_file(dir / "p", payload(100, 7));
  const std::string p = dir / "p";
  // A sparse file that cannot fit an image with 32-bit offsets and sizes.
  const std::string big = dir / "big";
  write_file(big, "");
  ASSERT_EQ(truncate(big.c_str(), 0x100000000ll - 2048 + 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err_part;
    int status;
  } cases[] = {
      {{"ker:1.0.0.0:" + p}, "no output file", 2},
      {{"-o", "OUT", "kernel:1.0.0.0:" + p}, "unknown entry name: kernel", 2},
      {{"-o", "OUT", "ker:1.0.0:" + p}, "bad version", 2},
      {{"-o", "OUT", "ker:1.0.0.256:" + p}, "bad version", 2},
      {{"-o", "OUT", "ker:1.0.0.0:" + (dir / "missing")}, "cannot read", 1},
      {{"-o", "OUT", "ker:1.0.0.0:" + p, "ker:2.0.0.0"}, "entry given twice: ker", 2},
      {{"-o", "OUT", "ker"}, "bad entry", 2},
      {{"-o", "OUT", "--date", "2023/13/1", "ker:1.0.0.0"}, "bad date", 2},
      {{"-o", "OUT", "--ai-mask", "0x1g", "ker:1.0.0.0"}, "bad AI mask", 2},
      {{"-o", "OUT", "--addr", "kernel=10", "ker:1.0.0.0"}, "bad --addr", 2},
      {{"-o", "OUT", "--flag", "fs=xyz", "ker:1.0.0.0"}, "bad --flag", 2},
      {{"-o", "OUT", "--bogus"}, "unknown option", 2},
      {{"-o", "OUT", "ker:1.0.0.0", "--ai-mask"}, "option needs an argument: --ai-mask", 2},
      {{"-o", "OUT", "--force", "fs:1.0.0.0:" + p, "ai:1.0.0.0:" + big}, "larger than 4 GiB", 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool("mkupfw"), "--ai-mask", "0"};
    for (const std::string& a : c.args) argv.push_back(a == "OUT" ? dir / "out.bin" : a);
    auto r = run(argv);
    SCOPED_TRACE(c.err_part);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("mkupfw: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
    const bool hint = r.err.find(" (see 'mkupfw --help')\n") != std::string::npos;
    EXPECT_EQ(hint, c.status == 2) << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big", "p"}));
  }
}

// A date no camera would take and an image without a kernel or a root file
// system are usage errors naming what is wrong; --force packs them.
TEST(Mkupfw, ImpossibleDatesAndImagesWithoutKerOrFsAreRefusedUnlessForced) {
  TempDir dir;
  ProcessResult made = run({tool("boardsim"), "payload", "-o", dir / "legacy.img", "--name",
                            "kernel 45.9.1.3", "--size", "5000"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string ker = "ker:1.0.0.0:" + (dir / "legacy.img");
  const std::string fs = "fs:1.0.0.0:" + (dir / "legacy.img");
  // Two years from the clock the test runs by.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const std::string far = std::to_string(local.tm_year + 1900 + 2) + "/1/1";
  auto bad_date = [](const std::string& date) {
    return "bad date " + date +
           ": it must be a real date from 2000/1/1 to one year after today (--force packs it as "
           "it is)";
  };
  const struct {
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {{"--date", "27/1/2", ker, fs}, bad_date("27/1/2")},
      {{"--date", far, ker, fs}, bad_date(far)},
      {{"--date", "2023/2/29", ker, fs}, bad_date("2023/2/29")},
      {{"--date", "1999/12/31", ker, fs}, bad_date("1999/12/31")},
      {{ker}, "the image has no fs payload, which every camera needs (--force packs it as it is)"},
      {{fs, "ker:1.0.0.0"},
       "the image has no ker payload, which every camera needs (--force packs it as it is)"},
      {{"ai:1.0.0.0:" + (dir / "legacy.img")},
       "the image has no ker and no fs payload, which every camera needs (--force packs it as it "
       "is)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    for (bool force : {false, true}) {
      const std::string out = dir / "out.bin";
      std::vector<std::string> argv = {tool("mkupfw"), "-o", out, "--ai-mask", "1"};
      if (force) argv.push_back("--force");
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ProcessResult r = run(argv);
      if (force) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(file_exists(out));
      } else {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mkupfw: " + c.refusal + " (see 'mkupfw --help')\n");
        EXPECT_FALSE(file_exists(out));
      }
      unlink(out.c_str());
    }
  }
  // A real date within the range packs without --force.
  ProcessResult r =
      run({tool("mkupfw"), "-o", dir / "ok.bin", "--ai-mask", "1", "--date", "2024/2/29", ker, fs});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The update command goes into the image as it is, and what update -a
// extracts from it on a board runs in a shell to its last line; with the
// 0xFF padding behind it, the shell would stop there with an error.
TEST(Mkupfw, TheUpdateCommandKeepsItsSizeAndRunsToItsEndOnceExtracted) {
  TempDir dir;
  const std::string board = dir / "board";
  ASSERT_EQ(sim::create_board(board, {}), 0);
  std::string script = "#!/bin/sh\necho first line\n";
  while (script.size() < 3000) script += "# the update command's own notes\n";
  script += "echo last line\n";
  write_file(dir / "cmd.sh", script);
  // The gate compares the root entry's version and date with the board's:
  // a newer release of the default board's processor family.
  ProcessResult made = run({tool("boardsim"), "payload", "-o", dir / "rootfs.img", "--name",
                            "rootfs 45.8.0.5", "--size", "6000"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = run({tool("mkupfw"), "-o", board + "/root/dev/shm/upfw.bin", "--ai-mask", "0x1",
                "--date", "2024/1/1", "--force", "cmd:1.0.0.1:" + (dir / "cmd.sh"),
                "fs:45.8.0.5:" + (dir / "rootfs.img")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = read_file(board + "/root/dev/shm/upfw.bin");
  EXPECT_EQ(le32(image, 0), 2048u);
  EXPECT_EQ(le32(image, 4), script.size());
  EXPECT_EQ(le32(image, 76), reference_crc(script));
  // The next payload still starts on a 2 KiB boundary, after 0xFF bytes.
  EXPECT_EQ(le32(image, 3 * 80), 2048u + 4096u);
  EXPECT_EQ(image.substr(2048 + script.size(), 4096 - script.size()),
            std::string(4096 - script.size(), '\xFF'));

  r = run({tool("update"), "-a", "/dev/shm/upfw.bin"}, {"UPDATE_BOARD=" + board});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string extracted = board + "/root/dev/shm/update";
  EXPECT_EQ(read_file(extracted), script);
  r = run({"/bin/sh", extracted});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first line\nlast line\n");
  EXPECT_EQ(r.err, "");

  // The same command with the padding the other payloads get.
  write_file(dir / "padded.sh", image.substr(2048, 4096));
  r = run({"/bin/sh", dir / "padded.sh"});
  EXPECT_NE(r.status, 0) << r.out;
}

// The kernel and root entries take only what the boot loader and the root
// file system can start from; anything else is one line naming what was
// found, unless --force. The other entries take any bytes.
TEST(Mkupfw, PayloadTypesAreCheckedUnlessForced) {
  TempDir dir;
  ProcessResult made = run({tool("boardsim"), "payload", "-o", dir / "legacy.img", "--name",
                            "kernel 45.9.1.3", "--size", "5000"});
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(dir / "ubi.img", "UBI#" + payload(3000, 1));
  write_file(dir / "squashfs.img", "hsqs" + payload(3000, 2));
  write_file(dir / "dtb.img", std::string("\xD0\x0D\xFE\xED", 4) + payload(3000, 3));
  write_file(dir / "random.bin", payload(3000, 4));
  write_file(dir / "gzip.bin", std::string("\x1F\x8B\x08\x00", 4) + payload(3000, 5));
  write_file(dir / "empty", "");
  const std::string legacy = dir / "legacy.img";
  struct Case {
    std::vector<std::string> entries;
    std::string refusal;  // empty: packed
  } cases[] = {
      {{"ker:1.0.0.0:" + legacy, "fs:1.0.0.0:" + (dir / "ubi.img")}, ""},
      {{"ker:1.0.0.0:" + (dir / "dtb.img"), "fs:1.0.0.0:" + (dir / "squashfs.img")}, ""},
      {{"ker:1.0.0.0:" + (dir / "dtb.img"), "fs:1.0.0.0:" + legacy}, ""},
      {{"ker:1.0.0.0:" + legacy, "fs:1.0.0.0:" + (dir / "ubi.img"),
        "cmd:1.0.0.0:" + (dir / "random.bin"), "bld:1.0.0.0:" + (dir / "random.bin"),
        "tool:1.0.0.0:" + (dir / "gzip.bin"), "ai:1.0.0.0:" + (dir / "random.bin")},
       ""},
      {{"ker:1.0.0.0:" + (dir / "squashfs.img")},
       "ker payload " + (dir / "squashfs.img") +
           " is not a legacy boot image or a flattened device tree image: it starts with a "
           "SquashFS file system (--force packs it as it is)"},
      {{"ker:1.0.0.0:" + (dir / "ubi.img")},
       "ker payload " + (dir / "ubi.img") +
           " is not a legacy boot image or a flattened device tree image: it starts with a UBI "
           "image (--force packs it as it is)"},
      {{"ker:1.0.0.0:" + legacy, "fs:1.0.0.0:" + (dir / "gzip.bin")},
       "fs payload " + (dir / "gzip.bin") +
           " is not a UBI image, a SquashFS file system or a legacy image: it starts with gzip "
           "data (--force packs it as it is)"},
      {{"fs:1.0.0.0:" + (dir / "dtb.img")},
       "fs payload " + (dir / "dtb.img") +
           " is not a UBI image, a SquashFS file system or a legacy image: it starts with a "
           "flattened device tree image (--force packs it as it is)"},
      {{"ker:1.0.0.0:" + (dir / "random.bin")},
       "ker payload " + (dir / "random.bin") +
           " is not a legacy boot image or a flattened device tree image: it starts with unknown "
           "bytes 34 3B 42 49 (--force packs it as it is)"},
      {{"fs:1.0.0.0", "ker:1.0.0.0:" + (dir / "empty")},
       "the image would have no payload: give at least one NAME:VERSION:FILE with a file that is "
       "not empty (--force packs the header alone)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries[0]);
    for (bool force : {false, true}) {
      const std::string out = dir / "out.bin";
      std::vector<std::string> argv = {tool("mkupfw"), "-o", out, "--ai-mask", "1"};
      if (force) argv.push_back("--force");
      argv.insert(argv.end(), c.entries.begin(), c.entries.end());
      auto r = run(argv);
      if (force || c.refusal.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(file_exists(out));
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mkupfw: " + c.refusal + "\n");
        EXPECT_FALSE(file_exists(out));
      }
      unlink(out.c_str());
    }
  }
}

// Without --ai-mask nothing is packed: the line says what the mask decides on
// the camera and how to choose it.
TEST(Mkupfw, RefusesToPackWithoutAnAiMask) {
  TempDir dir;
  write_file(dir / "ker", payload(10, 8));
  auto r = run({tool("mkupfw"), "-o", dir / "out.bin", "--date", "2023/5/10",
                "ker:1.0.0.0:" + (dir / "ker")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "mkupfw: --ai-mask is required: the camera rewrites its AI partition (erasing it when "
            "the image has no ai payload) whenever the mask differs from 1 << T, T its AI type in "
            "/tmp/ai_type (0 when missing or empty); choose --ai-mask 0x1 for type 0, 0x2 for type "
            "1 and so on; 0, or the bits of several types, never matches (see 'mkupfw --help')\n");
  EXPECT_FALSE(file_exists(dir / "out.bin"));
}

TEST(Mkupfw, HelpShowsTheUsage) {
  auto r = run({tool("mkupfw"), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: mkupfw -o OUT --ai-mask MASK ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n       mkupfw --info IMAGE\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("required"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// --info as printed: the head lines, and the entry table split into cells
// (the last, the payload's state, may hold blanks).
struct Info {
  std::vector<std::string> head;               // "image", "size" and "ai-mask" lines
  std::vector<std::vector<std::string>> rows;  // the titles first
  std::vector<std::string> lines;              // the table's lines as printed
};

Info parse_info(const std::string& out) {
  Info info;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (info.head.size() < 3) {
      info.head.push_back(line);
      continue;
    }
    info.lines.push_back(line);
    std::istringstream cells(line);
    std::vector<std::string> row(10);
    for (int c = 0; c < 9; c++) cells >> row[c];
    std::getline(cells >> std::ws, row[9]);
    info.rows.push_back(row);
  }
  return info;
}

std::string hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

// A packed image whose every field differs from entry to entry.
class MkupfwInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "cmd", payload(2500, 1));
    write_file(dir_ / "bld", payload(300, 2));
    write_file(dir_ / "ker", payload(70000, 3));
    write_file(dir_ / "ai", payload(4096, 4));
    auto r = run({tool("mkupfw"), "-o", image_, "--force", "--ai-mask", "0x8000000000000011",
                  "--date", "2023/5/10", "--addr", "ker=80008000", "--flag", "ai=0x3", "--addr",
                  "bld=10", "cmd:1.2.3.4:" + (dir_ / "cmd"), "bld:8.0.5.1:" + (dir_ / "bld"),
                  "ker:45.9.1.3:" + (dir_ / "ker"), "tool:2.0.0.0", "ai:0.0.0.9:" + (dir_ / "ai")});
    ASSERT_EQ(r.status, 0) << r.err;
    packed_ = read_file(image_);
  }

  Info info(ProcessResult* r) {
    *r = run({tool("mkupfw"), "--info", image_});
    return parse_info(r->out);
  }

  // Where each payload was placed (back to back after the header, padded
  // to 2 KiB or 128 KiB), and its recorded bytes (the update command's
  // without the padding).
  struct Placed {
    uint32_t offset;
    std::string stored;
  };
  Placed placed(int slot) {
    static const uint32_t kSizes[7] = {4096, 131072, 71680, 0, 0, 0, 4096};
    static const uint32_t kRecorded[7] = {2500, 131072, 71680, 0, 0, 0, 4096};
    uint32_t offset = 2048;
    for (int i = 0; i < slot; i++) offset += kSizes[i];
    if (kSizes[slot] == 0) return {0, ""};
    return {offset, packed_.substr(offset, kRecorded[slot])};
  }

  TempDir dir_;
  std::string image_ = dir_ / "upfw.bin";
  std::string packed_;  // the image as packed
};

TEST_F(MkupfwInfo, ShowsWhatWasPackedAndThatEveryCrcMatches) {
  ProcessResult r;
  Info got = info(&r);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(got.head,
            (std::vector<std::string>{"image    " + image_, "size     212992 bytes",
                                      "ai-mask  0x8000000000000011 (AI types 0, 4, 63)"}));
  ASSERT_EQ(got.rows.size(), 8u) << r.out;
  EXPECT_EQ(got.rows[0], (std::vector<std::string>{"slot", "name", "version", "date", "offset",
                                                   "size", "addr", "flag", "crc32", "payload"}));
  struct Want {
    const char* name;
    const char* version;
    uint32_t addr;
    uint32_t flag;
  } want[7] = {
      {"cmd", "1.2.3.4", 0, 0}, {"bld", "8.0.5.1", 0x10, 0}, {"ker", "45.9.1.3", 0x80008000, 0},
      {"fs", "0.0.0.0", 0, 0},  {"tool", "2.0.0.0", 0, 0},   {"bld2", "0.0.0.0", 0, 0},
      {"ai", "0.0.0.9", 0, 3}};
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(want[i].name);
    Placed p = placed(i);
    bool has = !p.stored.empty();
    std::vector<std::string> expected = {
        std::to_string(i),           want[i].name,       want[i].version,
        has ? "2023/5/10" : "0/0/0", hex8(p.offset),     std::to_string(p.stored.size()),
        hex8(want[i].addr),          hex8(want[i].flag), hex8(has ? reference_crc(p.stored) : 0),
        has ? "crc ok" : "none"};
    EXPECT_EQ(got.rows[i + 1], expected);
  }
  // Aligned: every cell starts where its title does.
  for (size_t l = 1; l < got.lines.size(); l++) {
    for (const char* title :
         {"name", "version", "date", "offset", "size", "addr", "flag", "crc32", "payload"}) {
      size_t column = got.lines[0].find(title);
      ASSERT_LT(column, got.lines[l].size());
      EXPECT_EQ(got.lines[l][column - 1], ' ') << got.lines[l];
      EXPECT_NE(got.lines[l][column], ' ') << title << " in " << got.lines[l];
    }
  }
}

// A payload changed or cut off in the file shows in its own row only, and the
// image is still described.
TEST_F(MkupfwInfo, ShowsAPayloadThatDiffersFromItsCrcOrRunsPastTheEnd) {
  std::string flipped = packed_;
  flipped[placed(2).offset + 100] ^= 0x01;
  std::string changed_ker = flipped.substr(placed(2).offset, placed(2).stored.size());
  struct Case {
    const char* what;
    std::string bytes;
    int slot;
    std::string payload;
  } cases[] = {
      {"a flipped kernel byte", flipped, 2,
       "crc differs: the file's is " + hex8(reference_crc(changed_ker))},
      {"cut inside the ai payload", packed_.substr(0, placed(6).offset + 1000), 6,
       "runs past the end of the file (1000 of 4096 bytes there)"},
      {"cut where the ai payload starts", packed_.substr(0, placed(6).offset), 6,
       "runs past the end of the file (0 of 4096 bytes there)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(image_, c.bytes);
    ProcessResult r;
    Info got = info(&r);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(got.head.size(), 3u) << r.out;
    EXPECT_EQ(got.head[1], "size     " + std::to_string(c.bytes.size()) + " bytes");
    ASSERT_EQ(got.rows.size(), 8u) << r.out;
    for (int i = 0; i < 7; i++) {
      bool has = !placed(i).stored.empty();
      std::string expected = i == c.slot ? c.payload : has ? "crc ok" : "none";
      EXPECT_EQ(got.rows[i + 1][9], expected) << "slot " << i;
    }
  }
}

// What is no image is one line and status 1, no request to describe one a
// usage error (status 2); a bare header is an image.
TEST(Mkupfw, InfoRefusesWhatIsNoImageAndDescribesABareHeader) {
  TempDir dir;
  write_file(dir / "short", std::string(100, '\0'));
  write_file(dir / "almost", std::string(2047, '\0'));
  write_file(dir / "header", std::string(2048, '\0'));
  const std::string kHint = " (see 'mkupfw --help')";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"--info", dir / "missing"},
       "cannot read " + (dir / "missing") + ": No such file or directory",
       1},
      {{"--info", dir / "short"},
       (dir / "short") + " is no image: 100 bytes, fewer than the 2048 of a header",
       1},
      {{"--info", dir / "almost"},
       (dir / "almost") + " is no image: 2047 bytes, fewer than the 2048 of a header",
       1},
      {{"--info", dir.path()}, dir.path() + " is not a regular file", 1},
      {{"--info", dir / "header", "-o", dir / "out.bin"},
       "--info IMAGE takes no other arguments" + kHint,
       2},
      {{"--info", dir / "header", "ker:1.0.0.0"},
       "--info IMAGE takes no other arguments" + kHint,
       2},
      {{"--info"}, "option needs an argument: --info" + kHint, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> argv = {tool("mkupfw")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mkupfw: " + c.err + "\n");
  }
  EXPECT_FALSE(file_exists(dir / "out.bin"));
  // A header alone is an image with seven undefined entries and no payloads.
  auto r = run({tool("mkupfw"), "--info", dir / "header"});
  EXPECT_EQ(r.status, 0) << r.err;
  Info got = parse_info(r.out);
  ASSERT_EQ(got.head.size(), 3u) << r.out;
  EXPECT_EQ(got.head[2], "ai-mask  0x0 (no AI type)");
  ASSERT_EQ(got.rows.size(), 8u) << r.out;
  for (int i = 1; i < 8; i++) {
    EXPECT_EQ(got.rows[i][1], "-");
    EXPECT_EQ(got.rows[i][9], "none");
  }
}

}  // namespace
