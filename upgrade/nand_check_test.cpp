/*
 * Runs the real writer against an in-memory board and then reads the payload back with
 * nand_flash_check_file, comparing result codes, printed text and the record table. Each case
 * builds a fresh Written, whose constructor has already written the payload, so a fault set up
 * afterwards strikes only the read-back. The constructor ends its own output captures before it
 * returns, because GoogleTest allows one capture per stream at a time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/result_codes.h"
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

constexpr uint32_t kBlock = 128 * 1024;
constexpr const char* kImage = "/tmp/image.bin";
constexpr const char* kDev = "/dev/mtd9";

// The i / 1013 term keeps pages apart. i * 37 alone repeats every 256 bytes, so all pages would be
// equal and a page read twice or out of order would leave the CRC unchanged.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 1013) & 0xFF);
  return s;
}

// One pass over the whole payload; the read-back must reach the same value by chaining crc32 from
// chunk to chunk.
uint32_t crc_of(const std::string& s) { return crc32(0, s.data(), s.size()); }

// Writes a payload with the writer and leaves the job for the read-back.
// The job's partition name is empty, so a read-back whose CRC matches ends
// at the record lookup (15) without touching the environment.
struct Written {
  testsupport::MemoryPlatform board;
  // Declared after the board it points to, so it is destroyed first.
  testsupport::ScopedPlatform installed{&board};
  testsupport::MemoryDevice* dev;
  std::string payload;
  UpdateJob job{};
  PartitionTable table{};
  JobReport report{};

  Written(uint32_t size, std::vector<uint32_t> bad = {}, uint32_t page = 2048, uint32_t oob = 64) {
    dev = &board.add_device(kDev, 8, page, oob, kBlock);
    dev->bad_blocks.insert(bad.begin(), bad.end());
    payload = pattern(size);
    board.put_file(kImage, std::string(4096, '\0') + payload);
    snprintf(job.device_path, sizeof(job.device_path), "%s", kDev);
    job.offset = 4096;
    job.size = size;
    // Lets the writer take a size that is not a whole number of pages, which the partial-page case
    // needs.
    job.pad = 1;
    job.version = 0x01020304;
    job.date = (2026 << 16) | (12 << 8) | 18;
    CaptureStdout();
    CaptureStderr();
    int r = upgradetest::write_job(kImage, job);
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(r, 0);
    // Restarts the count so that it covers the read-back alone.
    dev->reads = 0;
  }
};

TEST(NandCheck, MatchingReadBackReachesTheRecordLookup) {
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<uint32_t> bad;
    uint32_t page, oob;
  };
  // With blocks 0 and 2 bad, the payload of two blocks and a page lies in blocks 1 and 3 and the
  // first page of block 4. The partial case holds 14336 bytes: the read-back fetches 16384 but
  // counts only the payload's own bytes in the CRC.
  const std::vector<Case> cases = {
      {"whole pages", 3 * 2048, {}, 2048, 64},
      {"bad blocks skipped the same way", 2 * kBlock + 2048, {0, 2}, 2048, 64},
      {"partial last page of a large-page device", 3 * 4096 + 2048, {}, 4096, 200},
      {"small pages", 5 * 512, {}, 512, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Written w(c.size, c.bad, c.page, c.oob);
    CaptureStdout();
    CaptureStderr();
    int r = nand_flash_check_file(&w.job, crc_of(w.payload), &w.table, kNoMarkerStep, &w.report);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    // The lookup comes after the CRC comparison, so this code shows that the comparison passed.
    EXPECT_EQ(r, kNoPartitionRecord);
    char expected[128];
    snprintf(expected, sizeof(expected), "image_length = 0x%08x\nimage_crc = 0x%08x, 0x%08x\n",
             c.size, crc_of(w.payload), crc_of(w.payload));
    EXPECT_EQ(out, expected);
    // Searched for, not compared whole, because the bad-block case prints its skip messages first.
    EXPECT_NE(err.find("Not valid image, has write img,but no update env!\n"), std::string::npos);
    EXPECT_EQ(w.board.open_count(), 0);
    // Nothing was recorded in the table.
    for (const auto& record : w.table.records) EXPECT_EQ(record.size, 0u);
  }
}

// With size 0 the read loop is never entered and the CRC keeps its initial 0, which matches the
// expected 0, so the record lookup is still reached.
TEST(NandCheck, EmptyJobReadsNothingAndComputesCrcZero) {
  Written w(0);
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(nand_flash_check_file(&w.job, 0, &w.table, kNoMarkerStep, &w.report),
            kNoPartitionRecord);
  GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "image_length = 0x00000000\nimage_crc = 0x00000000, 0x00000000\n");
  EXPECT_EQ(w.dev->reads, 0);
}

TEST(NandCheck, FailuresReturnTheirCodesAndCloseTheDevice) {
  struct Case {
    const char* name;
    std::function<void(Written&)> setup;
    int code;
    std::string err;
  };
  // In the last case block 0 is read, then blocks 1 to 7 are skipped in a single walk_skip_bad
  // call. That call does not look at the partition's end, so it queries the block at 0x100000 and
  // fails there, before the loop could report a partial read. When the partition instead shrinks
  // to two good blocks, the loop ends with 8192 bytes left and does report one.
  const std::vector<Case> cases = {
      {"no device", [](Written& w) { snprintf(w.job.device_path, 32, "/dev/mtd77"); },
       kDeviceOpenFailed, "open flash: No such file or directory\n"},
      {"info fails", [](Written& w) { w.dev->fail_info = true; }, kDeviceInfoFailed,
       "MEMGETINFO: Invalid argument\n"},
      {"odd geometry", [](Written& w) { w.dev->info.writesize = 1024; }, kUnknownFlash,
       "Unknown flash (not normal NAND)\n"},
      {"bad-block query fails", [](Written& w) { w.dev->fail_bad_block_query_at = kBlock; },
       kBadBlockQueryFailed, "ioctl get bad block: Invalid argument\n"},
      {"read fails", [](Written& w) { w.dev->fail_read_at = 70; }, kPageReadFailed,
       "pread mtd: Input/output error\n"},
      {"bit flipped", [](Written& w) { w.dev->flip_read_at = 70; }, kReadBackCrcMismatch,
       "Check flash data crc failed. \n"},
      {"partition ends first", [](Written& w) { w.dev->info.size = 2 * kBlock; }, kPartiallyRead,
       "Data was only partially read due to error\n"},
      {"bad blocks to the end", [](Written& w) { w.dev->bad_blocks = {1, 2, 3, 4, 5, 6, 7}; },
       kBadBlockQueryFailed,
       "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"
       "Bad block at 40000, 1 block(s) from 40000 will be skipped\n"
       "Bad block at 60000, 1 block(s) from 60000 will be skipped\n"
       "Bad block at 80000, 1 block(s) from 80000 will be skipped\n"
       "Bad block at a0000, 1 block(s) from a0000 will be skipped\n"
       "Bad block at c0000, 1 block(s) from c0000 will be skipped\n"
       "Bad block at e0000, 1 block(s) from e0000 will be skipped\n"
       "ioctl get bad block: Invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Written w(2 * kBlock + 4 * 2048);
    // A name the lookup knows, so that a read-back passing by mistake would fill in the fs2 record
    // checked below; an empty name would leave the table untouched either way.
    snprintf(w.job.part_name, sizeof(w.job.part_name), "fs2");
    c.setup(w);
    CaptureStdout();
    CaptureStderr();
    int r = nand_flash_check_file(&w.job, crc_of(w.payload), &w.table, kNoMarkerStep, &w.report);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    GetCapturedStdout();
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(w.board.open_count(), 0);
    EXPECT_EQ(w.table.records[kPartFs2].size, 0u);
  }
}

}  // namespace
