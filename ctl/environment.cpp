/*
 * Describes the two stored environment copies, as JSON for the caller and as one line appended to
 * its text. When no copy is in use, the caller's own wording takes the place of the details and
 * the list of copies stays empty.
 */
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ctl/output.h"
#include "env/env.h"

namespace ctl {

nlohmann::json environment_state(const char* unloaded, std::string* text) {
  nlohmann::json env;
  EnvCopyState copies[2];
  // A zero-based index, negative when nothing is loaded; people and JSON see it as copy 1 or 2.
  const int current = env_copy_states(copies);
  env["loaded"] = current >= 0;
  env["current_copy"] = current >= 0 ? nlohmann::json(current + 1) : nlohmann::json(nullptr);
  nlohmann::json list = nlohmann::json::array();
  char line[192];
  if (current >= 0) {
    for (int i = 0; i < 2; ++i) {
      list.push_back({{"copy", i + 1},
                      {"device", i == 0 ? "/dev/mtd1" : "/dev/mtd2"},
                      {"crc_ok", copies[i].crc_ok},
                      {"flag", copies[i].flag}});
    }
    // An environment that is loaded although neither copy passes its CRC can only be the default
    // one.
    const bool fallback = !copies[0].crc_ok && !copies[1].crc_ok;
    env["default_in_use"] = fallback;
    snprintf(line, sizeof(line),
             "environment  copy %d in use; copy 1 %s flag %u, copy 2 %s flag %u%s\n", current + 1,
             copies[0].crc_ok ? "valid" : "INVALID", copies[0].flag,
             copies[1].crc_ok ? "valid" : "INVALID", copies[1].flag,
             fallback ? "; both invalid: the default environment" : "");
  } else {
    env["default_in_use"] = false;
    snprintf(line, sizeof(line), "environment  %s\n", unloaded);
  }
  env["copies"] = list;
  *text += line;
  return env;
}

}  // namespace ctl
