// Test helpers for the environment store: simulated boards behind the kit's
// fault wrapper, copies written into their flash through the board's own MTD
// devices, and an independent CRC (zlib's).
#ifndef ENV_ENV_TEST_BOARD_H_
#define ENV_ENV_TEST_BOARD_H_

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "env/env.h"
#include "env/env_store.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "tests/support/fault_platform.h"
#include "tests/support/sim_board.h"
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

// A simulated board in a temporary directory, installed as the process's
// platform behind the kit's fault wrapper for the life of the object.
class Board {
 public:
  explicit Board(const sim::BoardOptions& options = sim::BoardOptions())
      : sim_(dir_.path(), options) {}

  const std::string& dir() const { return sim_.dir(); }
  testsupport::FaultPlatform& faults() { return sim_.fault(); }

  // Opens the board again (a fresh run: fault counts start again).
  void open() { sim_.reopen(); }

  // Reads `length` bytes of a device (through the board, without faults).
  std::string read_device(const char* device, uint32_t offset, uint32_t length) {
    return sim_.read_device(device, offset, length);
  }
  std::string read_copy(const char* device) { return read_device(device, 0, kEnvSize); }

  // Erases the first 512 KiB of a device and writes `copy` at offset 0, and
  // `tail` (if any) at 0x40000: the way a copy reaches the flash.
  void write_copy(const char* device, const std::string& copy, const std::string& tail = "") {
    platform::Platform& p = sim_.platform();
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
  testsupport::SimBoard sim_;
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
