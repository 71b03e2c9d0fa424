// Quiescing the running system before partitions are rewritten: the AI
// partition's file systems are unmounted (and the services that hold them
// killed when they will not let go), and the page cache is dropped.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/result_codes.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/written_file.h"
#include "report/upgrade_log.h"
#include "upgrade/upgrade.h"

namespace {

constexpr uint64_t kPauseUs = 2000000;  // 2 seconds
constexpr int kMaxMatches = 15;
constexpr const char* kDetach = "ubidetach -d 1 /dev/ubi_ctrl";
constexpr const char* kOpenFilesList = "/mnt/nand/lsof.txt";

int run(const char* command) {
  fflush(stdout);
  return platform::current().run_command(command);
}

}  // namespace

int stop_nand_services() {
  platform::Platform& os = platform::current();
  // The shell's redirect follows links: it writes into the file made here.
  // When that fails, the redirect reports it as before.
  platform::UniqueFd list(platform::open_written_file(kOpenFilesList, O_WRONLY));
  list.reset();
  run("lsof | grep nand > /mnt/nand/lsof.txt");
  static const char* const kServices[] = {"platerd_tw", "platerd_can", "platerd_chn", "vizord",
                                          "mediad"};
  char command[256];
  memset(command, 0, sizeof(command));
  snprintf(command, sizeof(command), "killall -9 %s;", "platerd");
  run(command);
  for (const char* service : kServices) {
    snprintf(command, sizeof(command), "killall -9 %s", service);
    run(command);
  }
  os.sleep_us(kPauseUs);
  run(kDetach);
  return 0;
}

int umount_ai_partition() {
  platform::Platform& os = platform::current();
  // The mount list is large for a stack frame on the target.
  static platform::MountList mounts;
  int tries = 0;
  bool found = true;
  while (found) {
    found = false;
    memset(&mounts, 0, sizeof(mounts));
    if (os.read_mounts("/proc/mounts", &mounts) < 0) {
      fputs("Open /proc/mounts failed.", stderr);
      return kQuiesceFailed;
    }
    int count = mounts.count;
    if (count > platform::kMaxMounts) count = platform::kMaxMounts;
    for (int i = 0; i < count; ++i) {
      mounts.dir[i][platform::kMountDirLength - 1] = '\0';
      const char* dir = mounts.dir[i];
      printf("====== mnt_dir:[%s] ======= \n", dir);
      // Only the AI partition's own mount points: a directory that merely
      // contains their names (/tmp/nand4cache) is not one of them.
      if (strcmp(dir, "/mnt/nand4") != 0 && strcmp(dir, "/mnt/nand5") != 0) continue;
      if (os.access("/mnt/nand4", F_OK) == 0) os.umount("/mnt/nand4");
      if (os.access("/mnt/nand5", F_OK) == 0) os.umount("/mnt/nand5");
      found = true;
      ++tries;
      if (tries > kMaxMatches) {
        fflush(stdout);
        write_upgrade_log(kQuiesceLogCode, "Umount ai part more than 30.");
        stop_nand_services();
        fputs("Umount ai partition more than 30.", stderr);
        return kQuiesceFailed;
      }
      os.sleep_us(kPauseUs);
    }
  }
  run(kDetach);
  return 0;
}

int clean_memory() {
  platform::Platform& os = platform::current();
  if (os.drop_caches() != 0) {
    fputs("clean memory error!\n", stderr);
    return -1;
  }
  os.sync();
  return 0;
}
