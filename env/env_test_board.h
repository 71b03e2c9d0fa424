// Test helpers for the environment store: simulated boards, copies written
// into their flash through the board's own MTD devices, a fault-injecting and
// recording platform, and an independent CRC (zlib's).
#ifndef ENV_ENV_TEST_BOARD_H_
#define ENV_ENV_TEST_BOARD_H_

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "env/env_store.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace envtest {

constexpr size_t kData = kEnvSize - 5;       // bytes of the data area
constexpr uint32_t kBlockHalf = 0x40000;     // end of the copy in the first block
constexpr uint32_t kFirstBlock = 0x80000;    // the erase unit of the store
constexpr uint32_t kEnv1FirstNandBlock = 8;  // default board: env1 at 1 MiB, 128 KiB blocks
constexpr uint32_t kEnv2FirstNandBlock = 12;

// The CRC as zlib computes it, independent of the project's crc32.
inline uint32_t zlib_crc(const void* data, size_t length) {
  return static_cast<uint32_t>(
      ::crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// A copy of the on-flash layout: little-endian CRC, flag byte, data area
// holding `entries` (each given without its NUL) and the list's end.
inline std::string make_copy(const std::vector<std::string>& entries, uint8_t flag,
                             bool crc_valid = true) {
  std::string copy(kEnvSize, '\0');
  size_t at = 5;
  for (const std::string& e : entries) {
    memcpy(&copy[at], e.data(), e.size());
    at += e.size() + 1;
  }
  uint32_t crc = zlib_crc(copy.data() + 5, kData);
  if (!crc_valid) crc ^= 0x5A5A5A5Au;
  for (int i = 0; i < 4; ++i) copy[i] = static_cast<char>(crc >> (8 * i));
  copy[4] = static_cast<char>(flag);
  return copy;
}

inline uint32_t stored_crc(const std::string& copy) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(copy.data());
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True when the copy's stored CRC matches zlib's CRC of its data area.
inline bool crc_ok(const std::string& copy) {
  return copy.size() >= kEnvSize && stored_crc(copy) == zlib_crc(copy.data() + 5, kData);
}

// The entries of a copy's data area, in stored order.
inline std::vector<std::string> entries_of(const std::string& copy) {
  std::vector<std::string> out;
  size_t at = 5;
  while (at < copy.size() && copy[at] != '\0') {
    size_t end = copy.find('\0', at);
    if (end == std::string::npos) break;
    out.push_back(copy.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Records MTD requests and injects faults per device path, over the board.
class FaultPlatform : public platform::PlatformWrapper {
 public:
  explicit FaultPlatform(platform::Platform* target) : PlatformWrapper(target) {}

  std::set<std::string> refuse_read_write;      // open(path, O_RDWR) fails with EACCES
  std::set<std::string> fail_erase;             // MEMERASE fails with EIO
  std::set<std::string> fail_lseek;             // every seek fails with EIO
  std::map<std::string, uint8_t> report_type;   // MEMGETINFO reports this type
  std::set<std::string> report_bad;             // MEMGETBADBLOCK reports every block bad
  std::vector<std::string> bad_block_requests;  // device of every MEMGETBADBLOCK
  int erases = 0;
  int writes = 0;
  int opens = 0;

  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) == O_RDWR && refuse_read_write.count(path) != 0) {
      errno = EACCES;
      return -1;
    }
    ++opens;
    int fd = PlatformWrapper::open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int close(int fd) override {
    paths_.erase(fd);
    return PlatformWrapper::close(fd);
  }
  ssize_t write(int fd, const void* buffer, size_t count) override {
    ++writes;
    return PlatformWrapper::write(fd, buffer, count);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    if (fail_lseek.count(path_of(fd)) != 0) {
      errno = EIO;
      return -1;
    }
    return PlatformWrapper::lseek(fd, offset, whence);
  }
  int mtd_get_info(int fd, platform::MtdInfo* info) override {
    int result = PlatformWrapper::mtd_get_info(fd, info);
    auto it = report_type.find(path_of(fd));
    if (result == 0 && it != report_type.end()) info->type = it->second;
    return result;
  }
  int mtd_get_bad_block(int fd, int64_t offset) override {
    bad_block_requests.push_back(path_of(fd));
    // Like the kernel, the device itself refuses a query at or past its end.
    platform::MtdInfo info{};
    if (report_bad.count(path_of(fd)) != 0 && PlatformWrapper::mtd_get_info(fd, &info) == 0 &&
        offset >= 0 && offset < static_cast<int64_t>(info.size))
      return 1;
    return PlatformWrapper::mtd_get_bad_block(fd, offset);
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    ++erases;
    if (fail_erase.count(path_of(fd)) != 0) {
      errno = EIO;
      return -1;
    }
    return PlatformWrapper::mtd_erase(fd, start, length);
  }

 private:
  std::string path_of(int fd) const {
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }
  std::map<int, std::string> paths_;
};

// A simulated board in a temporary directory, installed as the process's
// platform (optionally behind a FaultPlatform) for the life of the object.
class Board {
 public:
  explicit Board(const sim::BoardOptions& options = sim::BoardOptions()) {
    EXPECT_EQ(sim::create_board(dir_.path(), options), 0);
    open();
  }
  ~Board() {
    env_release();
    platform::install(previous_);
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const std::string& dir() const { return dir_.path(); }
  FaultPlatform& faults() { return *faults_; }

  // Opens the board again (a fresh run: fault counts start again).
  void open() {
    env_release();
    board_ = sim::make_board_platform(dir_.path());
    ASSERT_NE(board_, nullptr);
    faults_ = std::make_unique<FaultPlatform>(board_.get());
    platform::Platform* old = platform::install(faults_.get());
    if (!installed_) previous_ = old;
    installed_ = true;
  }

  // Reads `length` bytes of a device (through the board, without faults).
  std::string read_device(const char* device, uint32_t offset, uint32_t length) {
    platform::Platform& p = *board_;
    std::string out(length, '\0');
    int fd = p.open(device, O_RDONLY, 0);
    EXPECT_GE(fd, 0) << device;
    if (fd < 0) return out;
    EXPECT_EQ(p.pread(fd, &out[0], length, offset), static_cast<ssize_t>(length)) << device;
    p.close(fd);
    return out;
  }
  std::string read_copy(const char* device) { return read_device(device, 0, kEnvSize); }

  // Erases the first 512 KiB of a device and writes `copy` at offset 0, and
  // `tail` (if any) at 0x40000: the way a copy reaches the flash.
  void write_copy(const char* device, const std::string& copy, const std::string& tail = "") {
    platform::Platform& p = *board_;
    int fd = p.open(device, O_RDWR, 0);
    ASSERT_GE(fd, 0) << device;
    ASSERT_EQ(p.mtd_erase(fd, 0, kFirstBlock), 0) << device << ": " << strerror(errno);
    ASSERT_EQ(p.pwrite(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
    if (!tail.empty()) {
      ASSERT_EQ(p.pwrite(fd, tail.data(), tail.size(), kBlockHalf),
                static_cast<ssize_t>(tail.size()));
    }
    p.close(fd);
  }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<platform::Platform> board_;
  std::unique_ptr<FaultPlatform> faults_;
  platform::Platform* previous_ = nullptr;
  bool installed_ = false;
};

inline sim::BoardOptions nor_board() {
  sim::BoardOptions options;
  options.env_nor = true;
  return options;
}

// A deterministic pattern for the second half of the first erase block.
inline std::string tail_pattern() {
  std::string tail(kBlockHalf, '\0');
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return tail;
}

// The variables printed by hs_printenv, captured.
inline std::string printed() {
  testing::internal::CaptureStdout();
  int result = hs_printenv();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  return out;
}

}  // namespace envtest

#endif  // ENV_ENV_TEST_BOARD_H_
