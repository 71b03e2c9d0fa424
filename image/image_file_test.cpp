#include "image/image_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image/image_test_builder.h"
#include "image/image_test_root.h"

namespace {

using imagetest::pattern;
using imagetest::RootPlatform;
using imagetest::TestImage;

constexpr const char* kImage = "/dev/shm/img.bin";
constexpr const char* kShort = "/dev/shm/short.bin";

// Serves every read in pieces of at most kPiece bytes.
class PieceReader : public RootPlatform {
 public:
  static constexpr size_t kPiece = 500;
  ssize_t read(int fd, void* b, size_t n) override {
    read_sizes.push_back(n);
    return ::read(fd, b, n < kPiece ? n : kPiece);
  }
};

// Opening an image: each step's outcome, what a size-checking reader makes
// of it, and the reads made; the descriptor lives as long as the object.
TEST(ImageFile, EachStepHasItsOutcomeAndTheObjectHoldsTheDescriptor) {
  RootPlatform board;
  TestImage image;
  image.add(kEntryCmd, "cmd", pattern(100));
  image.write(board.host(kImage));
  testsupport::write_file(board.host(kShort), std::string(kImageHeaderSize - 1, '\0'));
  board.make_dir("/dev/shm/dir");
  ASSERT_EQ(mkfifo(board.host("/dev/shm/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", board.host("/dev/shm/device").c_str()), 0);
  struct Case {
    const char* what;
    const char* path;
    ImageOpenStatus status;
    ImageHeaderStatus sized;  // as the listing, the verification and -a see it
    int error;                // errno of the failed step
    size_t header_bytes;
    std::vector<size_t> reads;  // the sizes asked of each read
    bool open;                  // the descriptor is held
  } cases[] = {
      {"image", kImage, kImageOpened, kHeaderRead, 0, 2048, {2048}, true},
      {"short file", kShort, kImageOpened, kHeaderTooSmall, 0, 2047, {2048, 1}, true},
      {"missing file",
       "/dev/shm/missing.bin",
       kImageNotOpened,
       kHeaderNotOpened,
       ENOENT,
       0,
       {},
       false},
      {"no path", nullptr, kImageNotOpened, kHeaderNotOpened, EINVAL, 0, {}, false},
      // Refused before any read, and never waited for.
      {"a FIFO without a writer",
       "/dev/shm/fifo",
       kImageNotOpened,
       kHeaderNotOpened,
       EINVAL,
       0,
       {},
       false},
      {"a directory", "/dev/shm/dir", kImageNotOpened, kHeaderNotOpened, EINVAL, 0, {}, false},
      {"a device", "/dev/shm/device", kImageNotOpened, kHeaderNotOpened, EINVAL, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.read_sizes.clear();
    {
      ImageFile file;
      EXPECT_EQ(image_open(c.path, &file), c.status);
      EXPECT_EQ(file.error, c.error);
      EXPECT_EQ(file.header_bytes, c.header_bytes);
      EXPECT_EQ(board.read_sizes, c.reads);
      EXPECT_EQ(file.fd.valid(), c.open);
      EXPECT_EQ(board.open_files(), c.open ? 1 : 0);
      errno = 0;
      EXPECT_EQ(image_header_status(file), c.sized);
      if (c.sized == kHeaderNotOpened) {
        EXPECT_EQ(errno, c.error);
      }
      if (c.sized == kHeaderRead) {
        EXPECT_TRUE(file.header_complete());
        EXPECT_STREQ(file.header.entries[kEntryCmd].name, "cmd");
        EXPECT_EQ(file.header.entries[kEntryCmd].crc32, image.header.entries[kEntryCmd].crc32);
        EXPECT_EQ(file.size(), image.bytes().size());
      }
    }
    EXPECT_EQ(board.open_files(), 0);
  }
}

// A header that arrives in pieces is gathered; one that a file of at least
// a header's size does not deliver whole is a short read.
TEST(ImageFile, AHeaderThatArrivesInPiecesIsGathered) {
  PieceReader board;
  TestImage image;
  image.add(kEntryFs, "fs", pattern(10), 0x01080002u);
  image.write(board.host(kImage));
  ImageFile file;
  ASSERT_EQ(image_open(kImage, &file), kImageOpened);
  EXPECT_EQ(image_header_status(file), kHeaderRead);
  EXPECT_EQ(board.read_sizes, (std::vector<size_t>{2048, 1548, 1048, 548, 48}));
  EXPECT_EQ(file.header.entries[kEntryFs].version, image.header.entries[kEntryFs].version);
}

// Reads at an offset follow short reads to the end of the file.
TEST(ImageFile, PreadGathersPiecesAndStopsAtTheEnd) {
  PieceReader board;
  TestImage image;
  image.add(kEntryKer, "ker", pattern(3000));
  image.write(board.host(kImage));
  ImageFile file;
  ASSERT_EQ(image_open(kImage, &file), kImageOpened);
  std::string out(4000, '\0');
  const uint64_t at = image.header.entries[kEntryKer].offset;
  EXPECT_EQ(image_pread(file, out.data(), 1200, at), 1200);
  EXPECT_EQ(out.substr(0, 1200), image.bytes().substr(at, 1200));
  EXPECT_EQ(image_pread(file, out.data(), 4000, image.bytes().size() - 100), 100);
  EXPECT_EQ(image_pread(file, out.data(), 10, image.bytes().size()), 0);
}

}  // namespace
