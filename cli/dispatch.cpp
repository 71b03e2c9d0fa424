// The deferred actions of a run, always in the same order: the compatibility
// gate (for -a or -u), the listing, the extraction and the update run.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/result.h"
#include "common/upgrade_log.h"
#include "env/env.h"
#include "gate/gate.h"
#include "image/image.h"
#include "platform/platform.h"
#include "upgrade/upgrade.h"

int run_deferred_actions() {
  if (opt_analysis != 0 || opt_update != 0) {
    int result = check_img_compat(image_path, message_buffer);
    if (result != 0) {
      write_upgrade_log(result, message_buffer);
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
      write_upgrade_log(result, message_buffer);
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
  write_upgrade_log(result, message_buffer);
  return result;
}
