/*
 * Turns one progress object into one terminal line, measuring against the Pace that the caller
 * keeps between calls. Each call first sets the reference points where needed, the phase's start
 * and the first percentage seen, then builds the line from left to right. The caller must set
 * now_us before each call.
 */
#include "ctl/progress_line.h"

#include <math.h>
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ctl/output.h"

namespace ctl {

namespace {

constexpr int kBarWidth = 24;

std::string mib(long long bytes) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

std::string progress_terminal_line(const nlohmann::json& doc, Pace* pace) {
  const long long percent = int_field(doc, "percent", 0);
  const long long bytes = int_field(doc, "bytes", 0);
  const long long total = int_field(doc, "total", 0);
  const std::string phase = text_field(doc, "phase");
  const std::string partition = text_field(doc, "partition");
  std::string key = phase;
  key.append("/").append(partition);
  // The key holds at least "/", so the first call differs from the empty phase_key and starts the
  // timing too.
  if (key != pace->phase_key) {
    pace->phase_key = key;
    pace->phase_start_us = pace->now_us;
    pace->phase_start_bytes = bytes;
  }
  if (!pace->percent_seen) {
    pace->percent_seen = true;
    pace->first_us = pace->now_us;
    pace->first_percent = percent;
  }
  // Clamped so that neither part of the bar gets a negative length: 50 fills 12 of 24, 120 fills
  // 24. The number printed beside it stays as reported.
  const int filled = static_cast<int>((percent < 0     ? 0
                                       : percent > 100 ? 100
                                                       : percent) *
                                      kBarWidth / 100);
  std::string line = "\r[";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(kBarWidth - filled), '-');
  line.append("] ");
  char text[160];
  snprintf(text, sizeof(text), "%3lld%% %s", percent, phase.c_str());
  line += text;
  if (!partition.empty()) line.append(" ").append(partition);
  if (total > 0) line.append(" ").append(mib(bytes)).append("/").append(mib(total)).append(" MiB");
  const uint64_t phase_us = pace->now_us - pace->phase_start_us;
  if (phase_us > 0 && bytes > pace->phase_start_bytes) {
    const double rate = static_cast<double>(bytes - pace->phase_start_bytes) /
                        (static_cast<double>(phase_us) / 1e6);
    snprintf(text, sizeof(text), " %.1f MiB/s", rate / (1024.0 * 1024.0));
    line += text;
  }
  const uint64_t run_us = pace->now_us - pace->first_us;
  // Assumes that the pace so far holds: from 20 to 50 percent in 60 s leaves 60 * 50 / 30 = 100 s,
  // shown as 1:40. Without a gain since the first percentage the divisor would be 0.
  if (!progress_ended(doc) && run_us > 0 && percent > pace->first_percent) {
    const double left = static_cast<double>(run_us) / 1e6 * static_cast<double>(100 - percent) /
                        static_cast<double>(percent - pace->first_percent);
    const long long seconds = llround(left);
    snprintf(text, sizeof(text), " %lld:%02lld left", seconds / 60, seconds % 60);
    line += text;
  }
  line.append("\x1b[K");
  return line;
}

bool progress_ended(const nlohmann::json& doc) {
  auto code = doc.find("code");
  return code != doc.end() && code->is_number_integer();
}

}  // namespace ctl
