// Images made by mkupfw list with update -l and pass the verification; a
// flipped payload byte fails it naming the entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "image/image_file.h"
#include "sim/sim_platform.h"
#include "tests/cli_board.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using clitest::Board;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testsupport::read_file;
using testsupport::run;
using testsupport::tool;
using testsupport::write_file;

const std::string kImage = "/dev/shm/updateFM.bin";

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 29 + seed) & 0xFF);
  return s;
}

class ImageList : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(board_.scratch("cmd"), bytes(2500, 1));
    write_file(board_.scratch("bld"), bytes(1000, 2));
    write_file(board_.scratch("ker"), bytes(70000, 3));
    write_file(board_.scratch("fs"), bytes(5000, 4));
    // Patterned payloads, no kernel or file system: --force packs them.
    auto r = run({tool("mkupfw"), "-o", board_.root(kImage), "--ai-mask", "0", "--date",
                  "2023/5/10", "--force", "--addr", "ker=80008000", "--flag", "ker=3",
                  "cmd:45.3.5.47:" + board_.scratch("cmd"), "bld:45.7.5.1:" + board_.scratch("bld"),
                  "ker:45.8.0.1:" + board_.scratch("ker"), "fs:45.8.0.1:" + board_.scratch("fs"),
                  "tool:1.0.0.0"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // check_img_crc in this process, on the same board.
  int verify(std::string* out, std::string* err) {
    auto board = sim::make_board_platform(board_.path());
    EXPECT_NE(board, nullptr);
    testsupport::ScopedPlatform installed(board.get());
    CaptureStdout();
    CaptureStderr();
    ImageFile image;
    image_open(kImage.c_str(), &image);
    int result = check_img_crc(&image);
    fflush(stdout);
    *out = GetCapturedStdout();
    *err = GetCapturedStderr();
    return result;
  }

  Board board_;
};

TEST_F(ImageList, ListsEveryEntryOfAPackedImage) {
  std::string image = read_file(board_.root(kImage));
  auto crc_at = [&](int index) {
    char text[16];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(image.data()) + 80 * index + 76;
    snprintf(
        text, sizeof(text), "0x%08X",
        static_cast<unsigned>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24));
    return std::string(text);
  };
  auto r = board_.update({"-l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "List upfw /dev/shm/updateFM.bin infomation.\n"
            "Image info: \n"
            "cmd: \noffset  = 0x00000800\nsize    = 2 K\naddr    = 0x00000000\n"
            "flag    = 0x00000000\ndate    = 2023/5/10\ncrc32   = " +
                crc_at(0) +
                "\nversion = 45.3.5.47\n"
                "bld: \noffset  = 0x00001800\nsize    = 128 K\naddr    = 0x00000000\n"
                "flag    = 0x00000000\ndate    = 2023/5/10\ncrc32   = " +
                crc_at(1) +
                "\nversion = 45.7.5.1\n"
                "ker: \noffset  = 0x00021800\nsize    = 70 K\naddr    = 0x80008000\n"
                "flag    = 0x00000003\ndate    = 2023/5/10\ncrc32   = " +
                crc_at(2) +
                "\nversion = 45.8.0.1\n"
                "fs: \noffset  = 0x00033000\nsize    = 6 K\naddr    = 0x00000000\n"
                "flag    = 0x00000000\ndate    = 2023/5/10\ncrc32   = " +
                crc_at(3) +
                "\nversion = 45.8.0.1\n"
                "tool: \nversion = 1.0.0.0\n"
                "bld2: \nversion = 0.0.0.0\n"
                "ai: \nversion = 0.0.0.0\n");
}

TEST_F(ImageList, VerificationPassesAndAFlippedByteFailsNamingItsEntry) {
  std::string out, err;
  EXPECT_EQ(verify(&out, &err), 0) << err;
  EXPECT_EQ(err, "");
  for (const char* name : {"cmd: \n", "bld: \n", "ker: \n", "fs: \n"})
    EXPECT_NE(out.find(name), std::string::npos) << name;

  struct Case {
    size_t position;  // a byte inside the entry's payload (its recorded padding included)
    const char* name;
  } cases[] = {{0x800 + 2499, "cmd"},
               {0x1800 + 131071, "bld"},
               {0x21800 + 5, "ker"},
               {0x33000 + 6143, "fs"}};
  const std::string original = read_file(board_.root(kImage));
  for (const Case& c : cases) {
    std::string image = original;
    image[c.position] = static_cast<char>(image[c.position] ^ 0x40);
    write_file(board_.root(kImage), image);
    EXPECT_EQ(verify(&out, &err), -1) << c.name;
    EXPECT_EQ(err, std::string("check_img_crc ") + c.name + " failed\n");
  }
}

}  // namespace
