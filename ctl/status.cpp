// upctl status: the board's boot state, read without waiting for the
// environment lock and without changing anything: the running bank and the
// bank the next boot takes, both environment copies, every partition record
// with its device and bad blocks, the security floor and each bank's epoch,
// whether another run holds the lock, the last upgrade log and the
// journal's last run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/bank_digit.h"
#include "ctl/commands.h"
#include "ctl/output.h"
#include "env/env.h"
#include "parts/boot_switch.h"
#include "parts/parts.h"
#include "parts/security_floor.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "report/journal.h"
#include "report/upgrade_log.h"

namespace ctl {

namespace {

// Only 1 and 2 name a bank; another value, such as the 0 that run_status uses for banks that
// disagree, becomes null.
nlohmann::json bank_json(int bank) {
  return bank == 1 || bank == 2 ? nlohmann::json(bank) : nlohmann::json(nullptr);
}

// Bad blocks of a device, or -1 when it cannot be asked.
int bad_blocks_of(const char* device, std::vector<uint64_t>* offsets) {
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(os.open(device, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  platform::MtdInfo info{};
  // An erase size of 0 must be refused here: the loop below steps by it and would never end.
  if (os.mtd_get_info(fd.get(), &info) != 0 || info.erasesize == 0) return -1;
  // Other flash types are not scanned and count as having no bad block, a known 0 and not the
  // unknown -1.
  if (info.type != platform::kMtdNandFlash && info.type != platform::kMtdMlcNandFlash) return 0;
  for (uint64_t at = 0; at < info.size; at += info.erasesize) {
    // One failed call makes the whole count unknown, though offsets found before it stay in the
    // vector, so callers must check the return value before they use the list.
    int bad = os.mtd_get_bad_block(fd.get(), static_cast<int64_t>(at));
    if (bad < 0) return -1;
    if (bad > 0) offsets->push_back(at);
  }
  return static_cast<int>(offsets->size());
}

// Whether another process holds the environment's lock (on /dev/mtd1, the
// first one every run takes).
bool lock_held() {
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(os.open("/dev/mtd1", O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // The lock is tried, not waited for. Only EWOULDBLOCK counts as held: another error, like a
  // device that does not open, reports false. errno is read straight after the call, before
  // anything can overwrite it.
  return os.try_lock_exclusive(fd.get()) != 0 && errno == EWOULDBLOCK;
}

// The upgrade in progress, as its marker names the partitions it has not
// verified yet: null when there is none.
nlohmann::json writing_state(bool loaded, std::string* text) {
  const char* marker = loaded ? env_get(kWritingMarker) : nullptr;
  if (marker == nullptr) {
    *text += "rewriting    nothing\n";
    return nullptr;
  }
  nlohmann::json names = nlohmann::json::array();
  std::string list = marker;
  // Splits at spaces and drops empty pieces: "a  b" gives a at 0, skips the empty piece at 2 and
  // gives b at 3. After the last name, at passes the size and the loop ends.
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  *text += std::string("rewriting    ") + marker +
           " (an upgrade stopped before verifying them; update -S refuses their bank)\n";
  return names;
}

// The boot loader's count of boots: its limit, whether a switch armed it,
// the count and whether a fallback command is stored.
nlohmann::json counting_state(bool loaded, std::string* text) {
  // A limit of 0 is reported as counting switched off, and so is an environment that did not load;
  // the other variables are read only past this check.
  const unsigned long limit = loaded ? env_number(kBootLimit) : 0;
  if (limit == 0) {
    *text += "boot count   off (no bootlimit)\n";
    return {{"on", false}};
  }
  const bool armed = boot_fallback_armed();
  const unsigned long count = env_number(kBootCount);
  const bool fallback = env_get(kAltBootCmd) != nullptr;
  const int fell_back = fell_back_from();
  char line[160];
  // An armed count wins over a past fallback in the text: the fallback shows only once nothing is
  // counted. run_status reports it in the JSON either way, as fell_back_from.
  if (fell_back != 0 && !armed) {
    snprintf(line, sizeof(line),
             "boot count   limit %lu, nothing counted: bank %d did not come up and the boot "
             "loader fell back\n",
             limit, fell_back);
  } else if (armed) {
    // The fallback comes one boot after the limit is used up: with a limit of 3, the text names
    // boot 4.
    snprintf(line, sizeof(line),
             "boot count   limit %lu, count %lu: not committed, boot %lu falls back%s\n", limit,
             count, limit + 1, fallback ? "" : " (no altbootcmd: the boot stops)");
  } else {
    snprintf(line, sizeof(line), "boot count   limit %lu, committed (nothing counted)\n", limit);
  }
  *text += line;
  return {{"on", true},
          {"bootlimit", limit},
          {"upgrade_available", armed},
          {"bootcount", count},
          {"altbootcmd", fallback}};
}

// The security floor and the epoch recorded for each bank, as update reads
// them while keys are installed (without keys nothing of them is used).
nlohmann::json floor_state(bool loaded, std::string* text) {
  const bool enforced = signatures_enforced();
  const uint32_t floor = loaded ? security_floor() : 0;
  const uint32_t epochs[2] = {loaded ? bank_epoch(1) : 0, loaded ? bank_epoch(2) : 0};
  char line[160];
  snprintf(line, sizeof(line), "security     %s: floor %u, bank 1 epoch %u, bank 2 epoch %u\n",
           enforced ? "floor enforced" : "not enforced (no key installed)",
           static_cast<unsigned>(floor), static_cast<unsigned>(epochs[0]),
           static_cast<unsigned>(epochs[1]));
  *text += line;
  return {
      {"enforced", enforced}, {"floor", floor}, {"epochs", {{"1", epochs[0]}, {"2", epochs[1]}}}};
}

// The last upgrade log: its code and message, or null when there is none.
nlohmann::json last_log(std::string* text) {
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(os.open(kUpgradeLogPath, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) {
    *text += "last log     none\n";
    return nullptr;
  }
  // Each row has one byte more than the 256 read into it and starts zeroed, so that a completely
  // filled block still ends in a terminator for atoi and the message.
  char block[2][257] = {};
  for (int i = 0; i < 2; ++i) {
    if (os.pread(fd.get(), block[i], 256, i * 256) <= 0) block[i][0] = '\0';
  }
  nlohmann::json log = {{"code", atoi(block[0])}, {"message", block[1]}};
  std::string message = block[1];
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  *text += "last log     " + std::to_string(atoi(block[0])) + ": " + message + "\n";
  return log;
}

// Sums up the newest run only. Every object returned has last_run, null unless there is a run to
// describe, so a reader can test that one field in each case.
nlohmann::json journal_summary(std::string* text) {
  std::vector<JournalRun> runs;
  std::string error;
  if (!journal_present()) {
    *text += "journal      off (upctl journal --enable switches it on)\n";
    return {{"enabled", false}, {"last_run", nullptr}};
  }
  if (journal_read(&runs, &error) != 0) {
    *text += "journal      unreadable: " + error + "\n";
    return {{"enabled", true}, {"error", error}, {"last_run", nullptr}};
  }
  if (runs.empty()) {
    *text += "journal      on, no run yet\n";
    return {{"enabled", true}, {"last_run", nullptr}};
  }
  const JournalRun& last = runs.back();
  nlohmann::json summary = {{"steps", last.steps.size()}, {"finished", last.finished}};
  std::string line = "journal      last run: " + std::to_string(last.steps.size()) + " steps, ";
  if (!last.steps.empty()) {
    const nlohmann::json& start = last.steps.front();
    // text_field copes with a step that is not an object. The two fields below are copied whatever
    // their type, so they need their own checks: indexing a const object by an absent key is
    // undefined.
    summary["image"] = text_field(start, "image");
    // Null for a run journaled before runs had an id and a time.
    summary["run"] = start.is_object() && start.contains("run") ? start["run"] : nullptr;
    summary["started"] = start.is_object() && start.contains("time") ? start["time"] : nullptr;
  }
  // A finished run has its result as the last step, so finished must imply at least one step for
  // back(). An unfinished run may have none and then gets an empty last_step.
  if (last.finished) {
    const nlohmann::json& result = last.steps.back();
    summary["code"] = int_field(result, "code", 0);
    summary["message"] = text_field(result, "message");
    line += "result " + std::to_string(int_field(result, "code", 0));
  } else {
    std::string step = last.steps.empty() ? "" : text_field(last.steps.back(), "step");
    summary["last_step"] = step;
    line += "unfinished after step " + step;
  }
  *text += line + "\n";
  return {{"enabled", true}, {"runs", runs.size()}, {"last_run", summary}};
}

}  // namespace

// Builds doc and text side by side, section by section, then gives both to Output, which writes
// one of them. Sections that depend on the environment are told whether it loaded and report that
// case themselves, so a failed load does not stop the rest.
int run_status(bool json) {
  Output out(json);
  nlohmann::json doc;
  std::string text;
  doc["command"] = "status";
  const bool held = lock_held();
  int loaded = env_load_locked(kEnvLockNone);

  int running = get_running_bank();
  doc["running_bank"] = bank_json(running);
  static PartitionTable table;
  memset(&table, 0, sizeof(table));
  const bool have_table = loaded == 0 && flprog_get_part_table(&table) == 0;
  int root_bank = have_table ? root_bank_of(table.bootargs) : 0;
  int kernel_bank = have_table ? kernel_bank_of(table.bootcmd) : 0;
  // The next boot has a single bank only when kernel and root agree: 2 and 2 give 2, while root 2
  // with kernel 1 gives 0 and so null. Both are also reported singly, which shows the mix.
  int next = root_bank == kernel_bank ? root_bank : 0;
  doc["next_bank"] = bank_json(next);
  doc["next_root_bank"] = bank_json(root_bank);
  doc["next_kernel_bank"] = bank_json(kernel_bank);
  char line[256];
  auto bank_word = [](int bank) { return bank == 1 || bank == 2 ? std::to_string(bank) : "-"; };
  snprintf(line, sizeof(line), "running bank %s\nnext boot    bank %s (kernel %s, root %s)%s\n",
           bank_word(running).c_str(), bank_word(next).c_str(), bank_word(kernel_bank).c_str(),
           bank_word(root_bank).c_str(),
           root_bank != kernel_bank ? ": kernel and root of different banks" : "");
  text += line;

  doc["environment"] = environment_state("cannot be read", &text);
  doc["rewriting"] = writing_state(loaded == 0, &text);
  doc["boot_counting"] = counting_state(loaded == 0, &text);
  const int fell_back = loaded == 0 ? fell_back_from() : 0;
  doc["fell_back_from"] = bank_json(fell_back);
  doc["security"] = floor_state(loaded == 0, &text);
  doc["lock_held"] = held;
  text += std::string("lock         ") + (held ? "held by another run" : "free") + "\n";

  MtdDeviceMap map;
  memset(&map, 0, sizeof(map));
  const bool have_map = get_mtd_info(&map) == 0;
  nlohmann::json records = nlohmann::json::array();
  text += "records\n";
  for (int i = 0; i < kPartitionCount && have_table; ++i) {
    const PartitionRecord& r = table.records[i];
    if (r.name[0] == '\0') continue;
    // Without the device map the path is empty, so no device is asked and the count is -1: null in
    // the JSON, "?" in the text. A device found without bad blocks gives an empty array and 0
    // instead.
    const char* device = have_map ? map.entries[i].device_path : "";
    std::vector<uint64_t> bad;
    int bad_count = device[0] != '\0' ? bad_blocks_of(device, &bad) : -1;
    records.push_back({{"partition", partition_names[i]},
                       {"name", r.name},
                       {"device", device},
                       {"size", r.size},
                       {"version", version_text(r.version)},
                       {"date", date_text(r.date)},
                       {"bad_blocks", bad_count >= 0 ? nlohmann::json(bad) : nullptr}});
    snprintf(line, sizeof(line), "  %-5s %-11s %-10s %-10s %10u bytes  %s bad blocks\n",
             partition_names[i], device, version_text(r.version).c_str(), date_text(r.date).c_str(),
             r.size, bad_count >= 0 ? std::to_string(bad_count).c_str() : "?");
    text += line;
  }
  doc["records"] = records;
  doc["last_log"] = last_log(&text);
  doc["journal"] = journal_summary(&text);
  env_release();
  if (!out.answer(doc, text)) return 1;
  // The answer is written even when the environment did not load, but the command then still
  // fails, so a script can tell by the exit code.
  return loaded == 0 ? 0 : 1;
}

}  // namespace ctl
