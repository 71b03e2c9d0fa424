// board.conf and badblocks as a hand might edit them: what loads follows the
// rules of create, and saving it and loading it again gives the same board.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/config.h"
#include "tests/support/support.h"

namespace {

// Compares member by member, so a new BoardConfig field must be added here or its loss in a save
// goes unnoticed. The list sizes are compared first because the loops below index both sides with
// one i; order counts too.
bool same(const sim::BoardConfig& a, const sim::BoardConfig& b) {
  if (a.page_size != b.page_size || a.oob_size != b.oob_size || a.block_size != b.block_size ||
      a.bank != b.bank || a.env_nor != b.env_nor || a.eeprom_present != b.eeprom_present ||
      a.eeprom != b.eeprom || a.phy_id != b.phy_id || a.pending_reboot != b.pending_reboot ||
      a.partitions.size() != b.partitions.size() || a.bad_blocks != b.bad_blocks ||
      a.faults.size() != b.faults.size()) {
    return false;
  }
  for (size_t i = 0; i < a.partitions.size(); ++i) {
    const sim::Partition& p = a.partitions[i];
    const sim::Partition& q = b.partitions[i];
    if (p.name != q.name || p.size != q.size || p.offset != q.offset || p.nor != q.nor)
      return false;
  }
  for (size_t i = 0; i < a.faults.size(); ++i) {
    if (a.faults[i].kind != b.faults[i].kind || a.faults[i].value != b.faults[i].value) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made on the first input and never deleted, so later runs in the process reuse the directory.
  static testsupport::TempDir* dir = new testsupport::TempDir();
  // board.conf, then (after a NUL) badblocks.
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Only the first NUL splits: "ab", NUL, "4" gives "ab" and "4". Without one, substr(0, npos)
  // takes the whole input, and badblocks is still written, empty, so an earlier run's list cannot
  // leak in.
  const size_t split = input.find('\0');
  testsupport::write_file(dir->path() + "/board.conf", input.substr(0, split));
  testsupport::write_file(dir->path() + "/badblocks",
                          split == std::string::npos ? "" : input.substr(split + 1));
  sim::BoardConfig config;
  std::string error;
  // Refusing the text is a valid outcome, provided a reason comes with it.
  if (sim::load_config(dir->path(), &config, &error) != 0) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(sim::check_config(config, &error) == 0);
  FUZZ_CHECK(config.pages() <= sim::kMaxPages);
  for (uint32_t b : config.bad_blocks) FUZZ_CHECK(sim::check_bad_block(config, b, &error) == 0);

  FUZZ_CHECK(sim::save_config(dir->path(), config) == 0);
  // A fresh object, so nothing carries over from config and hides a value the save dropped.
  sim::BoardConfig again;
  FUZZ_CHECK(sim::load_config(dir->path(), &again, &error) == 0);
  FUZZ_CHECK(same(config, again));
  return 0;
}
