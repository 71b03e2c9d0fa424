#include "report/result_message.h"

#include <stdio.h>

#include "common/result_codes.h"

namespace {

constexpr size_t kBufferSize = 256;

}  // namespace

void result_message(int32_t code, char* buffer) {
  for (const auto& entry : kResultCodeTable) {
    if (entry.kind == ResultKind::kRun && entry.code == code && entry.message != nullptr) {
      snprintf(buffer, kBufferSize, "%s\n", entry.message);
      return;
    }
  }
  snprintf(buffer, kBufferSize, "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
}
