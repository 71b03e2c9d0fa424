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
#include "image/image_open.h"
#include "image/signed_image.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "upgrade/upgrade.h"

namespace {

// The install journal of an update run (when the board keeps one): its start
// with the image's header, and its end with the logged outcome.
void journal_start(const char* path) {
  nlohmann::json start = {{"image", path}};
  platform::UniqueFd fd;
  ImageHeader header;
  if (read_image_header(path, kSizeCheckedRead, &fd, &header, nullptr) == kHeaderRead) {
    struct stat st;
    if (platform::current().fstat(fd.get(), &st) == 0) start["image_size"] = st.st_size;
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
    start["entries"] = entries;
  }
  journal_begin_run(start);
}

// Logs the outcome, and ends the journal's run with it.
void log_outcome(int result, const char* message) {
  write_upgrade_log(result, message);
  if (journal_enabled()) {
    journal_step("result", {{"code", result}, {"message", message}});
    journal_end_run();
  }
}

}  // namespace

int run_deferred_actions() {
  // With keys installed the signature is verified before anything else
  // reads the image; the rest of the run then reads only the verified file.
  SignatureCheck signature;
  memset(&signature, 0, sizeof(signature));
  int verified = 0;
  if (opt_analysis != 0 || opt_update != 0) {
    verified = enforce_image_signature(image_path, message_buffer, &signature);
  }
  if (opt_update != 0 && platform::current().access(kJournalPath, F_OK) == 0) {
    journal_start(image_path);
  }
  if (signature.enforced && journal_enabled()) {
    journal_step("signature", {{"code", verified}, {"message", message_buffer}});
  }
  if (verified != 0) {
    log_outcome(verified, message_buffer);
    return verified;
  }
  if (opt_analysis != 0 || opt_update != 0) {
    int result = check_img_compat(image_path, message_buffer);
    if (journal_enabled()) journal_step("gate", {{"code", result}, {"message", message_buffer}});
    if (result != 0) {
      log_outcome(result, message_buffer);
      return result;
    }
  }
  if (opt_list != 0) {
    printf("List upfw %s infomation.\n", image_path);
    int result = list_image_info(image_path);
    if (result != 0) {
      fflush(stdout);
      fprintf(stderr, "List upfw %s infomation failed!\n", image_path);
      return result;
    }
  }
  if (opt_analysis != 0) {
    printf("Analysis image %s \n", image_path);
    int result = analysis_img(image_path, message_buffer);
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
  platform::Platform& os = platform::current();
  if (os.access(kUpgradeLogPath, F_OK) == 0) {
    fputs("Has update, update again!", stderr);
    char remove[64];
    snprintf(remove, sizeof(remove), "rm -f %s", kUpgradeLogPath);
    os.run_command(remove);
  }
  int result = UPFW_run_update(image_path);
  result_message(result, message_buffer);
  log_outcome(result, message_buffer);
  return result;
}

int run_command_line(int argc, char** argv) {
  env_load();  // the actions that need the environment report its absence
  parse_command_line(argc, argv);
  return run_deferred_actions();
}
