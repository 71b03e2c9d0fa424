// The texts a bank switch writes for the boot loader and the marker it
// reads back. Lines of the input are the previous bootargs and bootcmd, a
// marker's list and a partition name; the marker's length modulo 3 is the
// bank being switched to (0: none). The fallback command, when it can be
// written, stays within the boot loader's line, and its shell (as the
// simulated boot loader reads it) gives back exactly the two texts, then
// stops the count, records the bank that failed, saves and boots; when it
// cannot, the reason is one the texts or the bank show. A marker names a partition exactly when one
// of its blank- separated words is that name.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "parts/boot_switch.h"
#include "sim/loader_script.h"

namespace {

std::vector<std::string> lines_of(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> lines(count);
  size_t line = 0;
  for (size_t i = 0; i < size && line < count; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      ++line;
    } else if (c != '\0') {
      lines[line].push_back(c);
    }
  }
  return lines;
}

bool words_hold(const std::string& list, const std::string& name) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    if (end > at && list.compare(at, end - at, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> in = lines_of(data, size, 4);
  const std::string& bootargs = in[0];
  const std::string& bootcmd = in[1];

  const int bank = static_cast<int>(in[2].size() % 3);

  char command[kAltBootCmdMost + 2];
  const char* why = nullptr;
  const int r =
      format_altbootcmd(bootargs.c_str(), bootcmd.c_str(), bank, command, sizeof(command), &why);
  if (r != 0) {
    FUZZ_CHECK(why != nullptr && command[0] == '\0');
    const bool quote =
        bootargs.find('\'') != std::string::npos || bootcmd.find('\'') != std::string::npos;
    // With a bank, without a quote and with a bootcmd, only the length stops it.
    if (bank == 0) {
      FUZZ_CHECK(strstr(why, "names no bank") != nullptr);
    } else if (!quote && !bootcmd.empty()) {
      FUZZ_CHECK(strstr(why, "longer than 1023") != nullptr);
      FUZZ_CHECK(bootargs.size() + bootcmd.size() > 880);
    }
  } else {
    FUZZ_CHECK(strlen(command) <= kAltBootCmdMost);
    std::vector<sim::LoaderCommand> steps;
    FUZZ_CHECK(sim::parse_loader_script(command, &steps));
    FUZZ_CHECK(bank != 0 && steps.size() == 7);
    FUZZ_CHECK(steps[0].kind == sim::LoaderCommand::kSetenv && steps[0].name == "bootargs" &&
               steps[0].has_value && steps[0].value == bootargs);
    FUZZ_CHECK(steps[1].kind == sim::LoaderCommand::kSetenv && steps[1].name == "bootcmd" &&
               steps[1].has_value && steps[1].value == bootcmd);
    FUZZ_CHECK(steps[2].kind == sim::LoaderCommand::kSetenv &&
               steps[2].name == "upgrade_available" && !steps[2].has_value);
    FUZZ_CHECK(steps[3].kind == sim::LoaderCommand::kSetenv && steps[3].name == "bootcount" &&
               !steps[3].has_value);
    FUZZ_CHECK(steps[4].kind == sim::LoaderCommand::kSetenv && steps[4].name == "upfw_fellback" &&
               steps[4].has_value && steps[4].value == std::to_string(bank));
    FUZZ_CHECK(steps[5].kind == sim::LoaderCommand::kSaveenv);
    FUZZ_CHECK(steps[6].kind == sim::LoaderCommand::kRun && steps[6].name == "bootcmd");
  }

  const std::string& marker = in[2];
  const std::string& name = in[3];
  FUZZ_CHECK(marker_names(marker.c_str(), name.c_str()) ==
             (!name.empty() && name.find(' ') == std::string::npos && words_hold(marker, name)));
  return 0;
}
