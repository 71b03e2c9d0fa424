// upctl watch: follows the progress file of an install run until the run
// ends: on a terminal one line with a bar, redrawn in place; otherwise (or
// with --json) the file's object as one line at each change.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ctl/commands.h"
#include "ctl/output.h"
#include "ctl/progress_line.h"
#include "env/env.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/root_owned_files.h"
#include "report/progress_file.h"
#include "report/result_message.h"

namespace ctl {

namespace {

constexpr uint64_t kPollUs = 100000;
constexpr size_t kMostBytes = 4096;

enum class Read { kAbsent, kUntrusted, kGarbled, kRead };

// The progress file when root owns it, parsed into `doc`.
constexpr int kOpenAttempts = 4;

Read read_progress(nlohmann::json* doc) {
  platform::Platform& os = platform::current();
  // The run replaces the file as it goes: one opened just before a rename
  // has no link left by the time it is looked at, and fails the rule for
  // that alone. A file that fails it again, opened anew, is not trusted.
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < kOpenAttempts && !fd.valid(); ++attempt) {
    fd.reset(platform::open_root_owned(os, kProgressPath));
    if (!fd.valid() && errno != EPERM) return Read::kAbsent;
  }
  if (!fd.valid()) return Read::kUntrusted;
  char buffer[kMostBytes];
  size_t length = 0;
  while (length < sizeof(buffer)) {
    const ssize_t n = os.read(fd.get(), buffer + length, sizeof(buffer) - length);
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  nlohmann::json parsed = nlohmann::json::parse(buffer, buffer + length, nullptr, false);
  if (!parsed.is_object() || int_field(parsed, "schema", 0) != kProgressSchema)
    return Read::kGarbled;
  *doc = std::move(parsed);
  return Read::kRead;
}

class Follower {
 public:
  explicit Follower(bool json) : json_(json) {}

  // Shows `doc` when it differs from what was shown last.
  void show(const nlohmann::json& doc) {
    if (shown_ && doc == last_) return;
    last_ = doc;
    shown_ = true;
    std::string out =
        json_ ? doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
              : progress_terminal_line(doc, &pace_);
    fputs(out.c_str(), stdout);
    fflush(stdout);
  }
  void tick(uint64_t us) { pace_.now_us += us; }

  // The run's end: the line is closed, and a failure is said.
  int finish(const nlohmann::json* doc) {
    if (!json_ && shown_) fputs("\n", stdout);
    fflush(stdout);
    if (doc == nullptr) {
      fputs("upctl: the run ended without a result\n", stderr);
      return 1;
    }
    const long long code = int_field(*doc, "code", 0);
    if (code == 0) return 0;
    char message[256];
    result_message(static_cast<int32_t>(code), message);
    fprintf(stderr, "upctl: the run failed with code %lld: %s\n", code, message);
    return 1;
  }

 private:
  bool json_;
  bool shown_ = false;
  nlohmann::json last_;
  Pace pace_;
};

int nothing_to_follow(const char* why) {
  fprintf(stderr, "upctl: nothing to follow: %s\n", why);
  return kExitNothingToFollow;
}

}  // namespace

int run_watch(bool json) {
  platform::Platform& os = platform::current();
  const bool terminal = !json && isatty(STDOUT_FILENO) == 1;
  Follower follower(!terminal);
  nlohmann::json doc;
  const Read first = read_progress(&doc);
  if (first == Read::kUntrusted) {
    fprintf(stderr, "upctl: %s is not root's: not followed\n", kProgressPath);
    return nothing_to_follow("no progress file to trust");
  }
  if (first != Read::kRead) return nothing_to_follow("no progress file");
  const bool held = env_lock_busy() == 1;
  if (!held && !progress_ended(doc)) return nothing_to_follow("no run holds the environment lock");
  // With the lock held, a file that has ended is the last run's: the run
  // that holds the lock may not have written its first object yet.
  const std::string stale_run =
      held && progress_ended(doc) ? text_field(doc, "run") : std::string();
  for (;;) {
    follower.show(doc);
    if (progress_ended(doc) && text_field(doc, "run") != stale_run) return follower.finish(&doc);
    if (env_lock_busy() != 1) {
      // The run let go: its last object was written before that.
      nlohmann::json last;
      if (read_progress(&last) == Read::kRead) doc = std::move(last);
      follower.show(doc);
      return follower.finish(progress_ended(doc) ? &doc : nullptr);
    }
    os.sleep_us(kPollUs);
    follower.tick(kPollUs);
    nlohmann::json next;
    if (read_progress(&next) == Read::kRead) doc = std::move(next);
  }
}

}  // namespace ctl
