// mkupfw as a process: the exact layout of what it writes, decoded here byte
// by byte, and its refusals.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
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

TEST(Mkupfw, LaysOutHeaderAndPaddedPayloadsExactly) {
  TempDir dir;
  // Odd sizes; bld just over one 128 KiB unit, fs exactly two 2 KiB units.
  write_file(dir / "cmd", payload(2500, 1));
  write_file(dir / "bld", payload(131073, 2));
  write_file(dir / "fs", payload(4096, 3));
  write_file(dir / "ai", payload(1, 4));
  write_file(dir / "bld2", payload(77, 5));
  auto r = run({tool("mkupfw"), "-o", dir / "out.bin", "--ai-mask", "0x8000000000000010", "--date",
                "2023/5/10", "--addr", "ker=80008000", "--flag", "fs=0x1",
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
    EXPECT_EQ(le32(image, at + 0), next);
    EXPECT_EQ(le32(image, at + 4), padded);
    EXPECT_EQ(le32(image, at + 20), 0x07E7050Au);
    ASSERT_GE(image.size(), next + padded);
    std::string stored = image.substr(next, padded);
    EXPECT_EQ(stored.substr(0, x.data.size()), x.data);
    EXPECT_EQ(stored.substr(x.data.size()), std::string(padded - x.data.size(), '\xFF'));
    EXPECT_EQ(le32(image, at + 76), reference_crc(stored));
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
  auto r = run(
      {tool("mkupfw"), "-o", dir / "out.bin", "--ai-mask", "0", "ker:1.0.0.0:" + (dir / "ker")});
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

TEST(Mkupfw, RefusalsGiveOneLineStatusOneAndNoOutput) {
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
  } cases[] = {
      {{"ker:1.0.0.0:" + p}, "no output file"},
      {{"-o", "OUT", "kernel:1.0.0.0:" + p}, "unknown entry name: kernel"},
      {{"-o", "OUT", "ker:1.0.0:" + p}, "bad version"},
      {{"-o", "OUT", "ker:1.0.0.256:" + p}, "bad version"},
      {{"-o", "OUT", "ker:1.0.0.0:" + (dir / "missing")}, "cannot read"},
      {{"-o", "OUT", "ker:1.0.0.0:" + p, "ker:2.0.0.0"}, "entry given twice: ker"},
      {{"-o", "OUT", "ker"}, "bad entry"},
      {{"-o", "OUT", "--date", "2023/13/1", "ker:1.0.0.0"}, "bad date"},
      {{"-o", "OUT", "--ai-mask", "0x1g", "ker:1.0.0.0"}, "bad AI mask"},
      {{"-o", "OUT", "--addr", "kernel=10", "ker:1.0.0.0"}, "bad --addr"},
      {{"-o", "OUT", "--flag", "fs=xyz", "ker:1.0.0.0"}, "bad --flag"},
      {{"-o", "OUT", "--bogus"}, "unknown option"},
      {{"-o", "OUT", "ker:1.0.0.0", "--ai-mask"}, "option needs an argument: --ai-mask"},
      {{"-o", "OUT", "fs:1.0.0.0:" + p, "ai:1.0.0.0:" + big}, "larger than 4 GiB"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool("mkupfw"), "--ai-mask", "0"};
    for (const std::string& a : c.args) argv.push_back(a == "OUT" ? dir / "out.bin" : a);
    auto r = run(argv);
    SCOPED_TRACE(c.err_part);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big", "p"}));
  }
}

// Without --ai-mask nothing is packed: the line says what the mask decides on
// the camera and how to choose it.
TEST(Mkupfw, RefusesToPackWithoutAnAiMask) {
  TempDir dir;
  write_file(dir / "ker", payload(10, 8));
  auto r = run({tool("mkupfw"), "-o", dir / "out.bin", "--date", "2023/5/10",
                "ker:1.0.0.0:" + (dir / "ker")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "mkupfw: --ai-mask is required: the camera rewrites its AI partition (erasing it when "
            "the image has no ai payload) whenever the mask differs from 1 << T, T its AI type in "
            "/tmp/ai_type (0 when missing or empty); choose --ai-mask 0x1 for type 0, 0x2 for type "
            "1 and so on; 0, or the bits of several types, never matches\n");
  EXPECT_FALSE(file_exists(dir / "out.bin"));
}

TEST(Mkupfw, HelpShowsTheUsage) {
  auto r = run({tool("mkupfw"), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: mkupfw -o OUT --ai-mask MASK ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("required"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
