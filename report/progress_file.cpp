/*
 * Serializes a ProgressReport as one line of JSON and swaps it into place at kProgressPath.
 * progress_file_write() is the entry: it has document() build the text, hands that to
 * replace_file(), and keeps both exceptions and errno changes from its caller. replace_file() does
 * its file work through the current platform, so whichever one is installed receives the calls.
 */
#include "report/progress_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/written_file.h"
#include "report/journal.h"

namespace {

// A new name is drawn when one is taken; a directory that refuses this
// many gets no progress file.
constexpr int kAttempts = 4;

}  // namespace

nlohmann::json progress_object(const ProgressReport& r) {
  return {
      {"schema", kProgressSchema},
      {"run", journal_run_id()},
      {"phase", r.phase != nullptr ? r.phase : ""},
      {"percent", r.percent},
      {"bytes", r.bytes},
      {"total", r.total},
      {"partition", r.partition != nullptr ? nlohmann::json(r.partition) : nlohmann::json(nullptr)},
      {"code", r.ended ? nlohmann::json(r.code) : nlohmann::json(nullptr)}};
}

namespace {

std::string document(const ProgressReport& r) {
  // The replace handler turns invalid UTF-8 in the phase or partition name into U+FFFD; the
  // default strict handler would throw and the update would be lost.
  return progress_object(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Writes `text` to a new file beside the progress file and renames it over
// that: 0 or -1.
int replace_file(const std::string& text) {
  platform::Platform& os = platform::current();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint32_t tag = 0;
    // Without random bytes the attempt number is the tag, so retries still try different names:
    // 00000000, then 00000001.
    if (os.random_bytes(&tag, sizeof(tag)) != 0) tag = static_cast<uint32_t>(attempt);
    char temporary[64];
    snprintf(temporary, sizeof(temporary), "%s.%08x", kProgressPath, tag);
    platform::UniqueFd fd(os.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  platform::kWrittenFileMode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // A short write counts as a failure, so a cut object is never renamed into place.
    const bool written =
        os.fchmod(fd.get(), platform::kWrittenFileMode) == 0 &&
        os.write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (!written || os.rename(temporary, kProgressPath) != 0) {
      os.unlink(temporary);
      return -1;
    }
    return 0;
  }
  return -1;
}

}  // namespace

int progress_file_write(const ProgressReport& report) {
  const int saved = errno;
  int result = -1;
#if defined(__cpp_exceptions)
  try {
    result = replace_file(document(report));
  } catch (...) {
    result = -1;
  }
#else
  result = replace_file(document(report));
#endif
  errno = saved;
  return result;
}
