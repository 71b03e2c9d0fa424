// The install journal as the file might hold it after a cut, a full disk or
// anyone's edits: the reader returns runs that each begin with a "start"
// line and are finished exactly when they hold a "result" line; a new run's
// start then keeps at most the journal's number of runs, ending with the
// new one, whose lines all carry its id and their time, its versions and
// dates their text, and its message no trailing newline; and nothing is
// left open. Lines nested deeper than the readers' limit are skipped, not
// parsed.
#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/platform.h"
#include "report/journal.h"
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

// The run just written: one id on every line, a time on each, the text
// forms beside the packed numbers, the message without its newline.
void check_new_run(const JournalRun& run) {
  const std::string id = run.steps.front().value("run", "");
  FUZZ_CHECK(id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos);
  for (const nlohmann::json& step : run.steps) {
    FUZZ_CHECK(step.value("run", "") == id);
    const std::string time = step.value("time", "");
    FUZZ_CHECK(time.size() == 20 && time[10] == 'T' && time.back() == 'Z');
  }
  const nlohmann::json& entry = run.steps.front()["entries"].at(0);
  FUZZ_CHECK(entry.value("version_text", "") == "45.9.1.3");
  FUZZ_CHECK(entry.value("date_text", "") == "2024/1/2");
  FUZZ_CHECK(run.steps.back().value("message", "") == "update success!");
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

  const nlohmann::json entry = {
      {"slot", 2}, {"name", "ker"}, {"version", 0x2D090103u}, {"date", 0x07E80102u}};
  FUZZ_CHECK(journal_begin_run(
      {{"image", "/dev/shm/updateFM.bin"}, {"entries", nlohmann::json::array({entry})}}));
  journal_step("result", {{"code", 0}, {"message", "update success!\n"}});
  journal_end_run();
  FUZZ_CHECK(journal_read(&runs, &error) == 0);
  check_runs(runs);
  FUZZ_CHECK(!runs.empty() && runs.size() <= static_cast<size_t>(kJournalKeptRuns));
  FUZZ_CHECK(runs.back().finished);
  FUZZ_CHECK(runs.back().steps.size() == 2);
  check_new_run(runs.back());
  FUZZ_CHECK(board->open_files() == open_before);
  return 0;
}
