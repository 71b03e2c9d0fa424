// Raw images of a board's whole chip: export and import.
#include "sim/chip_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/flash.h"
#include "sim/host_fd.h"

namespace sim {

namespace {

// The first OOB byte of a bad block's first page, as exported.
constexpr unsigned char kBadBlockMark = 0x00;

// Reads exactly `length` bytes at `offset`; 0, or -1 with errno (EIO for a
// file that ends early).
int read_at(int fd, unsigned char* data, size_t length, uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop moves pointer, offset and remaining
  // length along until nothing is left.
  while (length > 0) {
    ssize_t n = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file does not set errno, so without this the callers would print an unrelated
      // error.
      if (n == 0) errno = EIO;
      return -1;
    }
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Erased flash reads as 0xFF; an empty range counts as erased.
bool all_erased(const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (data[i] != 0xFF) return false;
  return true;
}

// Goes by the partition that holds the block's first byte. A block outside all partitions counts
// as NAND.
bool block_is_nor(const BoardConfig& config, uint64_t block) {
  const uint64_t offset = block * config.block_size;
  for (const Partition& p : config.partitions)
    if (offset >= p.offset && offset < p.offset + p.size) return p.nor;
  return false;
}

// Rejects an OOB image for a board without OOB bytes, before any file is opened.
int need_oob(const BoardConfig& config, bool oob, std::string* error) {
  if (oob && config.oob_size == 0) {
    *error = "the board's pages have no OOB bytes (oob_size = 0)";
    return -1;
  }
  return 0;
}

// For 1024 pages of 2048 bytes with 64 OOB bytes this gives "2162688 bytes (1024 pages of 2048 +
// 64 OOB bytes)".
std::string describe(const BoardConfig& config, bool oob) {
  std::string text = std::to_string(chip_image_size(config, oob)) + " bytes (" +
                     std::to_string(config.pages()) + " pages of " +
                     std::to_string(config.page_size);
  if (oob) text += " + " + std::to_string(config.oob_size) + " OOB";
  text += " bytes)";
  return text;
}

}  // namespace

uint64_t chip_image_size(const BoardConfig& config, bool oob) {
  return config.pages() * (config.page_size + (oob ? config.oob_size : 0));
}

// Copies the chip one block at a time into a temporary file next to `out` and renames it at the
// end, so an existing `out` is replaced only by a complete image.
int export_chip(const std::string& dir, const std::string& out, bool oob, std::string* error) {
  BoardConfig config;
  if (load_config(dir, &config, error) != 0 || need_oob(config, oob, error) != 0) return -1;
  Flash flash;
  if (flash.open(dir, config, false, error) != 0) return -1;
  const std::string temp = out + ".tmp";
  HostFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    *error = "cannot write " + out + ": " + strerror(errno);
    return -1;
  }
  // The message is built before the call, so strerror sees the errno of the failed step and not
  // one left by unlink.
  auto fail = [&](const std::string& text) {
    *error = text;
    ::unlink(temp.c_str());
    return -1;
  };
  // Without OOB `os` is 0, so the same page arithmetic serves both formats.
  const uint32_t ps = config.page_size, os = oob ? config.oob_size : 0, bs = config.block_size;
  const uint32_t pages = bs / ps;
  std::vector<unsigned char> data(bs);
  // Holds one block with each page followed by its OOB bytes: with 2048 + 64 bytes, page p starts
  // at p * 2112.
  std::vector<unsigned char> unit(static_cast<size_t>(ps + os) * pages);
  const uint64_t blocks = config.chip_size() / bs;
  for (uint64_t b = 0; b < blocks; b++) {
    if (flash.read(b * bs, data.data(), bs) != 0)
      return fail("cannot read the chip of " + dir + ": " + strerror(errno));
    const unsigned char* block = data.data();
    if (oob) {
      for (uint32_t p = 0; p < pages; p++) {
        unsigned char* at = unit.data() + static_cast<size_t>(p) * (ps + os);
        memcpy(at, data.data() + static_cast<size_t>(p) * ps, ps);
        // The buffer is reused for every block, so this also wipes the mark that a bad block
        // before this one left.
        memset(at + ps, 0xFF, os);
      }
      // unit[ps] is the first byte after the first page's data, thus its first OOB byte.
      if (flash.block_is_bad(b)) unit[ps] = kBadBlockMark;
      block = unit.data();
    }
    if (write_all(fd.get(), block, oob ? unit.size() : data.size()) != 0)
      return fail("cannot write " + temp + ": " + strerror(errno));
  }
  // Some write errors are reported only at close, so it is checked before the rename makes the
  // image visible.
  if (fd.close() != 0) return fail("cannot write " + temp + ": " + strerror(errno));
  if (::rename(temp.c_str(), out.c_str()) != 0)
    return fail("cannot rename " + temp + " to " + out + ": " + strerror(errno));
  return 0;
}

// Checks the image's size and its bad-block marks first, then builds a new chip in a staging
// directory, and only then moves its files over the board's. Up to that point a failure leaves the
// board's files as they were.
int import_chip(const std::string& dir, const std::string& in, bool oob, std::string* error) {
  BoardConfig config;
  if (load_config(dir, &config, error) != 0 || need_oob(config, oob, error) != 0) return -1;
  HostFd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *error = "cannot read " + in + ": " + strerror(errno);
    return -1;
  }
  // The size check below relies on st_size, which means nothing for a pipe or device.
  if (!S_ISREG(st.st_mode)) {
    *error = in + " is not a regular file";
    return -1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size != chip_image_size(config, oob)) {
    *error = in + " is " + std::to_string(size) + " bytes; an image of this board's chip is " +
             describe(config, oob);
    // A size that fits the other format points to a wrong OOB option, so the message says so.
    if (size == chip_image_size(config, !oob))
      error->append(oob ? " (it has no OOB bytes?)" : " (it has OOB bytes: --oob)");
    return -1;
  }
  const uint32_t ps = config.page_size, os = oob ? config.oob_size : 0, bs = config.block_size;
  const uint32_t pages = bs / ps;
  const uint64_t unit = static_cast<uint64_t>(ps + os) * pages;  // one block in the image
  const uint64_t blocks = config.chip_size() / bs;
  if (oob) {
    // The board's own list is dropped in memory only; it is refilled from the marks, and
    // save_config stores it at the end.
    config.bad_blocks.clear();
    for (uint64_t b = 0; b < blocks; b++) {
      unsigned char mark = 0xFF;
      // Skips the first page's data to reach its first OOB byte. With 64 pages of 2112 bytes a
      // block takes 135168 bytes, so block 2's mark is at 270336 + 2048 = 272384.
      if (read_at(fd.get(), &mark, 1, b * unit + ps) != 0) {
        *error = "cannot read " + in + ": " + strerror(errno);
        return -1;
      }
      // Any value other than 0xFF marks the block as bad, not just the 0x00 that export writes.
      if (mark == 0xFF) continue;
      std::string problem;
      // The check sees the marks accepted so far through `config`, so each block has to be added
      // before the next one is checked.
      if (check_bad_block(config, b, &problem) != 0) {
        *error = in;
        error->append(" marks block ").append(std::to_string(b)).append(" bad, but ");
        error->append(problem);
        return -1;
      }
      config.bad_blocks.push_back(static_cast<uint32_t>(b));
    }
  }

  // The new chip is made beside the board and takes the old one's place
  // only when it is complete.
  const std::string staging = dir + "/import.tmp";
  std::error_code ec;
  // Clears what an interrupted import may have left behind.
  std::filesystem::remove_all(staging, ec);
  if (!std::filesystem::create_directory(staging, ec)) {
    *error = "cannot create " + staging + ": " + ec.message();
    return -1;
  }
  auto fail = [&](const std::string& text) {
    *error = text;
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    return -1;
  };
  // Creates the chip with the bad blocks now in `config`, so this must follow the reading of the
  // marks. Passing *error to fail assigns the string to itself, which is harmless.
  if (Flash::create(staging, config, error) != 0) return fail(*error);
  {
    // The inner scope ends this object's life before its files are renamed below.
    Flash flash;
    if (flash.open(staging, config, false, error) != 0) return fail(*error);
    std::vector<unsigned char> block(unit);
    for (uint64_t b = 0; b < blocks; b++) {
      if (config.block_is_bad(b)) continue;  // a bad block keeps nothing
      if (read_at(fd.get(), block.data(), block.size(), b * unit) != 0)
        return fail("cannot read " + in + ": " + strerror(errno));
      const bool nand = !block_is_nor(config, b);
      for (uint32_t p = 0; p < pages; p++) {
        const unsigned char* data = block.data() + static_cast<size_t>(p) * (ps + os);
        // The new chip starts out erased, so such a page is left unprogrammed.
        if (all_erased(data, ps)) continue;
        if (flash.program_pages(b * bs + static_cast<uint64_t>(p) * ps, data, ps, nand) != 0)
          return fail(std::string("cannot write the chip: ") + strerror(errno));
      }
    }
    // Flushing before the renames means that a late write error still leaves the old chip in
    // place.
    if (flash.flush() != 0) return fail(std::string("cannot write the chip: ") + strerror(errno));
  }
  for (const char* file : {"/nand.bin", "/nand.map"}) {
    if (::rename((staging + file).c_str(), (dir + file).c_str()) != 0)
      return fail("cannot replace " + dir + file + ": " + strerror(errno));
  }
  // Only an OOB image can change the bad-block list, so otherwise the configuration needs no
  // rewrite.
  if (oob && save_config(dir, config) != 0) return fail("cannot write " + dir + "/board.conf");
  std::filesystem::remove_all(staging, ec);
  return 0;
}

}  // namespace sim
