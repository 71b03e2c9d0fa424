// Chip images as a programmer or a dump might give them to boardsim import:
// an image of the wrong size (or marking a NOR block bad) is refused and
// leaves the board as it was; any other becomes the board's flash, and the
// export of that board is the image in its plain form (bad blocks as the
// board reads them and marked, OOB bytes otherwise 0xFF).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "sim/chip_image.h"
#include "sim/config.h"
#include "sim/flash.h"
#include "tests/support/support.h"

namespace {

// A small chip: 2-page blocks of 256-byte pages with 8 OOB bytes; a NOR
// partition (env1, block 2) that cannot hold a bad block; block 4 bad.
constexpr uint32_t kPage = 256;
constexpr uint32_t kOob = 8;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kBlocks = 5;
constexpr uint32_t kPagesPerBlock = kBlock / kPage;

sim::BoardConfig small_board() {
  sim::BoardConfig config;
  config.page_size = kPage;
  config.oob_size = kOob;
  config.block_size = kBlock;
  config.env_nor = true;
  config.partitions = {
      {"a", 0, 2 * kBlock, false}, {"env1", 0, kBlock, false}, {"b", 0, 2 * kBlock, false}};
  sim::layout_partitions(&config);
  config.bad_blocks = {4};
  return config;
}

// The board as every input finds it.
void reset(const std::string& dir) {
  std::string error;
  FUZZ_CHECK(sim::save_config(dir, small_board()) == 0);
  FUZZ_CHECK(sim::Flash::create(dir, small_board(), &error) == 0);
}

bool erased(const std::string& bytes, size_t at, size_t length) {
  for (size_t i = at; i < at + length; i++)
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::TempDir* tmp = new testsupport::TempDir();
  const std::string dir = tmp->path();
  if (size == 0) return 0;
  // The first byte: bit 0 the image has OOB bytes, bit 1 the rest is cut or
  // padded with 0xFF to the chip's size (otherwise taken as it is).
  const bool oob = (data[0] & 1) != 0;
  const size_t unit = kPage + (oob ? kOob : 0);
  const size_t image_size = static_cast<size_t>(kBlocks) * kPagesPerBlock * unit;
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 2) != 0) image.resize(image_size, '\xFF');
  reset(dir);
  const std::string in = dir + "/image.bin";
  testsupport::write_file(in, image);
  const std::string map_before = testsupport::read_file(dir + "/nand.map");

  std::vector<bool> bad(kBlocks, false);
  bool marks_nor = false;
  for (uint32_t b = 0; b < kBlocks; b++) {
    if (!oob) {
      bad[b] = b == 4;
    } else if (image.size() == image_size &&
               static_cast<unsigned char>(image[b * kPagesPerBlock * unit + kPage]) != 0xFF) {
      bad[b] = true;
      if (b == 2) marks_nor = true;
    }
  }
  std::string error;
  const int result = sim::import_chip(dir, in, oob, &error);
  if (image.size() != image_size || marks_nor) {
    FUZZ_CHECK(result != 0 && !error.empty());
    FUZZ_CHECK(testsupport::read_file(dir + "/nand.map") == map_before);
    FUZZ_CHECK(testsupport::read_file(dir + "/badblocks") == "4\n");
    FUZZ_CHECK(!testsupport::file_exists(dir + "/import.tmp"));
    return 0;
  }
  FUZZ_CHECK(result == 0);

  std::string expected_bad;
  std::string expected_map;
  std::string expected = image;
  for (uint32_t b = 0; b < kBlocks; b++) {
    if (bad[b]) expected_bad += std::to_string(b) + "\n";
    for (uint32_t p = 0; p < kPagesPerBlock; p++) {
      const size_t at = (b * kPagesPerBlock + p) * unit;
      expected_map.push_back(!bad[b] && !erased(image, at, kPage) ? '\1' : '\0');
      if (bad[b]) expected.replace(at, kPage, kPage, '\0');
      if (oob) expected.replace(at + kPage, kOob, kOob, '\xFF');
    }
    if (oob && bad[b]) expected[b * kPagesPerBlock * unit + kPage] = '\0';
  }
  FUZZ_CHECK(testsupport::read_file(dir + "/badblocks") == expected_bad);
  FUZZ_CHECK(testsupport::read_file(dir + "/nand.map") == expected_map);
  const std::string out = dir + "/export.bin";
  FUZZ_CHECK(sim::export_chip(dir, out, oob, &error) == 0);
  FUZZ_CHECK(testsupport::read_file(out) == expected);
  // What comes out goes in again unchanged.
  FUZZ_CHECK(sim::import_chip(dir, out, oob, &error) == 0);
  FUZZ_CHECK(testsupport::read_file(dir + "/nand.map") == expected_map);
  FUZZ_CHECK(sim::export_chip(dir, out, oob, &error) == 0);
  FUZZ_CHECK(testsupport::read_file(out) == expected);
  return 0;
}
