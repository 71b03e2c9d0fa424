// A run of update: the environment, the command line, and the deferred
// actions, always in the same order: the compatibility gate (for -a or -u),
// the listing, the extraction and the update run.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/signed_image.h"
#include "parts/env_journal.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "report/upgrade_log.h"
#include "upgrade/update_outcome.h"

int run_deferred_actions() {
  platform::Platform& os = platform::current();
  // An earlier command (or one planted there) never outlives an extraction
  // that has none to give.
  if (opt_analysis != 0) os.unlink(kCommandPath);
  // The image of the run: opened once, for every action that reads it.
  ImageFile image;
  if (opt_analysis != 0 || opt_update != 0 || opt_list != 0) image_open_for_run(image_path, &image);
  // With keys installed the signature is verified before anything else
  // reads the image; every later read of it is then proven.
  SignatureCheck signature;
  memset(&signature, 0, sizeof(signature));
  int verified = 0;
  if (opt_analysis != 0 || opt_update != 0) {
    verified = enforce_image_signature(&image, message_buffer, &signature);
  }
  if (opt_update != 0) journal_update_start(image);
  journal_signature(signature, verified, message_buffer);
  if (verified != 0) {
    log_update_outcome(verified, message_buffer);
    return verified;
  }
  // A signed release older than the security floor is not put back, also
  // where a debug marker would lift the date rule.
  if (signature.valid) {
    int floor = check_security_floor(image, message_buffer);
    journal_floor(floor, image.epoch, message_buffer);
    if (floor != 0) {
      log_update_outcome(floor, message_buffer);
      return floor;
    }
  }
  if (opt_analysis != 0 || opt_update != 0) {
    int result = check_img_compat(image, message_buffer);
    journal_gate(result, message_buffer);
    if (result != 0) {
      log_update_outcome(result, message_buffer);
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
      log_update_outcome(result, message_buffer);
      return result;
    }
  }
  if (opt_update == 0) {
    env_release();
    return 0;
  }
  return run_update_logged(&image, message_buffer);
}

int run_command_line(int argc, char** argv) {
  // The actions that need the environment report its absence; the
  // environment's writes go to the install journal while it is on.
  env_load(env_journal_observer());
  parse_command_line(argc, argv);
  return run_deferred_actions();
}
