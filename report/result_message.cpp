#include "report/result_message.h"

#include <stdio.h>

namespace {

constexpr size_t kBufferSize = 256;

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
    {-32, "update env faild, nothing written!"},
    {-54, "image changed, update stopped!"},
};

}  // namespace

void result_message(int32_t code, char* buffer) {
  for (const auto& entry : kCodeTexts) {
    if (entry.code == code) {
      snprintf(buffer, kBufferSize, "%s\n", entry.text);
      return;
    }
  }
  snprintf(buffer, kBufferSize, "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
}
