/*
 * Checks read_image_header in both reading modes for its status, the size it reports, the reads it
 * makes and whether the descriptor is handed back. read_header() does one call with its own
 * descriptor holder and keeps what it saw in an Outcome. The board records the size asked of each
 * read, which shows the two modes apart. PieceReader hands out short reads, which one mode gathers
 * and the other rejects.
 */
#include "image/image_open.h"

#include <gtest/gtest.h>
#include <string.h>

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
  // Notes the size asked for, not the size delivered, so the list shows how much the reader still
  // wanted each time.
  ssize_t read(int fd, void* b, size_t n) override {
    read_sizes.push_back(n);
    return ::read(fd, b, n < kPiece ? n : kPiece);
  }
};

struct Outcome {
  ImageHeaderStatus status;
  off_t size;
  bool open;
  ImageHeader header;
};

// Whether the descriptor is open is noted before the return, because the local holder closes it on
// leaving.
Outcome read_header(const char* path, ImageHeaderReading reading) {
  Outcome o;
  memset(&o.header, 0, sizeof(o.header));
  // No file has this size, so a value still at -1 means the call did not set it.
  o.size = -1;
  platform::UniqueFd fd;
  o.status = read_image_header(path, reading, &fd, &o.header, &o.size);
  o.open = fd.valid();
  return o;
}

TEST(ImageOpen, EachStepHasItsOutcomeAndTheCallerClosesTheImage) {
  RootPlatform board;
  TestImage image;
  image.add(kEntryCmd, "cmd", pattern(100));
  image.write(board.host(kImage));
  // One byte short of a header, the largest file that must still be refused.
  testsupport::write_file(board.host(kShort), std::string(kImageHeaderSize - 1, '\0'));
  struct Case {
    const char* what;
    const char* path;
    ImageHeaderReading reading;
    ImageHeaderStatus status;
    off_t size;                 // -1: left alone
    std::vector<size_t> reads;  // the sizes asked of each read
    bool open;                  // the descriptor is handed back
  } cases[] = {
      {"image, size checked", kImage, kSizeCheckedRead, kHeaderRead, -1, {2048}, true},
      {"image, read to the end", kImage, kReadsToTheEnd, kHeaderRead, -1, {2048}, true},
      {"short file, size checked", kShort, kSizeCheckedRead, kHeaderTooSmall, 2047, {}, true},
      {"short file, read to the end",
       kShort,
       kReadsToTheEnd,
       kHeaderShortRead,
       -1,
       {2048, 1},
       true},
      {"missing file", "/dev/shm/missing.bin", kSizeCheckedRead, kHeaderNotOpened, -1, {}, false},
      {"missing file, read to the end",
       "/dev/shm/missing.bin",
       kReadsToTheEnd,
       kHeaderNotOpened,
       -1,
       {},
       false},
      {"no path", nullptr, kSizeCheckedRead, kHeaderNotOpened, -1, {}, false},
  };
  // With the short file, reading to the end gets 2047 bytes, asks for the missing 1 and receives
  // nothing, hence the reads 2048 and 1. The size check refuses the same file without reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.read_sizes.clear();
    Outcome o = read_header(c.path, c.reading);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(board.read_sizes, c.reads);
    EXPECT_EQ(o.open, c.open);
    // Handed back or not, no descriptor outlives the caller's holder.
    EXPECT_EQ(board.open_files(), 0);
    // Only a successful read fills the header, so there is nothing to compare otherwise.
    if (c.status == kHeaderRead) {
      EXPECT_STREQ(o.header.entries[kEntryCmd].name, "cmd");
      EXPECT_EQ(o.header.entries[kEntryCmd].crc32, image.header.entries[kEntryCmd].crc32);
    }
  }
}

TEST(ImageOpen, OnlyReadsToTheEndGatherAHeaderThatArrivesInPieces) {
  PieceReader board;
  TestImage image;
  image.add(kEntryFs, "fs", pattern(10), 0x01080002u);
  image.write(board.host(kImage));

  Outcome gathered = read_header(kImage, kReadsToTheEnd);
  EXPECT_EQ(gathered.status, kHeaderRead);
  // Each read brings 500 bytes and the next asks for the rest: 2048, 1548, 1048, 548 and finally
  // 48.
  EXPECT_EQ(board.read_sizes, (std::vector<size_t>{2048, 1548, 1048, 548, 48}));
  EXPECT_EQ(gathered.header.entries[kEntryFs].version, image.header.entries[kEntryFs].version);

  board.read_sizes.clear();
  Outcome single = read_header(kImage, kSizeCheckedRead);
  // The file itself is long enough to pass the size check, so it is the single 500-byte read that
  // fails.
  EXPECT_EQ(single.status, kHeaderShortRead);
  EXPECT_EQ(board.read_sizes, std::vector<size_t>{2048});
}

}  // namespace
