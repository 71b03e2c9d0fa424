/*
 * Runs the flash writer, its pre-flight prediction and its read-back check against a board
 * simulated in memory. A Fixture installs that platform with one flash device and an image file,
 * and an UpdateJob describes what to write. Results are judged from the raw device bytes, the
 * captured stderr text, the trace file and the counters of the board and the device. Where a test
 * changes the image, order matters: it is opened and verified first, and its file is rewritten
 * afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/result_codes.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"
#include "upgrade/update_plan.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_test_image.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint32_t kPage = 2048;
// An erase block holds 64 pages, and block n starts at n * 0x20000, the address that the bad-block
// messages print in hex.
constexpr uint32_t kBlock = 128 * 1024;
constexpr const char* kImage = "/tmp/image.bin";
constexpr const char* kDev = "/dev/mtd9";
constexpr const char* kTrace = "/mnt/nand3/update.txt";
// What the writer puts in its trace file first, whatever comes next.
constexpr const char* kTraceStart = "11111111111111\n";

// The i * 131 term repeats every 256 bytes and alone would make all 2048-byte pages alike; i / 977
// shifts the values, so a page written in its neighbour's place is noticed. Adjacent bytes always
// differ, so no page is all 0xFF unless a test shapes it that way.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return s;
}

// The offset counts from the start of the image file, so 2048 selects the payload that a Fixture
// stores. With pad at 1 a last page that is only partly filled is accepted; 0 demands whole pages.
UpdateJob make_job(uint32_t offset, uint32_t size, int32_t pad = 1) {
  UpdateJob job{};
  snprintf(job.device_path, sizeof(job.device_path), "%s", kDev);
  snprintf(job.part_name, sizeof(job.part_name), "fs2");
  job.offset = offset;
  job.size = size;
  job.pad = pad;
  return job;
}

using upgradetest::open_verified;
using upgradetest::write_job;

// The member order matters: installed holds the address of board, and destruction in reverse order
// ends it before the board.
struct Fixture {
  testsupport::MemoryPlatform board;
  testsupport::ScopedPlatform installed{&board};
  std::string payload;
  testsupport::MemoryDevice* dev;

  explicit Fixture(uint32_t payload_size, uint32_t blocks = 8, uint32_t page = kPage,
                   uint32_t oob = 64) {
    dev = &board.add_device(kDev, blocks, page, oob, kBlock);
    payload = pattern(payload_size, 3);
    // The 0x11 bytes in front of the payload would turn up on flash if the writer ignored
    // job.offset.
    board.put_file(kImage, std::string(2048, '\x11') + payload);
    testsupport::make_dirs(board.host("/mnt/nand3"));
  }
  std::string flash(size_t from, size_t n) const {
    return std::string(reinterpret_cast<const char*>(dev->data.data()) + from, n);
  }
};

TEST(NandWrite, WritesPayloadFromPartitionStartAfterErasingAll) {
  Fixture f(5 * kPage);
  UpdateJob job = make_job(2048, 5 * kPage);
  CaptureStderr();
  EXPECT_EQ(write_job(kImage, job), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(f.flash(0, f.payload.size()), f.payload);
  // Everything after the payload was erased by the erase tool.
  EXPECT_EQ(f.flash(f.payload.size(), f.dev->data.size() - f.payload.size()),
            std::string(f.dev->data.size() - f.payload.size(), '\xFF'));
  ASSERT_EQ(f.board.commands.size(), 1u);
  // For flash_erase a start of 0 and a count of 0 mean everything up to the end of the device.
  EXPECT_EQ(f.board.commands[0], "/usr/sbin/flash_erase /dev/mtd9 0 0");
  EXPECT_EQ(testsupport::read_file(f.board.host(kTrace)), kTraceStart);
  EXPECT_EQ(f.board.syncs, 1);
  EXPECT_EQ(f.dev->writes, 5);
  EXPECT_EQ(f.board.open_count(), 0);
}

TEST(NandWrite, SkipsBadBlocksAndContinuesInTheNextGoodOne) {
  Fixture f(3 * kBlock);
  // Payload block 0 stays in flash block 0, while payload blocks 1 and 2 move on to flash blocks 3
  // and 4.
  f.dev->bad_blocks = {1, 2};
  UpdateJob job = make_job(2048, 3 * kBlock);
  CaptureStderr();
  EXPECT_EQ(write_job(kImage, job), 0);
  EXPECT_EQ(GetCapturedStderr(),
            "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"
            "Bad block at 40000, 1 block(s) from 40000 will be skipped\n");
  EXPECT_EQ(f.flash(0, kBlock), f.payload.substr(0, kBlock));
  EXPECT_EQ(f.flash(3 * kBlock, 2 * kBlock), f.payload.substr(kBlock));
  // One probe per erase block visited: 0, 1, 2, 3, 4.
  EXPECT_EQ(f.board.probes, (std::vector<int64_t>{0, kBlock, 2 * kBlock, 3 * kBlock, 4 * kBlock}));
  // The device takes writes into its bad blocks without a word: the walk
  // must not make any.
  EXPECT_EQ(f.dev->bad_block_writes, 0);
}

TEST(NandWrite, PadsAPartialLastPageWithFF) {
  // 5120 bytes make two full pages and 1024 bytes of a third. The walk reuses one page buffer, so
  // without the fill the rest of that page would carry bytes of the page before.
  Fixture f(2 * kPage + kPage / 2);
  UpdateJob job = make_job(2048, 2 * kPage + kPage / 2);
  EXPECT_EQ(write_job(kImage, job), 0);
  EXPECT_EQ(f.dev->writes, 3);
  EXPECT_EQ(f.flash(0, f.payload.size()), f.payload);
  EXPECT_EQ(f.flash(f.payload.size(), kPage / 2), std::string(kPage / 2, '\xFF'));
}

// With size 0 the walk's loop never starts and it returns 0, yet the erase and the sync still take
// place.
TEST(NandWrite, EmptyJobErasesWholePartitionAndWritesNothing) {
  Fixture f(0);
  UpdateJob job = make_job(0, 0);
  EXPECT_EQ(write_job(kImage, job), 0);
  EXPECT_EQ(f.dev->writes, 0);
  EXPECT_EQ(f.flash(0, f.dev->data.size()), std::string(f.dev->data.size(), '\xFF'));
  EXPECT_EQ(f.board.commands.size(), 1u);
  EXPECT_EQ(f.board.syncs, 1);
}

TEST(NandWrite, LargePagesWithTheirOobAreaAreWrittenWholePageAtATime) {
  Fixture f(3 * 4096, 8, 4096, 200);
  UpdateJob job = make_job(2048, 3 * 4096);
  EXPECT_EQ(write_job(kImage, job), 0);
  EXPECT_EQ(f.dev->writes, 3);
  EXPECT_EQ(f.flash(0, f.payload.size()), f.payload);
}

TEST(NandWrite, AJobAfterAnotherStartsAgainAtTheStartOfItsPartition) {
  Fixture f(2 * kPage);
  testsupport::MemoryDevice& other = f.board.add_device("/dev/mtd10", 4);
  UpdateJob first = make_job(2048, 2 * kPage);
  ASSERT_EQ(write_job(kImage, first), 0);
  // This job takes 512 bytes from the payload's second page. A kept piece is recognised by its
  // start offset alone, and both jobs start at 0, so walk_payload has to drop the piece of the
  // earlier walk or the first job's bytes could be served again.
  UpdateJob second = make_job(2048 + kPage, kPage / 4);
  snprintf(second.device_path, sizeof(second.device_path), "/dev/mtd10");
  ASSERT_EQ(write_job(kImage, second), 0);
  std::string page(reinterpret_cast<const char*>(other.data.data()), kPage);
  EXPECT_EQ(page, f.payload.substr(kPage, kPage / 4) + std::string(kPage - kPage / 4, '\xFF'));
}

// Pages whose data are all 0xFF stay erased; every other page is written,
// also one with a single bit cleared. The read-back verifies the payload
// and the pre-flight walk predicts the same pages.
TEST(NandWrite, LeavesAllFFPagesErasedAndTheReadBackStillVerifies) {
  // 70 pages: 64 fill block 0, and 6 go past the bad block 1 into block 2.
  const uint32_t pages = kBlock / kPage + 6;
  Fixture f(pages * kPage);
  f.dev->bad_blocks = {1};
  std::string& p = f.payload;
  const std::string ff(kPage, '\xFF');
  // Pages 0, 63 and 64 are the edges: the first of the partition, the last before the bad block
  // and the first after it. Pages 1 and 66 have a single bit cleared.
  struct {
    uint32_t page;
    bool erased;  // left erased
  } shaped[] = {{0, true},
                {1, false},
                {kBlock / kPage - 1, true},
                {kBlock / kPage, true},
                {kBlock / kPage + 2, false}};
  for (const auto& s : shaped) {
    p.replace(s.page * kPage, kPage, ff);
    if (!s.erased) p[s.page * kPage + 100] = '\xFE';
  }
  // A partial last page whose own bytes are all 0xFF: its fill is 0xFF too.
  const uint32_t size = (pages - 1) * kPage + kPage / 2;
  p.replace((pages - 1) * kPage, kPage, ff);
  f.board.put_file(kImage, std::string(2048, '\x11') + p);
  UpdateJob job = make_job(2048, size);

  WriteFit fit;
  {
    ImageFile image;
    open_verified(kImage, job, kEntryFs, false, &image);
    ASSERT_EQ(predict_nand_write(image, kEntryFs, &job, &fit), 0);
  }
  JobReport report{};
  CaptureStderr();
  ASSERT_EQ(write_job(kImage, job, &report), 0);
  EXPECT_EQ(GetCapturedStderr(), "Bad block at 20000, 1 block(s) from 20000 will be skipped\n");
  const uint64_t left = 4;  // pages 0, 63, 64 and the last
  EXPECT_EQ(report.pages_left_erased, left);
  EXPECT_EQ(report.pages_programmed, pages - left);
  EXPECT_EQ(f.dev->writes, static_cast<int>(pages - left));
  // This total includes the pages left erased, so it is 70 and not 66.
  EXPECT_EQ(fit.pages, pages);
  EXPECT_EQ(fit.pages_left_erased, left);
  EXPECT_EQ(f.flash(0, kBlock), p.substr(0, kBlock));
  EXPECT_EQ(f.flash(2 * kBlock, size - kBlock), p.substr(kBlock, size - kBlock));

  // Without a partition name a matching CRC ends at the record lookup (15),
  // a mismatch at the comparison (14).
  PartitionTable table{};
  job.part_name[0] = '\0';
  CaptureStdout();
  CaptureStderr();
  // The expected CRC covers the job's size bytes, pages left erased included, so it matches only
  // if those read back as 0xFF. The half page of fill is not part of it.
  EXPECT_EQ(nand_flash_check_file(&job, crc32(0, p.data(), size), &table, kNoMarkerStep, &report),
            kNoPartitionRecord);
  GetCapturedStderr();
  GetCapturedStdout();
  EXPECT_TRUE(report.read_back);
  EXPECT_EQ(report.readback_crc, crc32(0, p.data(), size));
}

struct FailureCase {
  const char* name;
  // Runs after the Fixture and the job are built and before the write, so it can alter the device,
  // the image file or the job.
  std::function<void(Fixture&, UpdateJob&)> setup;
  int code;
  std::string err;
  int erases;         // erase commands run
  std::string trace;  // the trace file after the run
};

TEST(NandWrite, FailuresReturnTheirCodeAndMessageAndCloseEverything) {
  const std::string start = kTraceStart;
  const std::string query_failed = start + "ioctl get bad block==ret:-1\n";
  // Cases with 0 erase commands fail before the partition is touched; those with 1 fail at the
  // erase or after it. The too-large case asks for 1050624 bytes, one page more than the device's
  // 1048576.
  std::vector<FailureCase> cases = {
      {"no device", [](Fixture&, UpdateJob& j) { snprintf(j.device_path, 32, "/dev/mtd77"); },
       kDeviceOpenFailed, "open flash: No such file or directory\n", 0, start},
      {"info fails", [](Fixture& f, UpdateJob&) { f.dev->fail_info = true; }, kDeviceInfoFailed,
       "MEMGETINFO: Invalid argument\n", 0, start},
      {"odd geometry", [](Fixture& f, UpdateJob&) { f.dev->info.oobsize = 32; }, kUnknownFlash,
       "Unknown flash (not normal NAND)\n", 0, start},
      {"no erase block", [](Fixture& f, UpdateJob&) { f.dev->info.erasesize = 0; }, kUnknownFlash,
       "Unknown flash (not normal NAND)\n", 0, start},
      {"no image", [](Fixture& f, UpdateJob&) { testsupport::remove_tree(f.board.host(kImage)); },
       kInputOpenFailed, "open input file.\n", 0, start},
      {"unaligned without pad",
       [](Fixture&, UpdateJob& j) {
         j.pad = 0;
         j.size = 3 * kPage - 1;
       },
       kNotPageAligned, "file is not page aligned.\n", 0, start},
      {"too large", [](Fixture&, UpdateJob& j) { j.size = 8 * kBlock + kPage; }, kDoesNotFit,
       "Image 1050624 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 1048576 "
       "bytes\nInput file does not fit into device!\n",
       0, start},
      {"erase fails",
       [](Fixture& f, UpdateJob&) { f.board.command_status["/usr/sbin/flash_erase"] = 1 << 8; },
       kEraseFailed, "Fail on erase mtd device!\n", 1, start},
      {"bad-block query fails",
       [](Fixture& f, UpdateJob&) { f.dev->fail_bad_block_query_at = kBlock; },
       kBadBlockQueryFailed, "ioctl get bad block: Invalid argument\n", 1, query_failed},
      {"bad blocks to the end",
       [](Fixture& f, UpdateJob&) { f.dev->bad_blocks = {1, 2, 3, 4, 5, 6, 7}; },
       kBadBlockQueryFailed,
       "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"
       "Bad block at 40000, 1 block(s) from 40000 will be skipped\n"
       "Bad block at 60000, 1 block(s) from 60000 will be skipped\n"
       "Bad block at 80000, 1 block(s) from 80000 will be skipped\n"
       "Bad block at a0000, 1 block(s) from a0000 will be skipped\n"
       "Bad block at c0000, 1 block(s) from c0000 will be skipped\n"
       "Bad block at e0000, 1 block(s) from e0000 will be skipped\n"
       "ioctl get bad block: Invalid argument\n",
       1, query_failed},
      {"image ends mid page",
       [](Fixture& f, UpdateJob&) {
         // The file holds 5120 payload bytes, so the third page gets 1024 of the 2048 asked for. A
         // short read that is not empty gives kInputReadFailed.
         f.board.put_file(kImage, std::string(2048, '\x11') + f.payload.substr(0, 5 * kPage / 2));
       },
       kInputReadFailed, "File I/O error on input file.\n", 1, start},
      {"image ends on a page",
       [](Fixture& f, UpdateJob& j) {
         // The file ends exactly after two pages, so the read for the third returns 0. That leaves
         // the loop with two pages remaining, hence the two messages.
         f.board.put_file(kImage, std::string(2048, '\x11') + f.payload.substr(0, 2 * kPage));
         j.size = 4 * kPage;
       },
       kPartiallyWritten,
       "read file return 0 size!\nData was only partially written due to error\n", 1, start},
      {"page write fails", [](Fixture& f, UpdateJob&) { f.dev->fail_write_at = 1; },
       kPageWriteFailed, "Pwrite file to mtd fail.\n", 1, start},
      {"longer than partition by less than a page",
       [](Fixture& f, UpdateJob& j) {
         f.board.put_file(kImage, std::string(2048, '\x11') + pattern(8 * kBlock + kPage, 1));
         // An excess of 1024 bytes passes the fit check that stops a whole extra page. The walk
         // then ends at the device's end with 1024 bytes remaining.
         j.size = 8 * kBlock + kPage / 2;
       },
       kPartiallyWritten, "Data was only partially written due to error\n", 1, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each case keeps one setup out of the next. The 70 pages reach into block 1,
    // which the bad-block cases need.
    Fixture f(kBlock + 6 * kPage);
    UpdateJob job = make_job(2048, kBlock + 6 * kPage);
    c.setup(f, job);
    CaptureStderr();
    int r = write_job(kImage, job);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(static_cast<int>(f.board.commands.size()), c.erases);
    EXPECT_EQ(f.board.syncs, 0);
    EXPECT_EQ(f.board.open_count(), 0);
    EXPECT_EQ(testsupport::read_file(f.board.host(kTrace)), c.trace);
    EXPECT_EQ(f.dev->bad_block_writes, 0);
  }
}

// A piece of the payload changed in the file after the verification (by
// another writer of the same file, or cut short) is never programmed: the
// writer stops there with the image's own code and line. The boot loader's
// payload is read whole and proven before its partition is erased, so the
// running boot loader stays as it was.
TEST(NandWrite, APieceChangedSinceTheVerificationIsNeverProgrammed) {
  const uint32_t size = 3 * kPieceSize + 3 * kPage;
  struct Case {
    const char* what;
    int slot;
    uint64_t at;  // payload offset of the change
    bool cut;     // the file ends there instead
    bool erased;  // the partition was erased
  } cases[] = {
      {"the root file system's second piece", kEntryFs, kPieceSize + 5, false, true},
      {"the root file system's last, partial piece", kEntryFs, 3 * kPieceSize + 2 * kPage, false,
       true},
      {"the root file system cut inside its third piece", kEntryFs, 2 * kPieceSize + 9, true, true},
      {"the boot loader's last piece", kEntryBld, 3 * kPieceSize + 1, false, false},
      {"the boot loader cut short", kEntryBld, 2 * kPieceSize, true, false},
  };
  for (bool keyed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (keyed ? ", keyed" : ", by CRC"));
      Fixture f(size, 16);
      // 0x5A differs from the erased value 0xFF, so an untouched partition can be told from an
      // erased one.
      const std::string old(f.dev->data.size(), '\x5A');
      memcpy(f.dev->data.data(), old.data(), old.size());
      UpdateJob job = make_job(2048, size);
      ImageFile image;
      // This has to come before the file is changed: the proof kept in image describes the old
      // bytes, and the writer finds the change by checking against it.
      open_verified(kImage, job, c.slot, keyed, &image);
      std::string changed = std::string(2048, '\x11') + f.payload;
      if (c.cut) {
        // Cut at 2 * kPieceSize + 9, the third piece still yields 9 bytes. read_piece checks just
        // those against the proof, so the result is kImageChanged and not the short-read code.
        changed.resize(2048 + c.at);
      } else {
        changed[2048 + c.at] ^= 0x01;
      }
      f.board.put_file(kImage, changed);  // the same file, rewritten in place
      JobReport report{};
      CaptureStderr();
      EXPECT_EQ(nand_flash_write_file(image, c.slot, &job, &report), kImageChanged);
      EXPECT_EQ(GetCapturedStderr(), kImageChangedLine);
      EXPECT_EQ(f.board.commands.size(), c.erased ? 1u : 0u);
      EXPECT_EQ(f.board.syncs, 0);
      if (!c.erased) {
        EXPECT_EQ(f.flash(0, old.size()), old);
        continue;
      }
      // The pieces before the changed one are written, nothing after them.
      const size_t good = static_cast<size_t>(c.at / kPieceSize * kPieceSize);
      // The division rounds down to the start of the piece: a change at kPieceSize + 5 gives good
      // = kPieceSize, because a piece is proven whole before its first page is used.
      EXPECT_EQ(f.flash(0, good), f.payload.substr(0, good));
      EXPECT_EQ(f.flash(good, f.dev->data.size() - good),
                std::string(f.dev->data.size() - good, '\xFF'));
      EXPECT_EQ(report.pages_programmed, good / kPage);
    }
  }
}

// The pre-flight walk reads and proves the pieces as the writer does when
// it reads the payload; without reading it proves nothing and counts all.
TEST(NandWrite, ThePreflightWalkProvesWhatItReads) {
  const uint32_t size = 2 * kPieceSize;
  Fixture f(size);
  UpdateJob job = make_job(2048, size);
  ImageFile image;
  open_verified(kImage, job, kEntryFs, true, &image);
  f.board.put_file(kImage, std::string(2048, '\x11') + f.payload.substr(0, size - 1) + "!");
  WriteFit fit;
  EXPECT_EQ(predict_nand_write(image, kEntryFs, &job, &fit), kImageChanged);
  // The changed byte is the last of the second piece, so the first piece's pages are already
  // counted when the proof fails.
  EXPECT_EQ(fit.pages, kPieceSize / kPage);
  // Without reading, both pieces count. The same fit is passed again, and its earlier figure must
  // not be added to.
  EXPECT_EQ(predict_nand_write(image, kEntryFs, &job, &fit, false), 0);
  EXPECT_EQ(fit.pages, size / kPage);
  EXPECT_EQ(f.board.commands.size(), 0u);
  EXPECT_EQ(f.dev->writes, 0);
}

}  // namespace
