// Environment copies of a simulated board read and written in place, through
// an in-process board platform: for the system tests that start from copies
// the tool itself would never write (a variable stored twice, flag values
// about to wrap).
#ifndef TESTS_ENV_COPIES_H_
#define TESTS_ENV_COPIES_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "env/env.h"
#include "platform/platform.h"
#include "sim/sim_platform.h"

namespace envcopies {

constexpr size_t kHead = 5;  // CRC and flag byte
constexpr const char* kDevices[2] = {"/dev/mtd1", "/dev/mtd2"};

struct Copy {
  uint8_t flag = 0;
  std::vector<std::string> entries;  // in stored order, without their NULs
};

inline std::string read_raw(const std::string& board, int device) {
  std::unique_ptr<platform::Platform> p = sim::make_board_platform(board);
  std::string raw(kEnvSize, '\0');
  if (p == nullptr) return raw;
  int fd = p->open(kDevices[device], O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(p->pread(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  p->close(fd);
  return raw;
}

inline Copy parse(const std::string& raw) {
  Copy c;
  c.flag = static_cast<uint8_t>(raw[4]);
  for (size_t at = kHead; at < raw.size() && raw[at] != '\0';) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) break;
    c.entries.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return c;
}

inline Copy read_copy(const std::string& board, int device) {
  return parse(read_raw(board, device));
}

// Erases the copy's erase unit and writes `copy` there with a valid CRC.
inline void write_copy(const std::string& board, int device, const Copy& copy) {
  std::string raw(kEnvSize, '\0');
  size_t at = kHead;
  for (const std::string& e : copy.entries) {
    ASSERT_LT(at + e.size() + 1, raw.size());
    memcpy(&raw[at], e.data(), e.size());
    at += e.size() + 1;
  }
  uint32_t crc = crc32(0, raw.data() + kHead, raw.size() - kHead);
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>(crc >> (8 * i));
  raw[4] = static_cast<char>(copy.flag);
  std::unique_ptr<platform::Platform> p = sim::make_board_platform(board);
  ASSERT_NE(p, nullptr);
  int fd = p->open(kDevices[device], O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(p->mtd_erase(fd, 0, kEnvEraseSize), 0);
  ASSERT_EQ(p->pwrite(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  p->close(fd);
}

inline int count_of(const Copy& copy, const std::string& name) {
  int n = 0;
  for (const std::string& e : copy.entries) n += e.compare(0, name.size() + 1, name + "=") == 0;
  return n;
}

}  // namespace envcopies

#endif  // TESTS_ENV_COPIES_H_
