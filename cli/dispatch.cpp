// A run of update: the environment, the command line, and the deferred
// actions, always in the same order: the compatibility gate (for -a or -u),
// the listing, the extraction and the update run.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "common/journal.h"
#include "common/result_message.h"
#include "common/upgrade_log.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/signed_image.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "upgrade/progress.h"
#include "upgrade/upgrade.h"

namespace {

// The install journal of an update run (when the board keeps one): its start
// with the image's header, and its end with the logged outcome.
void journal_start(const ImageFile& image) {
  nlohmann::json start = {{"image", image.path}};
  if (image.header_complete()) {
    start["image_size"] = image.st.st_size;
    nlohmann::json entries = nlohmann::json::array();
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      const ImageEntry& e = image.header.entries[slot];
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
    start["entries"] = entries;
  }
  journal_begin_run(start);
}

// Logs the outcome, and ends the journal's run with it.
void log_outcome(int result, const char* message) {
  write_upgrade_log(result, message);
  upgrade::run_progress_end(result);
  if (journal_enabled()) {
    journal_step("result", {{"code", result}, {"message", message}});
    journal_end_run();
  }
}

}  // namespace

int run_deferred_actions() {
  platform::Platform& os = platform::current();
  // An earlier command (or one planted there) never outlives an extraction
  // that has none to give.
  if (opt_analysis != 0) os.unlink(kCommandPath);
  // The image of the run: opened once, for every action that reads it.
  ImageFile image;
  if (opt_analysis != 0 || opt_update != 0 || opt_list != 0) image_open(image_path, &image);
  // With keys installed the signature is verified before anything else
  // reads the image; every later read of it is then proven.
  SignatureCheck signature;
  memset(&signature, 0, sizeof(signature));
  int verified = 0;
  if (opt_analysis != 0 || opt_update != 0) {
    verified = enforce_image_signature(&image, message_buffer, &signature);
  }
  if (opt_update != 0 && os.access(kJournalPath, F_OK) == 0) {
    journal_start(image);
    upgrade::run_progress_begin(image);
  }
  if (signature.enforced && journal_enabled()) {
    char id[2 * kKeyIdSize + 1];
    format_hex(signature.key_id, kKeyIdSize, id);
    journal_step("signature",
                 {{"code", verified},
                  {"message", message_buffer},
                  {"key_id", signature.signed_ ? nlohmann::json(id) : nlohmann::json(nullptr)}});
  }
  if (verified != 0) {
    log_outcome(verified, message_buffer);
    return verified;
  }
  // A signed release older than the security floor is not put back, also
  // where a debug marker would lift the date rule.
  if (signature.valid) {
    int floor = check_security_floor(image, message_buffer);
    if (journal_enabled()) {
      journal_step(
          "floor",
          {{"code", floor}, {"epoch", image.epoch}, {"message", floor == 0 ? "" : message_buffer}});
    }
    if (floor != 0) {
      log_outcome(floor, message_buffer);
      return floor;
    }
  }
  if (opt_analysis != 0 || opt_update != 0) {
    int result = check_img_compat(image, message_buffer);
    if (journal_enabled()) journal_step("gate", {{"code", result}, {"message", message_buffer}});
    if (result != 0) {
      log_outcome(result, message_buffer);
      return result;
    }
  }
  if (opt_list != 0) {
    printf("List upfw %s infomation.\n", image_path);
    int result = list_image_info(image);
    if (result != 0) {
      fflush(stdout);
      fprintf(stderr, "List upfw %s infomation failed!\n", image_path);
      return result;
    }
  }
  if (opt_analysis != 0) {
    printf("Analysis image %s \n", image_path);
    int result = analysis_img(image, message_buffer);
    if (result != 0) {
      log_outcome(result, message_buffer);
      return result;
    }
  }
  if (opt_update == 0) {
    env_release();
    return 0;
  }
  printf("Begin update %s \n", image_path);
  if (os.access(kUpgradeLogPath, F_OK) == 0) {
    fputs("Has update, update again!", stderr);
    char remove[64];
    snprintf(remove, sizeof(remove), "rm -f %s", kUpgradeLogPath);
    os.run_command(remove);
  }
  int result = UPFW_run_update(&image);
  result_message(result, message_buffer);
  log_outcome(result, message_buffer);
  return result;
}

int run_command_line(int argc, char** argv) {
  env_load();  // the actions that need the environment report its absence
  parse_command_line(argc, argv);
  return run_deferred_actions();
}
