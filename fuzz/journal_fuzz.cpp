// The install journal as the file might hold it after a cut, a full disk or
// anyone's edits: the reader returns runs that each begin with a "start"
// line and are finished exactly when they hold a "result" line; a new run's
// start then keeps at most the journal's number of runs, ending with the
// new one; and nothing is left open.
#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/journal.h"
#include "fuzz/fuzz_check.h"
#include "platform/platform.h"
#include "tests/support/host_root.h"

namespace {

void check_runs(const std::vector<JournalRun>& runs) {
  for (const JournalRun& run : runs) {
    FUZZ_CHECK(!run.steps.empty());
    FUZZ_CHECK(run.steps.front().is_object());
    FUZZ_CHECK(run.steps.front().value("step", "") == "start");
    bool result = false;
    for (const nlohmann::json& step : run.steps) {
      FUZZ_CHECK(step.is_object());
      auto it = step.find("step");
      FUZZ_CHECK(it != step.end() && it->is_string());
      if (*it == "result") result = true;
    }
    FUZZ_CHECK(run.finished == result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::HostRootPlatform* board = [] {
    auto* p = new testsupport::HostRootPlatform();
    platform::install(p);
    return p;
  }();
  board->put_file(kJournalPath, std::string(reinterpret_cast<const char*>(data), size));
  const int open_before = board->open_files();

  std::vector<JournalRun> runs;
  std::string error;
  FUZZ_CHECK(journal_read(&runs, &error) == 0);
  check_runs(runs);

  FUZZ_CHECK(journal_begin_run({{"image", "/dev/shm/updateFM.bin"}}));
  journal_step("result", {{"code", 0}, {"message", "update success!\n"}});
  journal_end_run();
  FUZZ_CHECK(journal_read(&runs, &error) == 0);
  check_runs(runs);
  FUZZ_CHECK(!runs.empty() && runs.size() <= static_cast<size_t>(kJournalKeptRuns));
  FUZZ_CHECK(runs.back().finished);
  FUZZ_CHECK(runs.back().steps.size() == 2);
  FUZZ_CHECK(board->open_files() == open_before);
  return 0;
}
