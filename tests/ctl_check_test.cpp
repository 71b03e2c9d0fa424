// upctl check against the run it predicts: on each row's board, the check's
// verdict, exit status and plan, then `update -u` of the same image, whose
// exit status, upgrade log and install journal must be what the check said.
// The check itself must leave the board exactly as it found it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "tests/ctl_board.h"

namespace ctl_test {
namespace {

constexpr uint32_t kBlock = 128 * 1024;

struct Row {
  const char* name;
  std::vector<std::string> board;                 // boardsim create options
  std::function<void(Board&, ImageSpec&)> setup;  // before the image is packed
  std::function<void(const Release&)> damage;     // after it is packed
  int code;                                       // what the run returns
  const char* failed_step;                        // the check's failed_step
  const char* failing_store = nullptr;            // first store that does not fit
  std::vector<uint64_t> bad_blocks = {};          // stepped over by the failing job
  bool erases_ai = false;
  std::vector<std::string> attention = {};  // what each attention entry names
};

// The check's exit status for a row: 1 would fail, 3 would succeed but
// needs a person, 0 would succeed.
int check_status(const Row& row) {
  if (row.code != 0) return 1;
  return row.attention.empty() ? 0 : 3;
}

// A boardsim create table of the usual partitions without "ai" (the last).
std::vector<std::string> table_without_ai() {
  std::vector<std::string> o = table_with("", 0);
  o.resize(o.size() - 2);
  return o;
}

std::string verdict_line(int code, bool attention, const std::string& message) {
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (code == 0 && attention) {
    return "verdict      update -u would succeed, but needs a person (see attention): " + text +
           "\n";
  }
  if (code == 0) return "verdict      update -u would succeed: " + text + "\n";
  char head[96];
  snprintf(head, sizeof(head), "verdict      update -u would FAIL with %d (0x%x): ", code,
           static_cast<unsigned>(code));
  return head + text + "\n";
}

TEST(CtlCheck, PredictsWhatTheRunThenDoesAndChangesNothing) {
  // With the EEPROM's code already stored as "chipinfo", the gate's store of
  // it keeps the environment's length: only the records can overflow.
  const std::string eeprom_code = sim::kDefaultEepromCode;
  std::vector<Row> rows = {
      {"an image that installs", {}, nullptr, nullptr, 0, "none"},
      {"processor family refused by the gate",
       {},
       [](Board&, ImageSpec& s) { s.version = version_text(46, 9, 1, 3); },
       nullptr,
       -15,
       "gate"},
      {"image older than the running release",
       {},
       [](Board&, ImageSpec& s) { s.date = "2023/1/1"; },
       nullptr,
       -16,
       "gate"},
      {"payload corrupted after packing",
       {},
       nullptr,
       [](const Release& rel) {
         std::string raw = read_file(rel.host_image);
         raw[rel.header.entries[kEntryKer].offset + 1000] ^= 0x01;
         testsupport::write_file(rel.host_image, raw);
       },
       -2,
       "verify"},
      // ker2 is three blocks, just enough for the kernel's 147 pages; with
      // one of them bad the kernel no longer fits. ker2 starts at block 48.
      {"bad first block of a kernel partition just big enough",
       [] {
         auto o = table_with("ker2", 3 * kBlock);
         o.insert(o.end(), {"--bad-block", "48"});
         return o;
       }(),
       nullptr,
       nullptr,
       composite_code(kPartiallyWritten, true, kKernelBit),
       "write",
       nullptr,
       {0}},
      {"bad last block of a kernel partition just big enough",
       [] {
         auto o = table_with("ker2", 3 * kBlock);
         o.insert(o.end(), {"--bad-block", "50"});
         return o;
       }(),
       nullptr,
       nullptr,
       composite_code(kBadBlockQueryFailed, true, kKernelBit),
       "write",
       nullptr,
       {2 * kBlock}},
      // The run checks that the environment has room for everything it
      // will store before it writes anything: a full environment has no
      // room for the marker, and one with room for the marker alone none
      // for a kernel of seven digits, whose ker2 record is one byte longer.
      {"environment too full for the marker",
       {"--chipinfo", eeprom_code},
       [](Board& b, ImageSpec&) { fill_environment(b.dir(), filling_commands(b)); },
       nullptr,
       kEnvironmentNoRoom,
       "marker"},
      {"environment too full for the kernel's record",
       {"--chipinfo", eeprom_code},
       [](Board& b, ImageSpec& s) {
         fill_environment(b.dir(), filling_commands(b, kMarkerEntryBytes));
         s.kernel_size = 1100000;
       },
       nullptr,
       kEnvironmentNoRoom,
       "marker"},
      {"environment with room for the marker and every record",
       {"--chipinfo", eeprom_code},
       [](Board& b, ImageSpec&) {
         fill_environment(b.dir(), filling_commands(b, kMarkerEntryBytes));
       },
       nullptr,
       0,
       "none"},
      // The default environment has no records: the gate finds no
      // processor family for the image's.
      {"both environment copies invalid",
       {},
       [](Board& b, ImageSpec&) { corrupt_environment_crcs(b); },
       nullptr,
       -15,
       "gate"},
      // Each way the AI partition is erased without a payload needs a
      // person: the installed models are gone.
      {"AI mask of other types erases the AI partition",
       {},
       [](Board&, ImageSpec& s) { s.ai_mask = "0x6"; },
       nullptr,
       0,
       "none",
       nullptr,
       {},
       true,
       {"ai"}},
      {"running AI type not in the mask erases the AI partition",
       {},
       [](Board& b, ImageSpec&) { testsupport::write_file(b.root("/tmp/ai_type"), "3\n"); },
       nullptr,
       0,
       "none",
       nullptr,
       {},
       true,
       {"ai"}},
      {"AI mask 0 erases the AI partition",
       {},
       [](Board&, ImageSpec& s) { s.ai_mask = "0"; },
       nullptr,
       0,
       "none",
       nullptr,
       {},
       true,
       {"ai"}},
      {"missing /tmp/ai_type is type 0, not the image's: the AI partition is erased",
       {},
       [](Board&, ImageSpec& s) { s.ai_mask = "0x2"; },
       nullptr,
       0,
       "none",
       nullptr,
       {},
       true,
       {"ai"}},
      {"AI payload for a board without an ai partition", table_without_ai(),
       [](Board& b, ImageSpec& s) { s.ai_version = version_text(b.family(), 9, 1, 3); }, nullptr,
       composite_code(kDeviceOpenFailed, true, kAiBit), "write"},
      {"boot loader rewritten",
       {},
       [](Board& b, ImageSpec& s) {
         const uint32_t v = b.record("uboot").version;
         s.bld_version = version_text(v >> 24, 9, (v >> 8) & 0xFF, 200);
       },
       nullptr,
       0,
       "none",
       nullptr,
       {},
       false,
       {"uboot"}},
      // A SquashFS file system packs, but the board's boot loader and
      // command line take a boot image or UBI only.
      {"root file system that is no boot image",
       {},
       [](Board& b, ImageSpec& s) {
         s.fs_file = b.tmp() / "squashfs-root";
         testsupport::write_file(s.fs_file, "hsqs" + std::string(200000, 'r'));
       },
       nullptr,
       0,
       "none",
       nullptr,
       {},
       false,
       {"fs2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Board board(row.board);
    ImageSpec spec;
    spec.version = version_text(45, 9, 1, 3);  // the default board's family
    if (row.setup) row.setup(board, spec);
    if (testing::Test::HasFatalFailure()) return;
    Release rel = pack(board, spec);
    if (row.damage) row.damage(rel);
    ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);

    const Snapshot before = snapshot(board);
    ProcessResult json_run = upctl(board, {"check", "--json", rel.image});
    ProcessResult text_run = upctl(board, {"check", rel.image});
    const Snapshot after = snapshot(board);
    EXPECT_EQ(differences(before, after), "");
    sim::Figures figures = board.figures();
    EXPECT_EQ(figures.mutations, 0u);
    EXPECT_EQ(figures.commands, 0u);

    EXPECT_TRUE(json_run.exited);
    EXPECT_EQ(json_run.status, check_status(row)) << json_run.out << json_run.err;
    // The shared code's trace goes to standard error, the answer alone to
    // standard output.
    EXPECT_NE(json_run.err.find("==date:"), std::string::npos) << json_run.err;
    EXPECT_EQ(json_run.out.find("==date:"), std::string::npos) << json_run.out;
    Json doc = parse_document(json_run, "check");
    expect_check_schema(doc);
    if (testing::Test::HasFatalFailure()) return;
    const Json& verdict = doc["verdict"];
    EXPECT_EQ(verdict["ok"], Json(row.code == 0));
    EXPECT_EQ(verdict["exit"], Json(check_status(row)));
    std::vector<std::string> attention;
    for (const Json& a : doc["attention"]) attention.push_back(a.value("what", ""));
    EXPECT_EQ(attention, row.attention) << doc["attention"];
    EXPECT_EQ(verdict["code"], Json(row.code));
    EXPECT_EQ(doc.value("failed_step", Json()), Json(row.failed_step));
    // The environment as the boot loader takes it.
    sim::BootEnvironment boot_env;
    std::string error;
    ASSERT_EQ(sim::read_boot_environment(board.dir(), &boot_env, &error), 0) << error;
    const Json& env = doc["environment"];
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(env["copies"][i]["crc_ok"], Json(boot_env.copies[i].crc_valid)) << i;
      if (boot_env.copies[i].crc_valid) {
        EXPECT_EQ(env["copies"][i]["flag"], Json(boot_env.copies[i].flag)) << i;
      }
    }
    EXPECT_EQ(env["default_in_use"], Json(boot_env.chosen < 0));
    if (boot_env.chosen >= 0) {
      EXPECT_EQ(env["current_copy"], Json(boot_env.chosen + 1));
    }
    const Json& stores = env["stores"];
    EXPECT_EQ(env["first_failing_store"],
              row.failing_store ? Json(row.failing_store) : Json(nullptr));
    if (row.failing_store != nullptr) {
      ASSERT_FALSE(stores.empty());
      EXPECT_EQ(stores.back()["fits"], Json(false)) << stores;
    }
    const std::string step = row.failed_step;
    const bool gate_refused = step == "gate";
    EXPECT_EQ(doc["gate"]["code"], Json(gate_refused ? row.code : 0));
    const bool planned = step != "gate" && step != "verify";
    if (planned) {
      ASSERT_TRUE(doc["plan"].is_object()) << doc;
      EXPECT_EQ(doc["plan"]["running_bank"], Json(1));
      EXPECT_EQ(doc["plan"]["target_bank"], Json(2));
      EXPECT_EQ(doc["plan"]["erases_ai_without_payload"], Json(row.erases_ai));
    } else {
      EXPECT_TRUE(doc["plan"].is_null()) << doc["plan"];
    }
    EXPECT_EQ(text_run.status, json_run.status);
    EXPECT_NE(text_run.out.find(
                  verdict_line(row.code, !row.attention.empty(), verdict.value("message", ""))),
              std::string::npos)
        << text_run.out;

    // The run the check predicted.
    ProcessResult r = update(board, {"-u", rel.image});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.code & 0xFF) << r.err;
    Log log = read_log(board);
    ASSERT_TRUE(log.present);
    EXPECT_EQ(log.code, verdict["code"]);
    EXPECT_EQ(log.message, verdict["message"]);
    if (gate_refused) {
      EXPECT_EQ(log.message, doc["gate"]["message"]);
    }

    // Job by job, the check's plan is what the run's journal recorded.
    ProcessResult journal_run = upctl(board, {"journal", "--json"});
    Json journal = parse_document(journal_run, "journal");
    expect_journal_schema(journal);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(journal["runs"].size(), 1u);
    const Json& run = journal["runs"][0];
    ASSERT_TRUE(run["finished"].get<bool>());
    EXPECT_EQ(run["steps"].back()["code"], verdict["code"]);
    std::vector<Json> done = steps_named(run, "job");
    const Json jobs = planned ? doc["plan"]["jobs"] : Json::array();
    ASSERT_EQ(jobs.size(), done.size()) << jobs << "\n" << Json(done);
    for (size_t i = 0; i < done.size(); ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      const Json& predicted = jobs[i];
      const Json& actual = done[i];
      EXPECT_EQ(predicted["slot"], actual["slot"]);
      EXPECT_EQ(predicted["partition"], actual["partition"]);
      EXPECT_EQ(predicted["device"], actual["device"]);
      // The check counts every page the payload covers; the run programs
      // those that are not all 0xFF and leaves the others erased.
      EXPECT_EQ(
          predicted["pages"].get<uint64_t>(),
          actual["pages_programmed"].get<uint64_t>() + actual["pages_left_erased"].get<uint64_t>());
      EXPECT_EQ(predicted["pages_left_erased"], actual["pages_left_erased"]);
      EXPECT_EQ(predicted["bad_blocks"], actual["bad_blocks"]);
      EXPECT_EQ(predicted["record_fits"], actual["record_stored"]);
      if (!predicted["fits"].get<bool>()) {
        EXPECT_EQ(actual["code"], Json(predicted["writer_code"].get<int>() | 0x800));
      }
      const bool ai = predicted["slot"] == Json(kEntryAi);
      EXPECT_EQ(predicted["erases_ai_without_payload"], Json(ai && row.erases_ai));
    }
    if (!row.bad_blocks.empty()) {
      ASSERT_FALSE(jobs.empty());
      EXPECT_EQ(jobs.back()["bad_blocks"], Json(row.bad_blocks));
      EXPECT_EQ(jobs.back()["fits"], Json(false));
    }
    if (row.erases_ai) {
      ASSERT_FALSE(jobs.empty());
      EXPECT_EQ(jobs.back()["slot"], Json(kEntryAi));
      EXPECT_EQ(jobs.back()["partition"], Json("ai"));
      EXPECT_NE(text_run.out.find("ERASES the AI partition"), std::string::npos) << text_run.out;
    }
  }
}

}  // namespace
}  // namespace ctl_test
