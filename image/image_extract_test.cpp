/*
 * Checks how the command payload travels from an image to /dev/shm/update: its bytes and mode, the
 * text reported, and what is left in the directory after a failure. Most tests write a built image
 * to the board's file tree, run analysis_img through one of the analyse helpers, and inspect the
 * returned Output and the directory. Opening by path records no tags, so there a corrupt payload
 * is caught by the entry's CRC-32 after the copy. Going through open_recorded first adds the tags,
 * so a changed piece is caught before it is written.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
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

constexpr const char* kPath = "/dev/shm/updateFM.bin";
constexpr const char* kCommand = "/dev/shm/update";

// The message buffer is kept apart from stderr because the two can differ: a failure reported
// through perror shows in both, a changed image only in the message.
struct Output {
  int result;
  std::string out;
  std::string err;
  std::string message;
};

// The buffer starts zeroed because analysis_img does not touch it on success, which lets tests
// compare the message with an empty text.
Output analyse(const ImageFile& image) {
  char message[kMessageBufferSize];
  memset(message, 0, sizeof(message));
  CaptureStdout();
  CaptureStderr();
  int result = analysis_img(image, message);
  fflush(stdout);
  Output o{result, GetCapturedStdout(), GetCapturedStderr(), message};
  return o;
}

// The result of image_open is not checked here: a failed open stays recorded in the object, and
// analysis_img turns it into the message under test.
Output analyse(const char* path) {
  ImageFile image;
  image_open(path, &image);
  return analyse(image);
}

// The names in the board's /dev/shm other than the image itself.
std::vector<std::string> shm_files(const RootPlatform& board) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(board.host("/dev/shm"))) {
    std::string name = entry.path().filename();
    // Everything but the image is listed, so a temporary copy left behind (update.<pid>.<attempt>)
    // makes the comparison fail.
    if (name != "updateFM.bin") names.push_back(name);
  }
  // The directory iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a link left at the path shows as a link and fails the S_ISREG checks, instead
// of passing for its target. A missing file gives 0.
mode_t mode_of(const std::string& host_path) {
  struct stat st;
  if (lstat(host_path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(Extraction, CommandIsCopiedWholeInPiecesAndMadeExecutable) {
  RootPlatform board;
  TestImage image;
  image.add(kEntryBld, "bld", pattern(700, 9));
  image.add(kEntryCmd, "cmd", pattern(2500));  // after bld in the file: order of offsets is free
  image.add(kEntryKer, "ker", pattern(900, 5));
  image.write(board.host(kPath));
  // An earlier, longer command must not leave its tail behind.
  testsupport::write_file(board.host(kCommand), std::string(9000, 'T'));

  // Drops the sizes noted so far, so that the list below holds the reads of this run alone.
  board.read_sizes.clear();
  Output o = analyse(kPath);
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(o.out, "==============name /dev/shm/updateFM.bin=\nCreate file: /dev/shm/update \n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(testsupport::read_file(board.host(kCommand)), pattern(2500));
  mode_t mode = mode_of(board.host(kCommand));
  EXPECT_TRUE(S_ISREG(mode));
  // The temporary file is created with 0600; fchmod sets 0755 before the rename.
  EXPECT_EQ(mode & 07777, 0755u);
  // One read takes the header, then the 2500 payload bytes arrive in chunks of at most 1024: 1024
  // + 1024 + 452.
  EXPECT_EQ(board.read_sizes, (std::vector<size_t>{2048, 1024, 1024, 452}));
  EXPECT_TRUE(board.commands.empty());  // no shell is needed to set the mode
  EXPECT_EQ(shm_files(board), (std::vector<std::string>{"update"}));
  EXPECT_EQ(board.open_files(), 0);
}

// Having nothing to extract is a success, not an error. The name must equal "cmd" exactly, and a
// zero offset or a zero size each suffice to skip the entry.
TEST(Extraction, ImagesWithoutACommandPayloadExtractNothing) {
  RootPlatform board;
  struct Case {
    const char* what;
    void (*make)(TestImage*);
  } cases[] = {
      {"no cmd entry",
       [](TestImage* t) {
         t->add(kEntryKer, "ker", pattern(100));
         t->add(kEntryTool, "tool", pattern(100));
       }},
      {"cmd without size", [](TestImage* t) { t->add(kEntryCmd, "cmd", pattern(100)).size = 0; }},
      {"cmd without offset",
       [](TestImage* t) { t->add(kEntryCmd, "cmd", pattern(100)).offset = 0; }},
      {"a name that only begins with cmd",
       [](TestImage* t) { t->add(kEntryCmd, "cmdx", pattern(100)); }},
      {"header only", [](TestImage*) {}},
  };
  for (const Case& c : cases) {
    TestImage image;
    c.make(&image);
    image.write(board.host(kPath));
    Output o = analyse(kPath);
    EXPECT_EQ(o.result, 0) << c.what;
    // No "Create file" line may follow, since it is printed only once an entry has been accepted.
    EXPECT_EQ(o.out, "==============name /dev/shm/updateFM.bin=\n") << c.what;
    EXPECT_EQ(o.message, "") << c.what;
    EXPECT_TRUE(shm_files(board).empty()) << c.what;
  }
}

// Slots are walked by index, so slot 0 is copied first and slot 4 is renamed over it. The 1200
// bytes expected at the end also show that nothing of the first 3000 remains.
TEST(Extraction, TwoCommandEntriesAreExtractedInOrderTheSecondReplacingTheFirst) {
  RootPlatform board;
  TestImage image;
  image.add(kEntryCmd, "cmd", pattern(3000, 1));
  image.add(kEntryTool, "cmd", pattern(1200, 2));  // "cmd" at any index is the command
  image.write(board.host(kPath));
  Output o = analyse(kPath);
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(o.out,
            "==============name /dev/shm/updateFM.bin=\n"
            "Create file: /dev/shm/update \nCreate file: /dev/shm/update \n");
  EXPECT_EQ(testsupport::read_file(board.host(kCommand)), pattern(1200, 2));
  EXPECT_EQ(mode_of(board.host(kCommand)) & 07777, 0755u);
}

// Each case spoils a valid image in one way. In the last one the first command has already been
// renamed into place when the second fails its CRC, and it must be removed as well.
TEST(Extraction, BadPayloadsFailAndLeaveNoExecutableAtThePath) {
  RootPlatform board;
  struct Case {
    const char* what;
    void (*spoil)(TestImage*);
    std::string err;  // what copying reports before the analysis's own line
  } cases[] = {
      {"payload ends early", [](TestImage* t) { t->header.entries[0].size += 10; },
       "read input imager: the image ends 10 bytes before the payload does\n"},
      {"offset plus size wraps past 4 GiB",
       [](TestImage* t) {
         // 0xFFFFF800 + 0x1000 is 0x100000800, which cut to 32 bits would be 2048 and look as if
         // it lay inside the file. The copy seeks to the real offset, far past the end, so its
         // first read returns nothing and all 4096 bytes are reported as left.
         t->header.entries[0].offset = 0xFFFFF800u;
         t->header.entries[0].size = 0x1000u;
       },
       "read input imager: the image ends 4096 bytes before the payload does\n"},
      {"payload byte changed", [](TestImage* t) { t->body[1000] ^= 0x01; },
       "crc32 of /dev/shm/update is 0x"},
      {"second cmd entry corrupt",
       [](TestImage* t) { t->add(kEntryTool, "cmd", pattern(500, 4)).crc32 ^= 0x80000000u; },
       "crc32 of /dev/shm/update is 0x"},
  };
  for (const Case& c : cases) {
    TestImage image;
    image.add(kEntryCmd, "cmd", pattern(2500));
    c.spoil(&image);
    image.write(board.host(kPath));
    // An older executable stands at the path, so the empty directory expected below shows that a
    // failure removes it too, not just the temporary copy.
    testsupport::write_file(board.host(kCommand), "#!/bin/sh\necho old\n");
    chmod(board.host(kCommand).c_str(), 0755);
    Output o = analyse(kPath);
    EXPECT_EQ(o.result, -1) << c.what;
    EXPECT_EQ(o.message, "write /dev/shm/update faild\n") << c.what;
    // Only the beginning is compared, because the computed CRC and the errno text follow it.
    EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << c.what;
    // The message ends in a newline of its own, so the colon perror adds lands on the next line.
    EXPECT_NE(o.err.find("write /dev/shm/update faild\n: "), std::string::npos) << c.what;
    EXPECT_TRUE(shm_files(board).empty())
        << c.what << ": " << (shm_files(board).empty() ? "" : shm_files(board)[0]);
    EXPECT_EQ(board.open_files(), 0) << c.what;
  }
}

// The final rename replaces the link at the command's path, and O_EXCL refuses the one at the
// temporary name, so the copy moves on to attempt 1. The victim must keep both its content and its
// mode.
TEST(Extraction, LinkPlantedAtThePathIsReplacedNotFollowed) {
  RootPlatform board;
  TestImage image;
  image.add(kEntryCmd, "cmd", pattern(2500));
  image.write(board.host(kPath));
  const std::string victim = board.host("/mnt/nand/victim");
  testsupport::write_file(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), board.host(kCommand).c_str()), 0);
  // A link planted where the first temporary copy would go is skipped too.
  const std::string temp = std::string(kCommand) + "." + std::to_string(getpid()) + ".0";
  ASSERT_EQ(symlink(victim.c_str(), board.host(temp).c_str()), 0);
  Output o = analyse(kPath);
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(testsupport::read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim) & 0111, 0u);
  mode_t mode = mode_of(board.host(kCommand));
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(testsupport::read_file(board.host(kCommand)), pattern(2500));
  // The link at the temporary name stays: the extraction removes only temporary files it created
  // itself.
  EXPECT_EQ(shm_files(board),
            (std::vector<std::string>{"update", "update." + std::to_string(getpid()) + ".0"}));
}

TEST(Extraction, UnwritableShmFails) {
  RootPlatform board;
  TestImage image;
  image.add(kEntryCmd, "cmd", pattern(2500));
  image.write(board.host(kPath));
  // Makes creating the temporary copy fail, the first step that writes to the directory.
  board.read_only_dirs.insert("/dev/shm");
  Output o = analyse(kPath);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.message, "write /dev/shm/update faild\n");
  // Both lines carry the same reason because discard and analysis_img restore errno after their
  // own calls, which might have changed it.
  EXPECT_EQ(o.err,
            "open output imager: Read-only file system\n"
            "write /dev/shm/update faild\n: Read-only file system\n");
  EXPECT_TRUE(shm_files(board).empty());
  EXPECT_EQ(board.open_files(), 0);
}

// Covers a file shorter than the 2048-byte header, a missing file and no path at all. The null
// path is refused before the name line is printed, hence its empty output.
TEST(Extraction, ImagesThatCannotBeReadFailWithTheirMessage) {
  RootPlatform board;
  testsupport::write_file(board.host("/dev/shm/small.bin"), std::string(100, 'x'));
  struct Case {
    const char* path;
    std::string message;
    std::string out;
  } cases[] = {
      {"/dev/shm/small.bin", "Bad size:100 \"/dev/shm/small.bin\" is no valid image\n",
       "==============name /dev/shm/small.bin=\n"},
      {"/dev/shm/none.bin", "analysis_img===open output imager\n\n",
       "==============name /dev/shm/none.bin=\n"},
      {nullptr, "analysis_img===Please input datafile\n\n", ""},
  };
  for (const Case& c : cases) {
    Output o = analyse(c.path);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.out, c.out);
    // The added 2 covers the ": " of perror. The errno text after it is left out, as a file that
    // is too small has no failed system call behind it.
    EXPECT_EQ(o.err.substr(0, c.message.size() + 2), c.message + ": ");
    EXPECT_EQ(board.open_files(), 0);
  }
  // Here the reason is fixed: the errno of the failed open is kept in the image and restored
  // before the report.
  Output o = analyse("/dev/shm/none.bin");
  EXPECT_EQ(o.err, "analysis_img===open output imager\n\n: No such file or directory\n");
}

// The image at kPath opened, and its command recorded as a verification
// pass records it.
void open_recorded(const std::string& command, bool keyed, ImageFile* file) {
  ASSERT_EQ(image_open(kPath, file), kImageOpened);
  // Replaces the unkeyed proof that image_open started, so that the test chooses the kind of tag.
  ASSERT_EQ(proof_begin(&file->proof, keyed), 0);
  PieceRecorder recorder;
  recorder_start(&recorder, &file->proof, kEntryCmd, file->header.entries[kEntryCmd]);
  // The tags come from the bytes in memory, not from the file, so they describe the unchanged
  // payload.
  recorder_feed(&recorder, reinterpret_cast<const unsigned char*>(command.data()), command.size());
  recorder_finish(&recorder);
}

// Where the verification recorded the command, a piece of it that differs
// from the recorded one is never written out: the extraction stops with
// the image's own code and line, and leaves nothing at the path (also no
// earlier command). Unchanged, the same image extracts as before.
TEST(Extraction, APieceChangedSinceTheVerificationIsNeverWrittenOut) {
  RootPlatform board;
  TestImage image;
  // Three full pieces and a partial one of 100 bytes, so the check of a short last piece is
  // exercised too.
  const std::string command = pattern(3 * kPieceSize + 100);
  image.add(kEntryCmd, "cmd", command);
  image.write(board.host(kPath));
  const uint64_t offset = image.header.entries[kEntryCmd].offset;
  struct Case {
    const char* what;
    uint64_t at;    // where a byte is changed, from the payload's start
    bool truncate;  // the file is cut there instead
  } cases[] = {
      {"the first piece", 10, false},
      {"the last, partial piece", 3 * kPieceSize + 50, false},
      {"the file cut inside the third piece", 2 * kPieceSize + 7, true},
  };
  for (bool keyed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (keyed ? ", keyed" : ", by CRC"));
      // The previous round left the file changed or cut, so each round starts from the intact
      // image.
      image.write(board.host(kPath));
      testsupport::write_file(board.host(kCommand), "planted");
      ImageFile file;
      // Opened and recorded before the change below, so the descriptor held by the object has to
      // see the new bytes.
      open_recorded(command, keyed, &file);
      // A second writer changes the same file in place (no new file).
      std::string changed = image.bytes();
      if (c.truncate) {
        // The first two pieces still match; the third has 7 bytes held when the file ends. They
        // are checked before the early end is reported, so the result is kImageChanged and not -1.
        changed.resize(offset + c.at);
      } else {
        changed[offset + c.at] ^= 0x20;
      }
      ASSERT_EQ(truncate(board.host(kPath).c_str(), 0), 0);
      testsupport::write_file(board.host(kPath), changed);
      Output o = analyse(file);
      EXPECT_EQ(o.result, kImageChanged);
      EXPECT_EQ(o.message, kImageChangedLine);
      EXPECT_EQ(o.err, "");  // the line reaches standard error with the log
      EXPECT_FALSE(testsupport::file_exists(board.host(kCommand)));
      EXPECT_TRUE(shm_files(board).empty());
    }
    // The same steps without a change must succeed, which shows that the failures above come from
    // the changed bytes and not from the recording.
    image.write(board.host(kPath));
    ImageFile file;
    open_recorded(command, keyed, &file);
    Output o = analyse(file);
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(testsupport::read_file(board.host(kCommand)), command);
  }
}

// The null path is refused before the descriptor is used, so passing 0 reads nothing from standard
// input.
TEST(Extraction, CopyImageRangeNeedsAnOutputPath) {
  RootPlatform board;
  CaptureStderr();
  EXPECT_EQ(copy_image_range(0, nullptr, 0, 10), -1);
  EXPECT_EQ(GetCapturedStderr(), "Please check outfile\n");
}

}  // namespace
