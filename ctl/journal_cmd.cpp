// upctl journal: the install journal's runs, one step a line, or as JSON;
// --enable switches the journal on by creating it.
#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/commands.h"
#include "ctl/output.h"
#include "platform/platform.h"
#include "report/journal.h"

namespace ctl {

// The file's existence is the switch itself: no separate setting is consulted.
bool journal_present() { return platform::current().access(kJournalPath, F_OK) == 0; }

namespace {

// One step for people: its name, then its fields as name=value; the run's
// id is shown on its start only.
std::string step_line(const nlohmann::json& step) {
  std::string name = text_field(step, "step");
  std::string line = "  " + name;
  if (!step.is_object()) return line + "\n";
  for (auto it = step.begin(); it != step.end(); ++it) {
    if (it.key() == "step" || (it.key() == "run" && name != "start")) continue;
    std::string value =
        it.value().is_string()
            ? it.value().get<std::string>()
            : it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    line += " " + it.key() + "=" + value;
  }
  return line + "\n";
}

}  // namespace

int run_journal(bool json, int runs, bool enable) {
  Output out(json);
  nlohmann::json doc;
  std::string text;
  doc["command"] = "journal";
  std::string error;
  // After a successful enable the command goes on to read and print the journal like any other
  // call.
  if (enable && journal_enable(&error) != 0) {
    doc["error"] = error;
    out.answer(doc, "upctl: " + error + "\n");
    return 1;
  }
  // A journal that is off is a normal state: the exit status is 0 if the answer could be written.
  if (!journal_present()) {
    doc["enabled"] = false;
    doc["runs"] = nlohmann::json::array();
    return out.answer(doc, "journal is off (upctl journal --enable switches it on)\n") ? 0 : 1;
  }
  std::vector<JournalRun> all;
  if (journal_read(&all, &error) != 0) {
    doc["error"] = error;
    out.answer(doc, "upctl: " + error + "\n");
    return 1;
  }
  doc["enabled"] = true;
  // Index of the first run to show. With 10 runs and a limit of 3 it is 7, so runs 8 to 10 are
  // printed; 0 or a limit above the total shows all.
  size_t first = runs > 0 && all.size() > static_cast<size_t>(runs) ? all.size() - runs : 0;
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = first; i < all.size(); ++i) {
    list.push_back({{"finished", all[i].finished}, {"steps", all[i].steps}});
    // The number is the run's position in the whole journal, so it does not change with the limit.
    text += "run " + std::to_string(i + 1) + (all[i].finished ? "" : " (unfinished)") + "\n";
    for (const nlohmann::json& step : all[i].steps) text += step_line(step);
  }
  if (list.empty()) text += "journal is on, no run yet\n";
  doc["runs"] = list;
  return out.answer(doc, text) ? 0 : 1;
}

}  // namespace ctl
