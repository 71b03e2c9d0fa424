// The boot model's UBI checks, and the builder of UBI root images for tests.
#include "sim/ubi_image.h"

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/crc32.h"

namespace sim {

namespace {

// Both headers take 64 bytes, with the CRC of the first 60 in the last four.
constexpr size_t kHeaderSize = 64;
constexpr size_t kVtblRecordSize = 172;
constexpr size_t kVtblRecords = 128;
constexpr size_t kVtblNameLengthAt = 14;
constexpr size_t kVtblNameAt = 16;
// The longest name ends at byte 16 + 127 = 143 of a record, well before the record's CRC at byte
// 168.
constexpr size_t kVtblNameMax = 127;

// UBI stores its numbers big-endian: 00 00 08 00 is 2048. The casts keep a top byte of 0x80 or
// more from being shifted into the sign bit of an int.
uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The headers' CRC: not inverted at the end.
uint32_t ubi_crc(const unsigned char* data, size_t length) {
  // The XOR undoes the final inversion that crc32 applies.
  return crc32(0, data, length) ^ 0xFFFFFFFFu;
}

// Both offsets count from the start of the block. The fields are meaningful only after
// read_headers has returned true.
struct BlockHeaders {
  uint32_t vid_offset;
  uint32_t data_offset;
  uint32_t volume;  // the volume id of the VID header
};

// Reads and checks the two headers of the good block at `block`.
bool read_headers(const std::function<bool(uint64_t, void*, size_t)>& read, uint64_t at,
                  uint32_t block_size, BlockHeaders* out, std::string* reason) {
  unsigned char ec[kHeaderSize];
  if (!read(at, ec, sizeof(ec))) {
    *reason = "cannot read the UBI erase-counter header";
    return false;
  }
  // Magic, version and CRC are checked before any field is used, and each failure has its own
  // reason text.
  if (be32(ec) != kUbiEcMagic) {
    *reason = "no UBI erase-counter header (bad magic)";
    return false;
  }
  if (ec[4] != 1) {
    *reason = "UBI erase-counter header of unknown version " + std::to_string(ec[4]);
    return false;
  }
  if (ubi_crc(ec, 60) != be32(ec + 60)) {
    *reason = "bad UBI erase-counter header CRC";
    return false;
  }
  out->vid_offset = be32(ec + 16);
  out->data_offset = be32(ec + 20);
  // The volume-identifier header must start after the erase-counter header and end inside the
  // block. The data offset must be strictly below the block size, because table_names subtracts it
  // from that size.
  if (out->vid_offset < kHeaderSize || out->vid_offset + kHeaderSize > block_size ||
      out->data_offset >= block_size) {
    *reason = "UBI erase-counter header with offsets outside the block";
    return false;
  }
  unsigned char vid[kHeaderSize];
  if (!read(at + out->vid_offset, vid, sizeof(vid))) {
    *reason = "cannot read the UBI volume-identifier header";
    return false;
  }
  if (be32(vid) != kUbiVidMagic) {
    *reason = "no UBI volume-identifier header (bad magic)";
    return false;
  }
  if (ubi_crc(vid, 60) != be32(vid + 60)) {
    *reason = "bad UBI volume-identifier header CRC";
    return false;
  }
  out->volume = be32(vid + 8);
  return true;
}

// Looks for `volume` in the volume table held by the layout block at `at`.
bool table_names(const std::function<bool(uint64_t, void*, size_t)>& read, uint64_t at,
                 const BlockHeaders& h, uint32_t block_size, const std::string& volume) {
  // A full table takes 128 * 172 = 22016 bytes.
  std::vector<unsigned char> table(kVtblRecordSize * kVtblRecords);
  size_t length = table.size();
  // A small block holds only part of the table, and only whole records are read. With 16 KiB
  // blocks and data at 1024, 15360 bytes remain, which is cut to 15308, or 89 records.
  if (h.data_offset + length > block_size) length = block_size - h.data_offset;
  length -= length % kVtblRecordSize;
  if (!read(at + h.data_offset, table.data(), length)) return false;
  for (size_t r = 0; r + kVtblRecordSize <= length; r += kVtblRecordSize) {
    const unsigned char* rec = table.data() + r;
    // A damaged record is skipped rather than ending the search, so an intact one after it can
    // still match.
    if (ubi_crc(rec, kVtblRecordSize - 4) != be32(rec + kVtblRecordSize - 4)) continue;
    uint16_t name_length = be16(rec + kVtblNameLengthAt);
    if (name_length == 0 || name_length > kVtblNameMax) continue;
    // The name is taken by its stored length, not up to a zero byte, so a volume that merely
    // begins with the wanted name does not match.
    if (volume == std::string(reinterpret_cast<const char*>(rec + kVtblNameAt), name_length))
      return true;
  }
  return false;
}

// The path of an installed program: PATH, then the system folders that a
// user's PATH often leaves out.
std::string find_tool(const std::string& name) {
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  size_t start = 0;
  // The bound includes path.size() so that an empty last component is still visited; after the
  // last one, start is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Empty components are skipped, so the current directory is not searched.
    if (!dir.empty()) {
      std::string candidate = dir;
      candidate += "/";
      candidate += name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Runs a program with its arguments and waits; its exit status or -1.
int run_tool(const std::vector<std::string>& argv) {
  // The pointers refer to the strings in argv, which outlive the call, and the list must end with
  // a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] has to be a path such as find_tool returns.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs, so only other errors give up.
    if (errno != EINTR) return -1;
  }
  // A program killed by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

// Looks at the magic alone: true says that the data starts like UBI, not that its headers are
// valid. A failed read gives false.
bool looks_like_ubi(const std::function<bool(uint64_t, void*, size_t)>& read) {
  unsigned char magic[4];
  return read(0, magic, sizeof(magic)) && be32(magic) == kUbiEcMagic;
}

// Passes when block 0 has two valid headers and some layout block names the volume. `reason` is
// set only on failure.
bool check_ubi_root(const std::function<bool(uint64_t, void*, size_t)>& read, uint64_t blocks,
                    uint32_t block_size, const std::string& volume, std::string* reason) {
  BlockHeaders first;
  // A fault in block 0 is reported with its exact reason, and before a missing volume name in the
  // bootargs.
  if (!read_headers(read, 0, block_size, &first, reason)) return false;
  if (volume.empty()) {
    *reason = "bootargs name no UBI volume (no \"root=ubi0:NAME\")";
    return false;
  }
  // The layout volume is in the blocks written first; its two copies are
  // the same, one that holds the volume is enough.
  for (uint64_t b = 0; b < blocks; b++) {
    BlockHeaders h;
    std::string ignored;
    uint64_t at = b * block_size;
    // Past block 0 a bad or erased block is just skipped, and its reason dropped, since another
    // block may hold a good copy of the table.
    if (!read_headers(read, at, block_size, &h, &ignored)) continue;
    if (h.volume == kUbiLayoutVolume && table_names(read, at, h, block_size, volume)) return true;
  }
  *reason = "no UBI volume \"" + volume + "\" in the volume table";
  return false;
}

// Each offset is rounded up to the next unit that can be written on its own. For 2048-byte pages
// the volume header is at 512 and the data at 2048; for 4096-byte pages they are at 4096 and 8192.
UbiGeometry ubi_geometry_for(uint32_t page_size) {
  const uint32_t subpage = page_size == 2048 ? 512 : page_size;
  UbiGeometry g;
  g.vid_offset = (static_cast<uint32_t>(kHeaderSize) + subpage - 1) / subpage * subpage;
  g.data_offset =
      (g.vid_offset + static_cast<uint32_t>(kHeaderSize) + page_size - 1) / page_size * page_size;
  return g;
}

// Compares the offsets stored in each block with those the board's page size calls for. Only the
// erase-counter header is read, and its CRC is not checked here.
bool check_ubi_geometry(const std::function<bool(uint64_t, void*, size_t)>& read, uint64_t blocks,
                        uint32_t page_size, uint32_t block_size, std::string* reason) {
  const UbiGeometry want = ubi_geometry_for(page_size);
  for (uint64_t b = 0; b < blocks; b++) {
    unsigned char ec[kHeaderSize];
    if (!read(b * block_size, ec, sizeof(ec))) {
      *reason = "cannot read the UBI erase-counter header of block " + std::to_string(b);
      return false;
    }
    // On blocks smaller than the image was made for, a board block can start in the middle of an
    // image block. An image for 256 KiB blocks on a board with 128 KiB ones has no header at the
    // start of block 1.
    if (be32(ec) != kUbiEcMagic) {
      if (b == 0) {
        *reason = "no UBI erase-counter header (bad magic)";
        return false;
      }
      // Unwritten blocks are accepted after block 0; only the 64 bytes just read are tested for
      // 0xFF.
      bool erased = true;
      for (unsigned char byte : ec) erased = erased && byte == 0xFF;
      if (erased) continue;
      *reason = "UBI image made for erase blocks larger than the board's " +
                std::to_string(block_size) + " bytes (block " + std::to_string(b) +
                " holds data without an erase-counter header)";
      return false;
    }
    const uint32_t vid = be32(ec + 16), data = be32(ec + 20);
    if (vid != want.vid_offset || data != want.data_offset) {
      *reason = "UBI image made for another page size: volume header at " + std::to_string(vid) +
                " and data at " + std::to_string(data) + ", the board's " +
                std::to_string(page_size) + "-byte pages need " + std::to_string(want.vid_offset) +
                " and " + std::to_string(want.data_offset);
      return false;
    }
  }
  return true;
}

std::string ubi_root_volume(const std::string& bootargs) {
  const std::string key = "root=ubi0:";
  size_t at = bootargs.find(key);
  // The key counts only at the start or after a space, so that it is not found inside another
  // argument: "xroot=ubi0:a root=ubi0:b" gives "b".
  while (at != std::string::npos && at > 0 && bootargs[at - 1] != ' ')
    at = bootargs.find(key, at + 1);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = bootargs.find(' ', start);
  // The name runs to the next space or the end. An empty name gives the same result as no key at
  // all, and check_ubi_root refuses both.
  return bootargs.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Builds a small root folder, turns it into a UBIFS image with mkfs.ubifs and wraps that with
// ubinize into `path`. Returns 0, or -1 after printing why.
int write_ubi_payload(const std::string& path, const UbiImageOptions& o) {
  const std::string mkfs = find_tool("mkfs.ubifs"), ubinize = find_tool("ubinize");
  if (mkfs.empty() || ubinize.empty()) {
    fprintf(stderr, "--ubi needs mkfs.ubifs and ubinize (Debian's mtd-utils)\n");
    return -1;
  }
  // More than two pages per block keeps the logical block size below positive, and testing for a
  // zero page size first protects the modulo.
  if (o.page_size == 0 || o.block_size <= 2 * o.page_size || o.block_size % o.page_size != 0) {
    fprintf(stderr, "--ubi: bad page or erase block size\n");
    return -1;
  }
  char pattern[] = "/tmp/boardsim-ubi-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    fprintf(stderr, "cannot make a work folder: %s\n", strerror(errno));
    return -1;
  }
  const std::string work = pattern;
  const std::string root = work + "/root";
  // The error code keeps these file system calls from throwing. A folder that could not be made
  // shows up when write_text fails below.
  std::error_code ec;
  std::filesystem::create_directories(root + "/etc", ec);
  // Data derived from the name only, incompressible.
  std::string data(static_cast<size_t>(o.data_size), '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char c : o.name) x = (x ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  // Each round mixes x and stores its lowest byte. The same name and size give the same bytes, so
  // images can be reproduced.
  for (auto& byte : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<char>(x);
  }
  // With 2048-byte pages the headers share the first page (sub-pages of
  // 512 bytes); otherwise each has a page of its own.
  const uint32_t subpage = o.page_size == 2048 ? 512 : o.page_size;
  // What remains of a block after the headers, matching the data offset of ubi_geometry_for:
  // 131072 - 2048 = 129024 with 2048-byte pages, 262144 - 8192 = 253952 with 4096-byte pages.
  const uint32_t leb = o.block_size - (subpage < o.page_size ? o.page_size : 2 * o.page_size);
  // The most logical blocks the file system may grow to. The 32 extra cover the division's
  // remainder and the file system's own blocks: 10 MiB of data with 129024-byte blocks gives 81 +
  // 32 = 113.
  const uint64_t lebs = o.data_size / leb + 32;
  const std::string cfg = "[" + o.volume + "]\nmode=ubi\nimage=" + work +
                          "/root.ubifs\nvol_id=0\nvol_type=dynamic\nvol_name=" + o.volume +
                          "\nvol_flags=autoresize\n";
  int result = -1;
  if (write_text(root + "/etc/release", o.name + "\n") && write_text(root + "/data", data) &&
      write_text(work + "/ubinize.cfg", cfg)) {
    std::vector<std::string> make = {mkfs,
                                     "-x",
                                     "none",
                                     "-m",
                                     std::to_string(o.page_size),
                                     "-e",
                                     std::to_string(leb),
                                     "-c",
                                     std::to_string(lebs),
                                     "-r",
                                     root,
                                     "-o",
                                     work + "/root.ubifs"};
    // Inserted right after the program's path, which must stay the first element.
    if (o.free_space_fixup) make.insert(make.begin() + 1, "-F");
    std::vector<std::string> wrap = {ubinize,
                                     "-p",
                                     std::to_string(o.block_size),
                                     "-m",
                                     std::to_string(o.page_size),
                                     "-s",
                                     std::to_string(subpage),
                                     "-o",
                                     path,
                                     work + "/ubinize.cfg"};
    // The order matters: ubinize.cfg names root.ubifs as its input, which mkfs.ubifs writes first.
    if (run_tool(make) != 0) {
      fprintf(stderr, "mkfs.ubifs failed\n");
    } else if (run_tool(wrap) != 0) {
      fprintf(stderr, "ubinize failed\n");
    } else {
      result = 0;
    }
  } else {
    fprintf(stderr, "cannot write the image's files in %s\n", work.c_str());
  }
  // Reached on success and on failure alike once the work folder exists; the returns above all
  // come before it is made.
  std::filesystem::remove_all(work, ec);
  return result;
}

}  // namespace sim
