// upctl commit: run by the system once it is healthy after a bank switch. It
// stops the boot loader's count, so that the bank keeps booting, in one
// environment write, and only when the bank running is the one the boot
// settings select (committing another bank would keep a fallback from
// happening where it is needed), and never after a fallback: the bank
// running then is the old one. With keys installed the same write raises
// the security floor to the running bank's epoch when that is higher: the
// floor rises only here, once the bank has proven itself.
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/bank_digit.h"
#include "ctl/commands.h"
#include "ctl/output.h"
#include "env/env.h"
#include "parts/boot_switch.h"
#include "parts/env_journal.h"
#include "parts/parts.h"
#include "parts/security_floor.h"

namespace ctl {

namespace {

nlohmann::json bank_or_null(int bank) {
  return bank == 1 || bank == 2 ? nlohmann::json(bank) : nlohmann::json(nullptr);
}

}  // namespace

int run_commit(bool json) {
  Output out(json);
  nlohmann::json doc = {{"command", "commit"}, {"committed", false}};
  std::string text;
  if (env_load(env_journal_observer()) != 0) {
    doc["reason"] = "the environment cannot be read";
    out.answer(doc, "not committed: the environment cannot be read\n");
    return 1;
  }
  const int running = get_running_bank();
  const char* args = env_get("bootargs");
  const char* cmd = env_get("bootcmd");
  const int root = root_bank_of(args);
  const int kernel = kernel_bank_of(cmd);
  const int next = root == kernel ? root : 0;
  doc["running_bank"] = bank_or_null(running);
  doc["next_bank"] = bank_or_null(next);
  const bool counting = env_get(kUpgradeAvailable) != nullptr || env_get(kBootCount) != nullptr;
  const int fell_back = fell_back_from();
  doc["fell_back_from"] = bank_or_null(fell_back);
  // The floor the running bank's epoch raises (with keys installed only).
  const bool enforced = signatures_enforced();
  const uint32_t floor = enforced ? security_floor() : 0;
  const uint32_t epoch = enforced ? bank_epoch(running) : 0;
  const bool raises = enforced && epoch > floor;
  char epoch_text[kEpochTextSize];
  format_epoch(epoch, epoch_text);
  if (enforced) {
    doc["floor"] = floor;
    doc["running_epoch"] = epoch;
  }
  int status = 0;
  if (fell_back != 0) {
    // The bank committed would be the old one, and the operator would not
    // learn that the new one failed.
    const int runs = running == 1 || running == 2 ? running : next;
    char reason[128];
    snprintf(reason, sizeof(reason), "the camera runs bank %s after a fallback from bank %d",
             runs == 1   ? "1"
             : runs == 2 ? "2"
                         : "?",
             fell_back);
    doc["reason"] = reason;
    text = std::string(reason) + "; nothing committed\n";
    status = 1;
  } else if (!counting && !(raises && next == running)) {
    doc["reason"] = "nothing to commit: the boot loader is not counting boots";
    text = "nothing to commit: the boot loader is not counting boots\n";
  } else if (running != 1 && running != 2) {
    doc["reason"] = "the running bank is not known";
    text = "not committed: the running bank is not known; nothing written\n";
    status = 1;
  } else if (next != running) {
    char line[160];
    snprintf(line, sizeof(line),
             "not committed: bank %d is running but the boot settings select %s; nothing "
             "written\n",
             running,
             next == 0   ? "no single bank"
             : next == 1 ? "bank 1"
                         : "bank 2");
    text = line;
    std::string reason = line;
    reason.pop_back();
    doc["reason"] = reason.substr(std::string("not committed: ").size());
    status = 1;
  } else {
    EnvChange changes[3];
    int n = 0;
    if (counting) {
      changes[n++] = EnvChange{kUpgradeAvailable, nullptr};
      changes[n++] = EnvChange{kBootCount, nullptr};
    }
    if (raises) changes[n++] = EnvChange{kSecurityFloor, epoch_text};
    if (env_change(changes, n) != 0) {
      doc["reason"] = "the environment write failed";
      text = "not committed: the environment write failed\n";
      status = 1;
    } else {
      doc["committed"] = true;
      if (raises) doc["floor"] = epoch;
      char line[160];
      snprintf(line, sizeof(line), "committed bank %d: %s%s%s%s\n", running,
               counting ? "the boot loader stops counting boots" : "",
               counting && raises ? "; " : "", raises ? "the security floor rises to " : "",
               raises ? epoch_text : "");
      text = line;
    }
  }
  env_release();
  if (!out.answer(doc, text)) return 1;
  return status;
}

}  // namespace ctl
