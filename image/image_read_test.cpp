/*
 * Runs the listing, the verification and the header reader on images built in memory, and compares
 * their results and printed text with what is expected. A test builds a TestImage, may alter its
 * header or body, and writes it to the file that board.host() gives for a board path. The reader
 * then opens that board path inside capture(), which collects the result and both output streams.
 * The board object also shows the sizes of the reads made and the descriptors still open, so each
 * test creates it before any reader runs.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "image/image.h"
#include "image/image_file.h"
#include "image/image_test_builder.h"
#include "image/image_test_root.h"

namespace {

using imagetest::pattern;
using imagetest::RootPlatform;
using imagetest::TestImage;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr const char* kPath = "/dev/shm/img.bin";

struct Output {
  int result;
  std::string out;
  std::string err;
};

// Runs f with both standard streams captured. The two Get calls end the captures, and googletest
// allows one capture per stream at a time, so both must be reached before the next call.
template <typename F>
Output capture(F&& f) {
  CaptureStdout();
  CaptureStderr();
  int result = f();
  // Moves text still buffered by printf into the redirected stream before the capture is read.
  fflush(stdout);
  Output o{result, GetCapturedStdout(), GetCapturedStderr()};
  return o;
}

// The entry names of the "%s: \n" heading lines, in order.
std::vector<std::string> headings(const std::string& out) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // "size    = 0 K" has no ": " at its end and is skipped. "Image info: " would count as a name,
    // so this suits the verification's output, not the listing's.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, ": ") == 0)
      names.push_back(line.substr(0, line.size() - 2));
    start = end + 1;
  }
  return names;
}

// The status of image_open is ignored here, because the reader reports a failed opening itself
// from the ImageFile. That object dies with the lambda, before the caller looks at open_files().
Output list(const char* path) {
  return capture([&] {
    ImageFile image;
    image_open(path, &image);
    return list_image_info(image);
  });
}
// Passes the ImageFile by pointer since the verification records its proof in it.
Output check(const char* path) {
  return capture([&] {
    ImageFile image;
    image_open(path, &image);
    return check_img_crc(&image);
  });
}
Output header(const char* path) {
  return capture([&] {
    ImageFile image;
    image_open(path, &image);
    ImageHeader h;
    return image_get_header_info(image, &h);
  });
}

TEST(ImageRead, FilesTooShortMissingOrAbsentFailEveryReader) {
  RootPlatform board;
  // One byte less than the 2048-byte header.
  testsupport::write_file(board.host("/dev/shm/short.bin"), std::string(2047, '\0'));
  const std::string bad_size = "Bad size: \"/dev/shm/short.bin\" is no valid image\n";
  struct Case {
    const char* path;
    std::string err;  // prefix of standard error
  } cases[] = {
      {"/dev/shm/short.bin", bad_size},
      {"/dev/shm/missing.bin", "open output imager: No such file or directory\n"},
      {nullptr, "Please input datafile\n"},
  };
  for (const Case& c : cases) {
    for (auto* reader : {&list, &check, &header}) {
      Output o = reader(c.path);
      EXPECT_EQ(o.result, -1);
      EXPECT_EQ(o.out, "");  // no "Image info: " line either
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(board.open_files(), 0);
    }
  }
}

TEST(ImageRead, HeaderOnlyImageWithEmptyEntriesListsAndVerifies) {
  RootPlatform board;
  TestImage image;
  image.write(board.host(kPath));
  Output l = list(kPath);
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.out, "Image info: \n");
  // An all-zero entry has neither a payload nor a CRC that promises one, so the verification
  // passes over it silently.
  Output c = check(kPath);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");

  // Defined entries without payloads list their versions only.
  image.define(kEntryTool, "tool", 0x01020304);
  // A version prints one byte per number, high byte first: 0x2D, 0x03, 0x05, 0x2F give 45.3.5.47.
  // The listing follows slot order, so fs comes before tool although it is defined later.
  image.define(kEntryFs, "fs", 0x2D03052F);
  image.write(board.host(kPath));
  l = list(kPath);
  EXPECT_EQ(l.out, "Image info: \nfs: \nversion = 45.3.5.47\ntool: \nversion = 1.2.3.4\n");
  c = check(kPath);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, "");
}

TEST(ImageRead, ListingShowsPayloadFieldsOfDefinedEntriesOnly) {
  RootPlatform board;
  TestImage image;
  // The size is shown in whole KiB, rounded down: 1023 / 1024 gives 0 K. The date 0x07E7050A
  // splits into 0x07E7, 0x05 and 0x0A, which is 2023/5/10.
  ImageEntry& cmd = image.add(kEntryCmd, "cmd", pattern(1023), 0x2D03052F, 0x07E7050A);
  cmd.addr = 0x80008000;
  cmd.flag = 0xDEADBEEF;
  // Its bytes still take room in the file: ker starts at 2048 + 1023 + 3000 = 6071, or 0x17B7.
  image.add(kEntryBld, "", pattern(3000));  // a payload without a name is skipped
  image.add(kEntryKer, "ker", pattern(5000, 2), 0x01000203, 0x07E80C1F);
  ImageEntry& tool = image.define(kEntryTool, "tool", 0x00000001);
  tool.offset = 2048;  // offset without size: no payload
  image.write(board.host(kPath));
  const uint32_t cmd_crc = image.header.entries[0].crc32;
  const uint32_t ker_crc = image.header.entries[2].crc32;
  char expected[1024];
  snprintf(expected, sizeof(expected),
           "Image info: \n"
           "cmd: \n"
           "offset  = 0x00000800\nsize    = 0 K\naddr    = 0x80008000\nflag    = 0xDEADBEEF\n"
           "date    = 2023/5/10\ncrc32   = 0x%08X\nversion = 45.3.5.47\n"
           "ker: \n"
           "offset  = 0x000017B7\nsize    = 4 K\naddr    = 0x00000000\nflag    = 0x00000000\n"
           "date    = 2024/12/31\ncrc32   = 0x%08X\nversion = 1.0.2.3\n"
           "tool: \n"
           "version = 0.0.0.1\n",
           cmd_crc, ker_crc);
  Output l = list(kPath);
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.out, expected);
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(board.open_files(), 0);
}

TEST(ImageRead, VerificationPrintsAndChecksEachPayloadInPieces) {
  RootPlatform board;
  TestImage image;
  image.add(kEntryCmd, "cmd", pattern(1500), 0x2D03052F, 0x07E7050A);
  image.add(kEntryFs, "fs", pattern(1024, 3), 0x01020304, 0x07E7050A);
  image.write(board.host(kPath));
  char expected[1024];
  snprintf(expected, sizeof(expected),
           "cmd: \noffset  = 0x00000800\nsize    = 0x000005DC (1 K)\naddr    = 0x00000000\n"
           "flag    = 0x00000000\ndate    = 2023/5/10\ncrc32   = 0x%08X\nversion = 45.3.5.47\n"
           "fs: \noffset  = 0x00000DDC\nsize    = 0x00000400 (1 K)\naddr    = 0x00000000\n"
           "flag    = 0x00000000\ndate    = 2023/5/10\ncrc32   = 0x%08X\nversion = 1.2.3.4\n",
           image.header.entries[0].crc32, image.header.entries[3].crc32);
  // Drops earlier reads so that the list compared below holds this verification's reads alone.
  board.read_sizes.clear();
  Output c = check(kPath);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, expected);
  EXPECT_EQ(c.err, "");
  // The header, then 1500 bytes as 1024 + 476, then 1024 bytes in one piece.
  EXPECT_EQ(board.read_sizes, (std::vector<size_t>{2048, 1024, 476, 1024}));
  EXPECT_EQ(board.open_files(), 0);
}

TEST(ImageRead, VerificationStopsAtTheFirstBadEntry) {
  RootPlatform board;
  struct Case {
    const char* what;
    // Damages the built image before it is written. Entry offsets count from the start of the file
    // but body begins after the header, hence the 2048 taken off when a payload byte is flipped.
    void (*spoil)(TestImage*);
    std::vector<std::string> printed;  // entries printed, the failing one last
    std::string err;
  } cases[] = {
      {"wrong crc in entries 2 and 3",
       [](TestImage* t) {
         // Both entries are bad, yet only ker is reported, because the verification returns at the
         // first mismatch.
         t->header.entries[2].crc32 ^= 1;
         t->header.entries[3].crc32 ^= 1;
       },
       {"cmd", "ker"},
       "check_img_crc ker failed\n"},
      {"one payload byte flipped",
       [](TestImage* t) { t->body[t->header.entries[3].offset - 2048 + 7] ^= 0x20; },
       {"cmd", "ker", "fs"},
       "check_img_crc fs failed\n"},
      {"payload past the end of the file",
       [](TestImage* t) { t->header.entries[3].size += 1; },
       {"cmd", "ker", "fs"},
       "read output imager: "},
      {"offset plus size wraps past 4 GiB",
       [](TestImage* t) {
         // The 32-bit sum would wrap to 0x1000, inside the file. The reader seeks to the offset
         // alone, where the first read finds no bytes and comes up short.
         t->header.entries[2].offset = 0xFFFFF000u;
         t->header.entries[2].size = 0x2000u;
       },
       {"cmd", "ker"},
       "read output imager: "},
  };
  for (const Case& c : cases) {
    TestImage image;
    image.add(kEntryCmd, "cmd", pattern(100));
    image.add(kEntryKer, "ker", pattern(3000, 2));
    // Must stay the last payload: with its size raised to 2001, the second read asks for 977 bytes
    // and gets 976.
    image.add(kEntryFs, "fs", pattern(2000, 3));
    c.spoil(&image);
    image.write(board.host(kPath));
    Output o = check(kPath);
    EXPECT_EQ(o.result, -1) << c.what;
    // Only the start is compared, since perror appends an errno text that a short read does not
    // set.
    EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << c.what;
    // Entries are printed up to the failing one and none after it.
    EXPECT_EQ(headings(o.out), c.printed) << c.what;
    EXPECT_EQ(board.open_files(), 0) << c.what;
  }
}

TEST(ImageRead, NameFillingTheWholeFieldIsReadAs52Characters) {
  RootPlatform board;
  TestImage image;
  ImageEntry& e = image.add(kEntryTool, "", pattern(10));
  // Leaves no terminating zero in the field, so the reader has to stop at the field's size.
  memset(e.name, 'N', sizeof(e.name));
  e.crc32 = ::crc32(0, pattern(10).data(), 10);
  image.write(board.host(kPath));
  Output l = list(kPath);
  EXPECT_EQ(l.result, 0);
  // 13 characters of "Image info: \n", 52 of the name and 3 of ": \n".
  EXPECT_EQ(l.out.substr(0, 13 + 52 + 3), "Image info: \n" + std::string(52, 'N') + ": \n");
  Output c = check(kPath);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out.substr(0, 55), std::string(52, 'N') + ": \n");
}

}  // namespace
