/*
 * Runs the rule cases in one pass over a single open device and records each as passed or failed,
 * without stopping at a failure. Only a failed open ends the run early, with that as its one
 * result. Most cases go through expect_errno(), which wants a call to return -1 with a given
 * errno; the others judge for themselves and call add(). The cases share the descriptor and the
 * flash contents, so their order matters: the AND case programs a page that the two-block erase
 * just before it left at 0xFF.
 */
#include "tests/support/mtd_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace mtdrules {

namespace {

// The errno of MEMLOCK/MEMUNLOCK on NAND: the kernel's internal ENOTSUPP.
constexpr int kEnotsupp = 524;

std::string describe(long result, int error) {
  return "result " + std::to_string(result) + ", errno " + std::to_string(error) + " (" +
         strerror(error) + ")";
}

// Holds references to the platform and the description, so both must outlive it. The destructor
// closes the main descriptor on each way out of run().
class Runner {
 public:
  Runner(platform::Platform& p, const Device& d) : p_(p), d_(d) {}
  ~Runner() {
    if (fd_ >= 0) p_.close(fd_);
  }

  std::vector<Result> run() {
    fd_ = p_.open(d_.path, O_RDWR, 0);
    if (fd_ < 0) {
      add("open read-write", false, describe(fd_, errno));
      return results_;
    }
    const uint32_t page = d_.writesize, block = d_.erasesize;
    std::vector<unsigned char> buffer(page, 0x5A);

    platform::MtdInfo info;
    // With the structure zeroed, a query that fails without filling it is reported with zeros
    // rather than indeterminate values.
    memset(&info, 0, sizeof(info));
    int r = p_.mtd_get_info(fd_, &info);
    add("MEMGETINFO reports NAND and the geometry",
        r == 0 && info.type == platform::kMtdNandFlash && info.size == d_.size &&
            info.erasesize == block && info.writesize == page && info.oobsize == d_.oobsize,
        "type " + std::to_string(info.type) + " size " + std::to_string(info.size) + " erasesize " +
            std::to_string(info.erasesize) + " writesize " + std::to_string(info.writesize) +
            " oobsize " + std::to_string(info.oobsize));

    expect_errno("write at an offset that is not page-aligned fails with EINVAL", EINVAL, [&] {
      return static_cast<long>(p_.pwrite(fd_, buffer.data(), page, d_.good_offset + 1));
    });
    // The kernel's NAND layer takes writes in whole sub-pages (512 bytes on
    // chips that allow sub-page writes, as nandsim's do); a write shorter than
    // that is refused by every NAND device.
    expect_errno("write shorter than a sub-page fails with EINVAL", EINVAL, [&] {
      // The length is the smaller of half a page and 256 bytes. Half of a 2048-byte page would be
      // two whole 512-byte sub-pages, which a chip with sub-page writes accepts, whereas 256 is
      // too short there as well.
      return static_cast<long>(
          p_.pwrite(fd_, buffer.data(), page / 2 < 256 ? page / 2 : 256, d_.good_offset));
    });
    expect_errno("erase from an offset that is not block-aligned fails with EINVAL", EINVAL, [&] {
      // One page into the block is page-aligned, so only the block alignment can be the reason for
      // the refusal.
      return static_cast<long>(p_.mtd_erase(fd_, d_.good_offset + page, block));
    });
    expect_errno("erase of a length that is not whole blocks fails with EINVAL", EINVAL,
                 [&] { return static_cast<long>(p_.mtd_erase(fd_, d_.good_offset, block / 2)); });
    // Start and length are both whole blocks and the start lies in the device; just the end is out
    // of range, by one block.
    expect_errno("erase past the end of the device fails with EINVAL", EINVAL,
                 [&] { return static_cast<long>(p_.mtd_erase(fd_, d_.size - block, 2 * block)); });
    expect_errno("erase of a bad block fails with EIO", EIO,
                 [&] { return static_cast<long>(p_.mtd_erase(fd_, d_.bad_offset, block)); });
    {
      // The range normally begins at the bad block. If that is the last block of the device, it
      // begins one block earlier, so that it does not run past the end and fail with EINVAL
      // instead of EIO.
      uint32_t start = d_.bad_offset + 2 * block <= d_.size ? d_.bad_offset : d_.bad_offset - block;
      expect_errno("erase of a range that holds a bad block fails with EIO", EIO,
                   [&] { return static_cast<long>(p_.mtd_erase(fd_, start, 2 * block)); });
    }
    {
      errno = 0;
      ssize_t n = p_.pwrite(fd_, buffer.data(), page, d_.bad_offset);
      add("write of a page into a bad block succeeds", n == static_cast<ssize_t>(page),
          describe(static_cast<long>(n), errno));
    }
    {
      errno = 0;
      int bad = p_.mtd_get_bad_block(fd_, d_.bad_offset);
      int good = p_.mtd_get_bad_block(fd_, d_.good_offset);
      // Any positive answer counts as bad, while a failed query (-1) satisfies neither half.
      add("MEMGETBADBLOCK is positive for a bad block and 0 for a good one", bad > 0 && good == 0,
          "bad block " + std::to_string(bad) + ", good block " + std::to_string(good));
    }
    expect_errno("MEMGETBADBLOCK at the device size fails with EINVAL", EINVAL,
                 [&] { return static_cast<long>(p_.mtd_get_bad_block(fd_, d_.size)); });
    expect_errno("MEMGETBADBLOCK past the device size fails with EINVAL", EINVAL, [&] {
      // Widening before the addition keeps the sum from wrapping at 32 bits on a device close to 4
      // GiB.
      return static_cast<long>(p_.mtd_get_bad_block(fd_, static_cast<int64_t>(d_.size) + block));
    });
    expect_errno("MEMLOCK on NAND fails with errno 524", kEnotsupp,
                 [&] { return static_cast<long>(p_.mtd_lock(fd_, d_.good_offset, block)); });
    expect_errno("MEMUNLOCK on NAND fails with errno 524", kEnotsupp,
                 [&] { return static_cast<long>(p_.mtd_unlock(fd_, d_.good_offset, block)); });

    // Two good blocks erased at once read back as 0xFF.
    {
      errno = 0;
      int e = p_.mtd_erase(fd_, d_.good_offset, 2 * block);
      // The contents are read back only if the erase succeeded.
      bool erased = e == 0 && all_equal(d_.good_offset, 2 * block, 0xFF);
      add("erase of two aligned blocks at once leaves them 0xFF", erased, describe(e, errno));
    }
    // A page programmed twice without an erase holds the AND of both.
    {
      std::vector<unsigned char> first(page), second(page), back(page);
      // The patterns make the AND differ from both writes. At byte 0, 0xF0 and 0x3C give 0x30, so
      // a device that keeps the first write or replaces it with the second fails.
      for (uint32_t i = 0; i < page; i++) {
        first[i] = static_cast<unsigned char>(0xF0 | (i & 0x0F));
        second[i] = static_cast<unsigned char>(0x3C ^ (i & 0x81));
      }
      ssize_t w1 = p_.pwrite(fd_, first.data(), page, d_.good_offset);
      ssize_t w2 = p_.pwrite(fd_, second.data(), page, d_.good_offset);
      ssize_t rd = p_.pread(fd_, back.data(), page, d_.good_offset);
      bool anded = w1 == static_cast<ssize_t>(page) && w2 == static_cast<ssize_t>(page) &&
                   rd == static_cast<ssize_t>(page);
      // A failed transfer skips the comparison, and the first mismatch ends it.
      for (uint32_t i = 0; anded && i < page; i++) anded = back[i] == (first[i] & second[i]);
      add("a page programmed again without an erase reads back the AND of both", anded,
          "writes " + std::to_string(w1) + ", " + std::to_string(w2) + ", read " +
              std::to_string(rd));
    }
    // A read-only descriptor: writes EBADF, the erase request EPERM.
    {
      int ro = p_.open(d_.path, O_RDONLY, 0);
      errno = 0;
      // If the open failed, -2 stands in for both results, so the case fails instead of being
      // taken for a refusal.
      ssize_t w = ro < 0 ? -2 : p_.pwrite(ro, buffer.data(), page, d_.good_offset);
      // Each errno is copied at once, before the next call can overwrite it.
      int write_errno = errno;
      errno = 0;
      int e = ro < 0 ? -2 : p_.mtd_erase(ro, d_.good_offset, block);
      int erase_errno = errno;
      if (ro >= 0) p_.close(ro);
      add("a read-only descriptor refuses writes (EBADF) and erases (EPERM)",
          w == -1 && write_errno == EBADF && e == -1 && erase_errno == EPERM,
          "write " + describe(static_cast<long>(w), write_errno) + "; erase " +
              describe(e, erase_errno));
    }
    // Positions: reads stop at the end, seeks past it are refused.
    {
      ssize_t n = p_.pread(fd_, buffer.data(), page, d_.size);
      add("read at the device size returns 0 bytes", n == 0, describe(static_cast<long>(n), errno));
    }
    expect_errno("seek past the device size fails with EINVAL", EINVAL, [&] {
      // The cast makes the addition happen in off_t. The size itself is a valid position, so one
      // byte more is the first refused.
      return static_cast<long>(p_.lseek(fd_, static_cast<off_t>(d_.size) + 1, SEEK_SET));
    });
    return results_;
  }

 private:
  void add(const std::string& name, bool passed, const std::string& detail) {
    results_.push_back({name, passed, passed ? std::string() : detail});
  }
  template <typename F>
  void expect_errno(const std::string& name, int expected, F operation) {
    // Clearing errno keeps a value left by an earlier case from matching, and it is copied before
    // building the strings can change it.
    errno = 0;
    long result = operation();
    int error = errno;
    add(name, result == -1 && error == expected, describe(result, error));
  }
  // Reads page by page, so offset and length must be multiples of the page size; two 128 KiB
  // blocks of 2 KiB pages take 128 reads. A failed or short read counts as a mismatch.
  bool all_equal(uint32_t offset, uint32_t length, unsigned char value) {
    std::vector<unsigned char> data(d_.writesize);
    for (uint32_t at = offset; at < offset + length; at += d_.writesize) {
      if (p_.pread(fd_, data.data(), data.size(), at) != static_cast<ssize_t>(data.size()))
        return false;
      for (unsigned char c : data)
        if (c != value) return false;
    }
    return true;
  }

  platform::Platform& p_;
  const Device& d_;
  int fd_ = -1;
  std::vector<Result> results_;
};

}  // namespace

std::vector<Result> run(platform::Platform& platform, const Device& device) {
  Runner runner(platform, device);
  return runner.run();
}

}  // namespace mtdrules
