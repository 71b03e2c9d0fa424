/*
 * Keeps the answer apart from everything else printed: while an Output lives, descriptor 1 leads
 * to standard error, and answer writes to the saved duplicate of the real output. The helpers
 * below read fields of JSON lines without throwing on an unexpected type, and turn packed values
 * into text.
 */
#include "ctl/output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/packed.h"

namespace ctl {

Output::Output(bool json) : json_(json) {
  // Text already buffered must go out before the switch, or it would end up on standard error.
  fflush(stdout);
  answer_fd_ = dup(STDOUT_FILENO);
  if (answer_fd_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
}

Output::~Output() {
  if (answer_fd_ < 0) return;
  // The same in reverse: trace text still buffered goes to standard error before the real output
  // returns.
  fflush(stdout);
  dup2(answer_fd_, STDOUT_FILENO);
  close(answer_fd_);
}

bool Output::answer(const nlohmann::json& document, const std::string& text) {
  fflush(stdout);
  std::string out;
  if (json_) {
    nlohmann::json whole = document;
    whole["schema"] = kJsonSchema;
    out = whole.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    out = text;
  }
  int fd = answer_fd_ >= 0 ? answer_fd_ : STDOUT_FILENO;
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done; a call interrupted by a
  // signal is repeated.
  while (done < out.size()) {
    ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "upctl: cannot write the answer: %s\n",
              n < 0 ? strerror(errno) : "nothing written");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

long long int_field(const nlohmann::json& object, const char* key, long long fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  return it->get<long long>();
}

std::string text_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string version_text(unsigned version) {
  char text[kVersionTextSize];
  format_version(text, sizeof(text), version);
  return text;
}

std::string date_text(unsigned date) {
  char text[kDateTextSize];
  format_date(text, sizeof(text), date);
  return text;
}

std::string hex32(unsigned value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

}  // namespace ctl
