// The install journal through whole runs: switched on by upctl journal
// --enable, written by update -u step by step, read back by upctl journal;
// and never created by a run when it is off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/journal.h"
#include "tests/ctl_board.h"

namespace ctl_test {
namespace {

// Runs whole upgrades on simulated boards and compares the journal they leave with the packed
// image, the check's plan and the board's own figures. A test that expects runs must enable the
// journal before it calls update. journal_of then fetches and validates the document, and
// steps_named picks the steps of one kind out of a run. The tests cover payload pages left erased,
// the full step sequence over two successive upgrades, and a board whose journal stays off. Page
// counts here are in units of this page size.
constexpr uint32_t kPage = 2048;

// Extra options go after --json. Failures of the status are recorded without stopping, so the
// caller still gets a document to examine.
Json journal_of(const Board& board, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"journal", "--json"};
  args.insert(args.end(), options.begin(), options.end());
  ProcessResult r = upctl(board, args);
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc = parse_document(r, "journal");
  expect_journal_schema(doc);
  return doc;
}

// Keeps the order in which the journal lists the names, since callers compare whole lists. A store
// without the field gives an empty list instead of an exception.
std::vector<std::string> variables_of(const Json& store) {
  std::vector<std::string> out;
  for (const Json& name : store.value("variables", Json::array())) out.push_back(name);
  return out;
}

// All-0xFF pages of a payload are left erased: the check predicts them, the
// journal reports them beside the pages programmed, the board's figures
// count those followed by a programmed page, and the read-back verifies.
TEST(CtlJournal, AllFFPagesAreLeftErasedAsTheCheckPredicts) {
  Board board;
  ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);
  // Pages: data, 0xFF, 0xFF, data, 0xFF, a partial 0xFF last page.
  const std::string ff(kPage, '\xFF');
  std::string ai = std::string(kPage, 'a') + ff + ff + std::string(kPage, 'b') + ff + ff;
  // Six full pages are 12288 bytes. Cutting half a page leaves 11264, or 5.5 pages, which still
  // occupy six.
  ai.resize(ai.size() - kPage / 2);
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.ai_version = spec.version;
  spec.ai_data = ai;
  Release rel = pack(board, spec);

  // The check has to come before the update, while the board is still in the state the run will
  // start from.
  ProcessResult check = upctl(board, {"check", rel.image, "--json"});
  ASSERT_EQ(check.status, 0) << check.out << check.err;
  Json predicted = parse_document(check, "check")["plan"]["jobs"];
  ASSERT_EQ(update(board, {"-u", rel.image}).status, 0);
  EXPECT_TRUE(board.record("ai").present);
  // Pages 1 and 2; the last two cannot be told from the unused rest.
  EXPECT_EQ(board.figures().pages_left_erased, 2u);

  std::vector<Json> jobs = steps_named(journal_of(board)["runs"][0], "job");
  ASSERT_EQ(jobs.size(), predicted.size());
  // The AI job is the last one, in the plan as in the journal, so back() picks the same job from
  // both.
  const Json& job = jobs.back();
  ASSERT_EQ(job["partition"], Json("ai"));
  // Pages 0 and 3 hold data, while 1, 2, 4 and 5 are all 0xFF. The 2 programmed and 4 left erased
  // add up to the 6 pages the check predicts.
  EXPECT_EQ(job["pages_programmed"], Json(2));
  EXPECT_EQ(job["pages_left_erased"], Json(4));
  EXPECT_EQ(job["code"], Json(0));
  EXPECT_EQ(predicted.back()["pages"], Json(6));
  EXPECT_EQ(predicted.back()["pages_left_erased"], Json(4));
}

TEST(CtlJournal, OneUpgradeIsOneRunWithEveryStep) {
  Board board({"--bad-block", "49"});  // ker2's second block
  ProcessResult enable = upctl(board, {"journal", "--enable", "--json"});
  EXPECT_EQ(enable.status, 0) << enable.err;
  Json enabled = parse_document(enable, "journal");
  expect_journal_schema(enabled);
  EXPECT_EQ(enabled["enabled"], Json(true));
  EXPECT_EQ(enabled["runs"], Json::array());
  EXPECT_EQ(read_file(board.root(kJournalPath)), "");
  EXPECT_NE(upctl(board, {"journal"}).out.find("journal is on, no run yet"), std::string::npos);

  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  ASSERT_EQ(update(board, {"-u", rel.image}).status, 0);

  Json journal = journal_of(board);
  EXPECT_EQ(journal["enabled"], Json(true));
  ASSERT_EQ(journal["runs"].size(), 1u);
  const Json& run = journal["runs"][0];
  EXPECT_EQ(run["finished"], Json(true));
  const Json& steps = run["steps"];

  // The steps in the run's order (the stores are placed by what makes them).
  std::vector<std::string> names;
  for (const Json& step : steps) names.push_back(step.value("step", ""));
  // The gate stores the board's code once: the EEPROM's code, which the AI
  // correction then leaves as it is.
  // The marker's store comes before the quiescing, and each record's store
  // takes its partition off the marker.
  const std::vector<std::string> order = {"start",     "env_store", "gate",      "crc", "crc",
                                          "env_store", "quiesce",   "env_store", "job", "env_store",
                                          "job",       "env_store", "result"};
  EXPECT_EQ(names, order);

  const Json& start = steps[0];
  EXPECT_EQ(start["schema"], Json(2));
  // One id for the run; the board's clock starts each run at 2024-01-01 and
  // advances with what the run sleeps (the quiescing's pauses).
  const Json id = start.value("run", Json());
  ASSERT_TRUE(id.is_string()) << start;
  EXPECT_EQ(id.get<std::string>().size(), 16u);
  for (const Json& step : steps) EXPECT_EQ(step.value("run", Json()), id) << step;
  EXPECT_EQ(start["time"], Json("2024-01-01T00:00:00Z"));
  EXPECT_EQ(steps.back()["time"], Json("2024-01-01T00:00:04Z"));
  EXPECT_EQ(start["image"], Json(rel.image));
  EXPECT_EQ(start["image_size"], Json(read_file(rel.host_image).size()));
  ASSERT_TRUE(start["entries"].is_array());
  bool kernel_listed = false;
  for (const Json& entry : start["entries"]) {
    if (entry["slot"] != Json(kEntryKer)) continue;
    kernel_listed = true;
    EXPECT_EQ(entry["name"], Json("ker"));
    EXPECT_EQ(entry["size"], Json(rel.header.entries[kEntryKer].size));
    EXPECT_EQ(entry["crc"], Json(rel.header.entries[kEntryKer].crc32));
    EXPECT_EQ(entry["version"], Json(rel.header.entries[kEntryKer].version));
    EXPECT_EQ(entry["version_text"], Json(spec.version));
    EXPECT_EQ(entry["date"], Json(rel.header.entries[kEntryKer].date));
    const uint32_t date = rel.header.entries[kEntryKer].date;
    EXPECT_EQ(entry["date_text"],
              Json(std::to_string(date >> 16) + "/" + std::to_string((date >> 8) & 0xFF) + "/" +
                   std::to_string(date & 0xFF)));
  }
  EXPECT_TRUE(kernel_listed) << start;

  std::vector<Json> gate = steps_named(run, "gate");
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0]["code"], Json(0));
  std::vector<Json> crcs = steps_named(run, "crc");
  ASSERT_EQ(crcs.size(), 2u);
  EXPECT_EQ(crcs[0]["slot"], Json(kEntryKer));
  EXPECT_EQ(crcs[1]["slot"], Json(kEntryFs));
  for (const Json& crc : crcs) EXPECT_EQ(crc["ok"], Json(true)) << crc;
  EXPECT_EQ(steps_named(run, "quiesce")[0]["code"], Json(0));

  std::vector<Json> jobs = steps_named(run, "job");
  ASSERT_EQ(jobs.size(), 2u);
  const struct {
    int slot;
    const char* partition;
    const char* device;
    std::vector<uint64_t> bad_blocks;
  } expected[] = {{kEntryKer, "ker2", "/dev/mtd4", {0x20000}}, {kEntryFs, "fs2", "/dev/mtd6", {}}};
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(expected[i].partition);
    const Json& job = jobs[i];
    const ImageEntry& entry = rel.header.entries[expected[i].slot];
    EXPECT_EQ(job["slot"], Json(expected[i].slot));
    EXPECT_EQ(job["partition"], Json(expected[i].partition));
    EXPECT_EQ(job["device"], Json(expected[i].device));
    EXPECT_EQ(job["planned_bytes"], Json(entry.size));
    EXPECT_EQ(job["pages_programmed"], Json((entry.size + kPage - 1) / kPage));
    EXPECT_EQ(job["pages_left_erased"], Json(0));
    EXPECT_EQ(job["bad_blocks"], Json(expected[i].bad_blocks));
    EXPECT_EQ(job["expected_crc"], Json(entry.crc32));
    EXPECT_EQ(job["readback_crc"], job["expected_crc"]);
    EXPECT_EQ(job["record_stored"], Json(true));
    EXPECT_EQ(job["code"], Json(0));
  }

  std::vector<Json> stores = steps_named(run, "env_store");
  ASSERT_EQ(stores.size(), 5u);
  const std::vector<std::vector<std::string>> stored = {{"chipinfo"},
                                                        {"upfw_writing", "ker2", "fs2"},
                                                        {"ker2", "upfw_writing"},
                                                        {"fs2", "upfw_writing"},
                                                        {"bootargs", "bootcmd", "upfw_writing"}};
  for (size_t i = 0; i < stores.size(); ++i) {
    EXPECT_EQ(variables_of(stores[i]), stored[i]);
    EXPECT_EQ(stores[i]["result"], Json(0)) << stores[i];
    EXPECT_TRUE(stores[i].value("copy", Json()).is_number_integer()) << stores[i];
    EXPECT_TRUE(stores[i].value("flag_before", Json()).is_number_integer()) << stores[i];
    EXPECT_TRUE(stores[i].value("flag_after", Json()).is_number_integer()) << stores[i];
  }

  Json result = steps.back();
  result.erase("run");
  result.erase("time");
  EXPECT_EQ(result, Json({{"step", "result"}, {"code", 0}, {"message", "update success!"}}));

  ProcessResult text = upctl(board, {"journal"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out.rfind("run 1\n", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\n  result code=0 message=update success! time=2024-01-01T00:00:04Z\n"),
            std::string::npos)
      << text.out;

  // A second run, from bank 2: --runs 1 shows only the last.
  ASSERT_TRUE(board.boot().ok);
  ImageSpec next;
  next.tag = "R3";
  next.version = version_text(board.family(), 9, 2, 0);
  Release rel3 = pack(board, next);
  ASSERT_EQ(update(board, {"-u", rel3.image}).status, 0);
  Json both = journal_of(board);
  ASSERT_EQ(both["runs"].size(), 2u);
  EXPECT_EQ(both["runs"][0], run);
  Json last = journal_of(board, {"--runs", "1"});
  ASSERT_EQ(last["runs"].size(), 1u);
  EXPECT_EQ(last["runs"][0], both["runs"][1]);
  EXPECT_NE(last["runs"][0]["steps"][0]["run"], id);
  EXPECT_EQ(last["runs"][0]["steps"][0]["image"], Json(rel3.image));
  std::vector<Json> last_jobs = steps_named(last["runs"][0], "job");
  ASSERT_EQ(last_jobs.size(), 2u);
  EXPECT_EQ(last_jobs[0]["partition"], Json("ker1"));
}

TEST(CtlJournal, WithoutTheFileARunCreatesNone) {
  Board board;
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  ASSERT_EQ(update(board, {"-u", rel.image}).status, 0);
  // Neither the journal nor its rotated predecessor may appear, even though the upgrade itself
  // succeeded.
  EXPECT_FALSE(testsupport::file_exists(board.root(kJournalPath)));
  EXPECT_FALSE(testsupport::file_exists(board.root(kJournalRotationPath)));

  // An absent journal is a valid state to read: the command still exits with 0 and reports an
  // empty list of runs.
  Json journal = journal_of(board);
  EXPECT_EQ(journal["enabled"], Json(false));
  EXPECT_EQ(journal["runs"], Json::array());
  EXPECT_NE(upctl(board, {"journal"}).out.find("journal is off"), std::string::npos);
  ProcessResult status = upctl(board, {"status", "--json"});
  Json state = parse_document(status, "status");
  expect_status_schema(state);
  EXPECT_EQ(state["journal"]["enabled"], Json(false));
  // The last run is null rather than an empty object when there is none to report.
  EXPECT_TRUE(state["journal"]["last_run"].is_null());
  // Reading an absent journal creates none either.
  EXPECT_FALSE(testsupport::file_exists(board.root(kJournalPath)));
}

}  // namespace
}  // namespace ctl_test
