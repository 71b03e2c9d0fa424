// The boot model's UBI checks over arbitrary erase blocks: every read they
// ask for lies inside one block of the partition; a partition they take
// for UBI starts with the erase-counter magic; a root they accept has, in
// its first block, an erase-counter header of version 1 with a valid CRC and
// offsets inside the block, a volume-identifier header with its magic and a
// valid CRC there, and some block of the layout volume whose table holds a
// record with a valid CRC naming the volume that bootargs name.
//
// Input: SIZE, then BOOTARGS up to a NUL, then the blocks (the last one
// filled with 0xFF). SIZE: the erase block is 256 << (SIZE & 7) bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "fuzz/fuzz_check.h"
#include "sim/ubi_image.h"

namespace {

constexpr size_t kHeader = 64;
constexpr size_t kRecord = 172;

uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// CRC-32 started at all ones and not inverted at the end.
bool crc_holds(const unsigned char* data, size_t length) {
  return (crc32(0, data, length) ^ 0xFFFFFFFFu) == be32(data + length);
}

// Whether block `b` holds a layout-volume table with a valid record naming
// `volume`, read independently of the model.
bool table_names(const std::vector<unsigned char>& flash, size_t b, uint32_t block,
                 const std::string& volume) {
  const unsigned char* at = flash.data() + b * block;
  if (be32(at) != sim::kUbiEcMagic || !crc_holds(at, 60)) return false;
  const uint32_t vid = be32(at + 16);
  const uint32_t data = be32(at + 20);
  if (vid < kHeader || vid + kHeader > block || data >= block) return false;
  const unsigned char* v = at + vid;
  if (be32(v) != sim::kUbiVidMagic || !crc_holds(v, 60)) return false;
  if (be32(v + 8) != sim::kUbiLayoutVolume) return false;
  for (size_t r = data; r + kRecord <= block; r += kRecord) {
    const unsigned char* rec = at + r;
    if (!crc_holds(rec, kRecord - 4)) continue;
    const size_t length = static_cast<size_t>(rec[14]) << 8 | rec[15];
    if (length == volume.size() && memcmp(rec + 16, volume.data(), length) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t block = 256u << (data[0] & 7);
  const uint8_t* end = static_cast<const uint8_t*>(memchr(data + 1, 0, size - 1));
  const size_t args_end = end == nullptr ? size : static_cast<size_t>(end - data);
  const std::string bootargs(reinterpret_cast<const char*>(data) + 1, args_end - 1);
  const size_t first = args_end < size ? args_end + 1 : size;
  const size_t blocks = (size - first + block - 1) / block;
  std::vector<unsigned char> flash(blocks * block, 0xFF);
  if (size > first) memcpy(flash.data(), data + first, size - first);

  const auto read = [&](uint64_t at, void* out, size_t length) {
    FUZZ_CHECK(length > 0 && at < flash.size() && length <= flash.size() - at);
    FUZZ_CHECK(at / block == (at + length - 1) / block);
    memcpy(out, flash.data() + at, length);
    return true;
  };
  if (blocks == 0) {
    // An empty partition: nothing can be read.
    const auto none = [](uint64_t, void*, size_t) { return false; };
    FUZZ_CHECK(!sim::looks_like_ubi(none));
    std::string reason;
    FUZZ_CHECK(!sim::check_ubi_root(none, 0, block, "rootfs", &reason) && !reason.empty());
    return 0;
  }

  if (sim::looks_like_ubi(read)) FUZZ_CHECK(be32(flash.data()) == sim::kUbiEcMagic);
  const std::string volume = sim::ubi_root_volume(bootargs);
  FUZZ_CHECK(volume.find(' ') == std::string::npos);
  std::string reason;
  if (sim::check_ubi_root(read, blocks, block, volume, &reason)) {
    const unsigned char* ec = flash.data();
    FUZZ_CHECK(be32(ec) == sim::kUbiEcMagic && ec[4] == 1 && crc_holds(ec, 60));
    const uint32_t vid = be32(ec + 16);
    FUZZ_CHECK(vid >= kHeader && vid + kHeader <= block && be32(ec + 20) < block);
    FUZZ_CHECK(be32(ec + vid) == sim::kUbiVidMagic && crc_holds(ec + vid, 60));
    FUZZ_CHECK(!volume.empty());
    bool named = false;
    for (size_t b = 0; b < blocks && !named; ++b) named = table_names(flash, b, block, volume);
    FUZZ_CHECK(named);
  } else {
    FUZZ_CHECK(!reason.empty());
  }
  return 0;
}
