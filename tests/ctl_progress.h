// The progress file as the tests see it: every distinct object a run wrote,
// recorded by polling while the run goes on, and the rules every such
// sequence holds to.
#ifndef TESTS_CTL_PROGRESS_H_
#define TESTS_CTL_PROGRESS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "report/progress_file.h"
#include "tests/ctl_board.h"

namespace ctl_test {

inline const std::vector<std::string>& progress_phases() {
  static const std::vector<std::string> phases = {"verify",    "erase",   "write",
                                                  "read-back", "records", "switch"};
  return phases;
}

// What every sequence of progress objects of one run holds to: one run id
// (`run`, or any 16 hex digits when empty), known phases, percentages that
// only grow and stay below 100 with no code until the last object, which
// ends with `code` (100 in the switch phase for 0).
inline void expect_progress(const std::vector<Json>& seen, int code, const std::string& run) {
  ASSERT_FALSE(seen.empty());
  const std::string id = run.empty() ? seen.front().value("run", "") : run;
  EXPECT_EQ(id.size(), 16u) << seen.front();
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  int percent = -1;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Json& d = seen[i];
    EXPECT_EQ(d["schema"], Json(1)) << d;
    EXPECT_EQ(d["run"], Json(id)) << d;
    const auto& phases = progress_phases();
    EXPECT_NE(std::find(phases.begin(), phases.end(), d.value("phase", "")), phases.end()) << d;
    const int p = d.value("percent", -1);
    EXPECT_GE(p, percent) << "went back at object " << i << ": " << d;
    percent = p;
    EXPECT_LE(d.value("bytes", 0ull), d.value("total", 0ull)) << d;
    if (i + 1 < seen.size()) {
      EXPECT_TRUE(d["code"].is_null()) << "a code before the end: " << d;
      EXPECT_LT(p, 100) << d;
    }
  }
  const Json& last = seen.back();
  EXPECT_EQ(last["code"], Json(code)) << last;
  if (code == 0) {
    EXPECT_EQ(last["percent"], Json(100)) << last;
    EXPECT_EQ(last["phase"], Json("switch")) << last;
  } else {
    EXPECT_LT(last.value("percent", 100), 100) << last;
  }
}

// The run id of the board's last journal run ("" without one).
inline std::string last_run_id(const Board& board) {
  ProcessResult r = upctl(board, {"journal", "--json"});
  Json runs = parse_document(r, "journal")["runs"];
  if (runs.empty()) return "";
  return runs.back()["steps"][0].value("run", "");
}

// Records every distinct object of a board's progress file from its start
// until stop(), which reads the file once more (the run's last object is
// written before it ends).
class ProgressRecorder {
 public:
  // An earlier run's file is removed first.
  explicit ProgressRecorder(const Board& board) : path_(board.root(kProgressPath)) {
    std::filesystem::remove(path_);
    thread_ = std::thread([this] { poll(); });
  }
  ~ProgressRecorder() { stop(); }

  const std::vector<Json>& stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
      take();
    }
    return seen_;
  }

 private:
  void poll() {
    while (!done_) {
      take();
      std::this_thread::yield();
    }
  }
  void take() {
    const std::string text = read_file(path_);
    if (text.empty() || text == last_) return;
    last_ = text;
    seen_.push_back(Json::parse(text, nullptr, false));
  }

  std::string path_;
  std::string last_;
  std::vector<Json> seen_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace ctl_test

#endif  // TESTS_CTL_PROGRESS_H_
