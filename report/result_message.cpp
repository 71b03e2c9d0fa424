#include "report/result_message.h"

#include <stdio.h>

#include <array>

#include "common/result_codes.h"

namespace {

constexpr size_t kBufferSize = 256;

// The run's codes and their messages, taken from the table when compiling:
// the table's other texts (what a code means, what to do) are for the
// documentation and stay out of the program.
struct Message {
  int code;
  const char* text;
};

constexpr bool has_message(const ResultCodeInfo& entry) {
  return entry.kind == ResultKind::kRun && entry.message != nullptr;
}

constexpr size_t message_count() {
  size_t n = 0;
  for (const auto& entry : kResultCodeTable) n += has_message(entry) ? 1 : 0;
  return n;
}

constexpr std::array<Message, message_count()> kMessages = [] {
  std::array<Message, message_count()> out{};
  size_t i = 0;
  for (const auto& entry : kResultCodeTable) {
    if (has_message(entry)) out[i++] = {entry.code, entry.message};
  }
  return out;
}();

}  // namespace

void result_message(int32_t code, char* buffer) {
  for (const Message& m : kMessages) {
    if (m.code == code) {
      snprintf(buffer, kBufferSize, "%s\n", m.text);
      return;
    }
  }
  snprintf(buffer, kBufferSize, "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
}
