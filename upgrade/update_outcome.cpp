#include "upgrade/update_outcome.h"

#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "report/journal.h"
#include "report/result_message.h"
#include "report/upgrade_log.h"
#include "upgrade/progress.h"
#include "upgrade/upgrade.h"

namespace {

nlohmann::json header_entries(const ImageHeader& header) {
  nlohmann::json entries = nlohmann::json::array();
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = header.entries[slot];
    if (!entry_defined(e)) continue;
    char name[kImageNameSize + 1];
    entry_name(e, name);
    entries.push_back({{"slot", slot},
                       {"name", name},
                       {"offset", e.offset},
                       {"size", e.size},
                       {"version", e.version},
                       {"date", e.date},
                       {"crc", e.crc32}});
  }
  return entries;
}

bool journal_present() { return platform::current().access(kJournalPath, F_OK) == 0; }

}  // namespace

void journal_update_start(const ImageFile& image) {
  if (journal_present()) {
    nlohmann::json start = {{"image", image.path}};
    if (image.header_complete()) {
      start["image_size"] = image.st.st_size;
      start["entries"] = header_entries(image.header);
    }
    journal_begin_run(start);
  }
  upgrade::run_progress_begin(image);
}

void journal_stream_start(const char* name, const ImageHeader& header) {
  if (journal_present()) journal_begin_run({{"image", name}, {"entries", header_entries(header)}});
  upgrade::run_progress_begin_stream(header);
}

void journal_signature(const SignatureCheck& check, int code, const char* message) {
  if (!check.enforced || !journal_enabled()) return;
  char id[2 * kKeyIdSize + 1];
  format_hex(check.key_id, kKeyIdSize, id);
  journal_step("signature",
               {{"code", code},
                {"message", message},
                {"key_id", check.signed_ ? nlohmann::json(id) : nlohmann::json(nullptr)}});
}

void journal_floor(int code, uint32_t epoch, const char* message) {
  if (!journal_enabled()) return;
  journal_step("floor", {{"code", code}, {"epoch", epoch}, {"message", code == 0 ? "" : message}});
}

void journal_gate(int code, const char* message) {
  if (journal_enabled()) journal_step("gate", {{"code", code}, {"message", message}});
}

void remove_previous_log() {
  platform::Platform& os = platform::current();
  if (os.access(kUpgradeLogPath, F_OK) != 0) return;
  fputs("Has update, update again!", stderr);
  char remove[64];
  snprintf(remove, sizeof(remove), "rm -f %s", kUpgradeLogPath);
  os.run_command(remove);
}

void log_update_outcome(int result, const char* message) {
  write_upgrade_log(result, message);
  upgrade::run_progress_end(result);
  if (journal_enabled()) {
    journal_step("result", {{"code", result}, {"message", message}});
    journal_end_run();
  }
}

int run_update_logged(ImageFile* image, char* message) {
  printf("Begin update %s \n", image->path);
  remove_previous_log();
  const int result = UPFW_run_update(image);
  result_message(result, message);
  log_update_outcome(result, message);
  return result;
}
