/*
 * Maps result codes to text lines and records a run's outcome in the upgrade log. The log is two
 * 256-byte blocks, the code as decimal text and then the message, written through the current
 * platform, so a finished log is 512 bytes long.
 */
#include "cli/result.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "platform/fd.h"
#include "platform/platform.h"

namespace {

constexpr size_t kBufferSize = 256;
constexpr const char* kLogPath = "/mnt/nand/upfw.log";

struct CodeText {
  int32_t code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {0, "update success!"},
    {-1, "update faild!"},
    {-2, "verify update firmware faild!"},
    {-3, "analysis update firmware faild!"},
    {-4, "update ptb partition faild!"},
    {-6, "update bld partition faild!"},
    {-7, "update hal partition faild!"},
    {-8, "update dsp partition faild!"},
    {-9, "update kernel partition faild!"},
    {-10, "update filesys partition faild!"},
    {-11, "update cmdline faild!"},
    {-12, "kernel 1 version mismatch!"},
    {-13, "kernel 2 version mismatch!"},
    {-14, "ddr dismatch!"},
};

}  // namespace

void result_message(int32_t code, char* buffer) {
  for (const auto& entry : kCodeTexts) {
    if (entry.code == code) {
      snprintf(buffer, kBufferSize, "%s\n", entry.text);
      return;
    }
  }
  // Codes without a row are shown as their 32-bit pattern: -5 gives 0xfffffffb.
  snprintf(buffer, kBufferSize, "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
}

// Echoes the message only after the code block is written, so a failed open or first write leaves
// no echo of it. Success returns the size of the second write, 256, not a total.
int write_upgrade_log(int32_t code, const char* message) {
  char block[kBufferSize];
  // Both writes send the whole block, so unset bytes would end up in the log.
  memset(block, 0, sizeof(block));
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(os.open(kLogPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    perror("open /mnt/nand/upfw.log");
    return -1;
  }
  snprintf(block, sizeof(block), "%d\n", static_cast<int>(code));
  if (os.write(fd.get(), block, sizeof(block)) <= 0) {
    perror("write /mnt/nand/upfw.log");
    return -1;
  }
  fputs(message, stderr);
  // The block is not cleared: after the message's terminator it keeps the
  // bytes of the code block, as the log's layout has it.
  snprintf(block, sizeof(block), "%s", message);
  ssize_t written = os.write(fd.get(), block, sizeof(block));
  if (written < 0) {
    perror("write upfw.log");
    return -1;
  }
  return static_cast<int>(written);
}
