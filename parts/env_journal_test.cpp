#include "parts/env_journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/journal.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using nlohmann::json;

const EnvChange kChanges[2] = {{"upfw_writing", "ker2"}, {"fs2", nullptr}};
const EnvWriteReport kReport{kChanges, 2, 0, 1, 7, 8, true, 0};

TEST(EnvJournal, AWriteIsOneEnvStoreStepWhileTheJournalIsOn) {
  testsupport::HostRootPlatform root;
  testsupport::ScopedPlatform installed(&root);
  const std::string path = root.host(kJournalPath);

  // No journal: nothing is created.
  journal_env_write(kReport, nullptr);
  EXPECT_FALSE(testsupport::file_exists(path));

  // A journal, but no run begun: nothing is written.
  std::string error;
  ASSERT_EQ(journal_enable(&error), 0) << error;
  journal_env_write(kReport, nullptr);
  EXPECT_EQ(testsupport::read_file(path), "");

  ASSERT_TRUE(journal_begin_run({{"image", "fw"}}));
  const EnvWriteObserver observer = env_journal_observer();
  observer.written(kReport, observer.context);
  journal_end_run();
  std::vector<JournalRun> runs;
  ASSERT_EQ(journal_read(&runs, &error), 0) << error;
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].steps.size(), 2u);
  json step = runs[0].steps[1];
  step.erase("time");
  step.erase("run");
  // Copies are numbered from 1, as the operator reads them.
  EXPECT_EQ(step, json({{"step", "env_store"},
                        {"variables", {"upfw_writing", "fs2"}},
                        {"copy_before", 1},
                        {"copy", 2},
                        {"flag_before", 7},
                        {"flag_after", 8},
                        {"settled", true},
                        {"result", 0}}));
}

}  // namespace
