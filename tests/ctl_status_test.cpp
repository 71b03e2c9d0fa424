// upctl status (text and JSON) on boards in the states an operator meets:
// after an upgrade, after an upgrade stopped by a power cut (with the
// journal's unfinished run), and with both environment copies invalid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/packed.h"
#include "report/journal.h"
#include "tests/ctl_board.h"

namespace ctl_test {
namespace {

// status --json, its exit status 0, held to the schema.
Json status_of(const Board& board) {
  ProcessResult r = upctl(board, {"status", "--json"});
  // ASSERT_ macros return from a void function, so they cannot be used here. A bad exit status is
  // recorded and the document is still parsed and returned.
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc = parse_document(r, "status");
  expect_status_schema(doc);
  return doc;
}

// Returns a pointer into `status`, so the caller must keep that document alive and unchanged while
// using it. An entry without a "partition" key reads as "" and is passed over. With duplicates the
// first one wins, and with no match the result is nullptr.
const Json* record_of(const Json& status, const std::string& partition) {
  for (const Json& r : status["records"])
    if (r.value("partition", "") == partition) return &r;
  return nullptr;
}

// The packed version and date of the image header are turned into text by the common formatters
// before comparing, because status reports text. The ASSERT below ends this helper alone: the
// calling test carries on after a missing record.
void expect_record(const Json& status, const std::string& partition, const ImageEntry& entry) {
  SCOPED_TRACE(partition);
  const Json* r = record_of(status, partition);
  ASSERT_NE(r, nullptr) << status["records"];
  EXPECT_EQ((*r)["name"], Json(partition));
  EXPECT_EQ((*r)["size"], Json(entry.size));
  char version[kVersionTextSize];
  format_version(version, sizeof(version), entry.version);
  EXPECT_EQ((*r)["version"], Json(version));
  char date[kDateTextSize];
  format_date(date, sizeof(date), entry.date);
  EXPECT_EQ((*r)["date"], Json(date));
}

TEST(CtlStatus, AfterAnUpgradeTheNextBootTakesTheNewBank) {
  Board board({"--bad-block", "49"});  // ker2's second block
  Json before = status_of(board);
  EXPECT_EQ(before["running_bank"], Json(1));
  EXPECT_EQ(before["next_bank"], Json(1));
  EXPECT_TRUE(before["last_log"].is_null());
  EXPECT_EQ(before["lock_held"], Json(false));
  EXPECT_EQ(before["journal"]["enabled"], Json(false));
  EXPECT_TRUE(before["journal"]["last_run"].is_null());
  const Json* old_ker2 = record_of(before, "ker2");
  ASSERT_NE(old_ker2, nullptr);
  EXPECT_EQ((*old_ker2)["version"], Json("45.7.0.78"));
  EXPECT_EQ((*old_ker2)["device"], Json("/dev/mtd4"));
  // Bad blocks are given as byte offsets from the start of the partition, not as flash block
  // numbers: the second 128 KiB block lies at 1 * 0x20000.
  EXPECT_EQ((*old_ker2)["bad_blocks"], Json::array({0x20000}));

  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  ProcessResult r = update(board, {"-u", rel.image});
  ASSERT_EQ(r.status, 0) << r.err;

  // Taken after the upgrade, so the comparison further down covers just the two status calls and
  // shows that reading the state changes nothing on the board.
  const Snapshot unchanged = snapshot(board);
  Json after = status_of(board);
  // The upgrade changes what the next boot takes, not what is running, so the two banks differ
  // until the boot at the end of this test.
  EXPECT_EQ(after["running_bank"], Json(1));
  EXPECT_EQ(after["next_bank"], Json(2));
  EXPECT_EQ(after.value("next_kernel_bank", Json()), Json(2));
  EXPECT_EQ(after.value("next_root_bank", Json()), Json(2));
  expect_record(after, "ker2", rel.header.entries[kEntryKer]);
  expect_record(after, "fs2", rel.header.entries[kEntryFs]);
  // The bank that was not the target keeps its old kernel record.
  EXPECT_EQ((*record_of(after, "ker1"))["version"], Json("45.7.0.80"));
  EXPECT_EQ(after["last_log"], Json({{"code", 0}, {"message", "update success!\n"}}));
  EXPECT_EQ(after["environment"]["default_in_use"], Json(false));
  for (const Json& copy : after["environment"]["copies"]) EXPECT_EQ(copy["crc_ok"], Json(true));
  EXPECT_EQ(after["lock_held"], Json(false));

  ProcessResult text = upctl(board, {"status"});
  EXPECT_EQ(text.status, 0);
  // Each expected text but the banner's own start runs to its newline, so extra words at the end
  // of a line would fail too.
  for (const char* line : {"running bank 1\n", "next boot    bank 2 (kernel 2, root 2)\n",
                           "lock         free\n", "last log     0: update success!\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
  }
  EXPECT_NE(text.out.find("  ker2  /dev/mtd4   45.9.1.3"), std::string::npos) << text.out;
  EXPECT_EQ(differences(unchanged, snapshot(board)), "");
  // The upgrade did write to flash, so a count of zero here belongs to the status run after it.
  EXPECT_EQ(board.figures().mutations, 0u);

  // Booted, the new bank runs.
  ASSERT_TRUE(board.boot().ok);
  Json booted = status_of(board);
  EXPECT_EQ(booted["running_bank"], Json(2));
  EXPECT_EQ(booted["next_bank"], Json(2));
}

TEST(CtlStatus, PowerCutDuringAnUpgradeLeavesAnUnfinishedRun) {
  ImageSpec spec;
  spec.version = version_text(45, 9, 1, 3);
  // The flash mutations of one environment store and of the whole upgrade,
  // from fault-free runs: the cut goes into the middle of the root file
  // system's pages, after the kernel's job and before the last two stores.
  Board probe;
  // Setting -D costs a single environment store, which makes its mutation count the unit for the
  // stores at the end of an upgrade.
  ASSERT_EQ(update(probe, {"-D", "3"}).status, 0);
  const uint64_t store = probe.figures().mutations;
  Release probe_rel = pack(probe, spec);
  ProcessResult plan = upctl(probe, {"check", "--json", probe_rel.image});
  Json predicted = parse_document(plan, "check");
  ASSERT_TRUE(predicted["plan"].is_object()) << plan.out;
  ASSERT_EQ(predicted["plan"]["jobs"].size(), 2u);
  const uint64_t fs_pages = predicted["plan"]["jobs"][1].value("pages", 0u);
  ASSERT_EQ(update(probe, {"-u", probe_rel.image}).status, 0);
  const uint64_t whole = probe.figures().mutations;
  // The values are unsigned: without this margin the subtraction below could wrap to a huge count
  // and the cut would never come.
  ASSERT_GT(whole, 2 * store + fs_pages);
  // Counted back from the end: skip the last two stores, then half the root file system's pages.
  // With whole = 1000, store = 70 and fs_pages = 300 the cut is 1000 - 140 - 150 = 710, the middle
  // of pages 561 to 860.
  const uint64_t cut = whole - 2 * store - fs_pages / 2;

  Board board;
  Release rel = pack(board, spec);
  ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);
  board.fault({"power-cut-after=" + std::to_string(cut)});
  ProcessResult r = update(board, {"-u", rel.image});
  // SIGKILL gives the process no chance to tidy up, so whatever the journal holds below was
  // written while the run was still going.
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(board.figures().power_cut);

  ProcessResult listed = upctl(board, {"journal", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  Json journal = parse_document(listed, "journal");
  expect_journal_schema(journal);
  ASSERT_EQ(journal["runs"].size(), 1u);
  // A copy, not a reference: `journal` is assigned again twice below, and this run is compared
  // with the later listings.
  const Json cut_run = journal["runs"][0];
  EXPECT_EQ(cut_run["finished"], Json(false));
  // Every step up to the kernel's job, none after it.
  std::vector<std::string> names;
  for (const Json& step : cut_run["steps"]) names.push_back(step.value("step", ""));
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), "start");
  EXPECT_EQ(steps_named(cut_run, "gate").size(), 1u);
  EXPECT_EQ(steps_named(cut_run, "crc").size(), 2u);
  EXPECT_EQ(steps_named(cut_run, "quiesce").size(), 1u);
  std::vector<Json> jobs = steps_named(cut_run, "job");
  // The root file system's job was under way at the cut yet has no entry, while the kernel's entry
  // already carries its result code.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["slot"], Json(kEntryKer));
  EXPECT_EQ(jobs[0]["code"], Json(0));
  EXPECT_EQ(cut_run["steps"].back(), jobs[0]);

  // A power cut in the middle of a line leaves half of it: it is skipped.
  {
    const std::string path = board.root(kJournalPath);
    std::string data = read_file(path);
    ASSERT_FALSE(data.empty());
    // The file must end in a complete line, or the fragment would be glued to the last real step
    // and spoil it as well.
    ASSERT_EQ(data.back(), '\n');
    // The fragment lacks its closing quote, brace and newline, so it is not valid JSON.
    data += R"({"step":"job","slot":3,"partition":"fs2","device":"/dev/mt)";
    testsupport::write_file(path, data);
  }
  listed = upctl(board, {"journal", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  journal = parse_document(listed, "journal");
  expect_journal_schema(journal);
  ASSERT_EQ(journal["runs"].size(), 1u);
  // Equality with the earlier copy shows that the fragment adds no step and damages none of those
  // before it.
  EXPECT_EQ(journal["runs"][0], cut_run);
  ProcessResult listed_text = upctl(board, {"journal"});
  EXPECT_NE(listed_text.out.find("run 1 (unfinished)\n"), std::string::npos) << listed_text.out;
  EXPECT_EQ(listed_text.out.find("partition=fs2"), std::string::npos) << listed_text.out;

  Json status = status_of(board);
  EXPECT_EQ(status["running_bank"], Json(1));
  EXPECT_EQ(status["next_bank"], Json(1));  // the boot settings were not switched
  EXPECT_TRUE(status["last_log"].is_null());
  const Json& last = status["journal"]["last_run"];
  ASSERT_TRUE(last.is_object()) << status["journal"];
  EXPECT_EQ(last["finished"], Json(false));
  // The summary counts complete steps, so the half line appended above is not included.
  EXPECT_EQ(last["steps"], Json(cut_run["steps"].size()));
  EXPECT_EQ(last["last_step"], Json("job"));
  EXPECT_EQ(last["image"], Json(rel.image));
  ProcessResult text = upctl(board, {"status"});
  const std::string line = "journal      last run: " + std::to_string(cut_run["steps"].size()) +
                           " steps, unfinished after step job\n";
  EXPECT_NE(text.out.find(line), std::string::npos) << text.out;

  // Power back: the next run is the journal's second, and finishes.
  ASSERT_EQ(update(board, {"-u", rel.image}).status, 0);
  // The fragment was still at the end of the file when this run began, so two runs here also show
  // that the new run's first line was not lost to it.
  journal = parse_document(upctl(board, {"journal", "--json"}), "journal");
  expect_journal_schema(journal);
  ASSERT_EQ(journal["runs"].size(), 2u);
  EXPECT_EQ(journal["runs"][0], cut_run);
  EXPECT_EQ(journal["runs"][1]["finished"], Json(true));
  EXPECT_EQ(journal["runs"][1]["steps"].back()["code"], Json(0));
}

TEST(CtlStatus, BothEnvironmentCopiesInvalidMeansTheDefaultEnvironment) {
  Board board;
  corrupt_environment_crcs(board);
  sim::BootEnvironment boot_env;
  std::string error;
  ASSERT_EQ(sim::read_boot_environment(board.dir(), &boot_env, &error), 0) << error;
  // -1 means that neither copy was chosen. Checking this through the simulator first confirms the
  // starting state without relying on upctl's own reading.
  ASSERT_EQ(boot_env.chosen, -1);

  // Taken after the CRCs were spoiled, so the final comparison shows that status leaves the
  // invalid copies as they are instead of rewriting them.
  const Snapshot unchanged = snapshot(board);
  Json status = status_of(board);
  const Json& env = status["environment"];
  EXPECT_EQ(env["default_in_use"], Json(true));
  // The JSON array counts from 0 while the text output numbers the copies from 1, so index 0 is
  // "copy 1" below.
  EXPECT_EQ(env["copies"][0]["crc_ok"], Json(false));
  EXPECT_EQ(env["copies"][1]["crc_ok"], Json(false));
  // The default environment boots from the network and keeps no records.
  EXPECT_TRUE(status["next_bank"].is_null()) << status;
  EXPECT_EQ(status["records"], Json::array());
  // The running bank is still reported although the next one is null: losing both copies does not
  // hide what is running now.
  EXPECT_EQ(status["running_bank"], Json(1));
  ProcessResult text = upctl(board, {"status"});
  EXPECT_NE(text.out.find("copy 1 INVALID"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("copy 2 INVALID"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("both invalid: the default environment"), std::string::npos) << text.out;
  EXPECT_EQ(differences(unchanged, snapshot(board)), "");
}

}  // namespace
}  // namespace ctl_test
