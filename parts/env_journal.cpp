#include "parts/env_journal.h"

#include <nlohmann/json.hpp>

#include "report/journal.h"

void journal_env_write(const EnvWriteReport& report, void* /*context*/) {
  if (!journal_enabled()) return;
  nlohmann::json variables = nlohmann::json::array();
  for (int i = 0; i < report.count; ++i) variables.push_back(report.changes[i].name);
  journal_step("env_store", {{"variables", variables},
                             {"copy_before", report.copy_before + 1},
                             {"copy", report.copy + 1},
                             {"flag_before", report.flag_before},
                             {"flag_after", report.flag_after},
                             {"settled", report.settled},
                             {"result", report.result}});
}
