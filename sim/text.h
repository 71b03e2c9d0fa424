// Text helpers shared by the parts of the simulated board.
#ifndef SIM_TEXT_H_
#define SIM_TEXT_H_

#include <stdlib.h>

#include <string>

namespace sim {

// `s` without leading and trailing blanks (spaces, tabs, line ends).
inline std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The N of a system path "/dev/mtdN" (one to three digits), else -1.
inline int mtd_device_number(const std::string& path) {
  const char prefix[] = "/dev/mtd";
  if (path.compare(0, sizeof(prefix) - 1, prefix) != 0) return -1;
  std::string digits = path.substr(sizeof(prefix) - 1);
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return atoi(digits.c_str());
}

}  // namespace sim

#endif  // SIM_TEXT_H_
