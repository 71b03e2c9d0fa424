/*
 * Describes the two stored environment copies twice over, as a JSON object for the answer and as
 * lines of text. environment_state asks for the loaded state first and, only when a copy is in
 * use, has copy_blocks ask each copy's device about its blocks. Those lines gather in a string of
 * their own, so that they follow the summary line. Nothing here loads the environment: the caller
 * does so before.
 */
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ctl/output.h"
#include "env/env.h"

namespace ctl {

namespace {

// The copy's range, its bad blocks and whether a store can write it, into
// `copy`; a line for the text when the range holds a bad block, the copy
// cannot be written, or the device cannot be asked.
void copy_blocks(int index, nlohmann::json* copy, std::string* text) {
  EnvCopyBlocks blocks;
  char line[256];
  // Null tells a device that cannot be asked from one without bad blocks, which gets an empty
  // array.
  if (env_copy_writable(index, &blocks) != 0) {
    (*copy)["writable"] = nullptr;
    (*copy)["bad_blocks"] = nullptr;
    snprintf(line, sizeof(line), "  copy %d: its device cannot be asked about bad blocks\n",
             index + 1);
    *text += line;
    return;
  }
  nlohmann::json bad = nlohmann::json::array();
  std::string offsets;
  // bad_count is the full number while the array lists at most kEnvBadBlocksListed offsets, so
  // both bounds are needed. Past that limit the text ends in "..." and the JSON count exceeds the
  // length of its list.
  for (int i = 0; i < blocks.bad_count && i < kEnvBadBlocksListed; ++i) {
    bad.push_back(blocks.bad[i]);
    snprintf(line, sizeof(line), " 0x%x", blocks.bad[i]);
    offsets += line;
  }
  if (blocks.bad_count > kEnvBadBlocksListed) offsets += " ...";
  (*copy)["range"] = {{"start", blocks.range_start}, {"size", blocks.range_size}};
  (*copy)["block_size"] = blocks.block_size;
  (*copy)["bad_blocks"] = bad;
  (*copy)["bad_block_count"] = blocks.bad_count;
  (*copy)["writable"] = blocks.writable;
  if (blocks.bad_count == 0 && blocks.writable) return;
  snprintf(line, sizeof(line), "  copy %d %s: %d bad block%s in its range (at%s); %s\n", index + 1,
           blocks.device, blocks.bad_count, blocks.bad_count == 1 ? "" : "s", offsets.c_str(),
           blocks.writable ? "the copy lies in the next good blocks"
                           : "too few good blocks: the copy cannot be written, every store fails");
  *text += line;
}

}  // namespace

nlohmann::json environment_state(const char* unloaded, std::string* text) {
  nlohmann::json env;
  EnvCopyState copies[2];
  // An index from 0, negative when no copy is loaded; the answer counts from 1, so 0 is shown as
  // copy 1.
  const int current = env_copy_states(copies);
  env["loaded"] = current >= 0;
  env["current_copy"] = current >= 0 ? nlohmann::json(current + 1) : nlohmann::json(nullptr);
  nlohmann::json list = nlohmann::json::array();
  char line[192];
  std::string blocks_text;
  if (current >= 0) {
    for (int i = 0; i < 2; ++i) {
      nlohmann::json copy = {{"copy", i + 1},
                             {"device", i == 0 ? "/dev/mtd1" : "/dev/mtd2"},
                             {"crc_ok", copies[i].crc_ok},
                             {"flag", copies[i].flag}};
      copy_blocks(i, &copy, &blocks_text);
      list.push_back(copy);
    }
    // Both copies can fail their CRC although current still names one; the default environment is
    // then in use.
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
  *text += blocks_text;
  return env;
}

}  // namespace ctl
