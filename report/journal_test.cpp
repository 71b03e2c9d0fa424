/*
 * Runs the install journal against a host directory, then checks both the raw bytes of the file
 * and what journal_read makes of them. Most tests enable the journal or place a file first, since
 * a run does not create one, and then go through begin, steps and end. The writer keeps its
 * descriptor and run id in process-wide state, so a run left open would reach into the next test.
 * Links, leftovers, cut lines and write faults are planted between runs to show that other files
 * stay untouched and finished steps stay readable.
 */
#include "report/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/packed.h"
#include "tests/support/fault_platform.h"
#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using nlohmann::json;

// Gives each test a fresh root with its platform installed, and helpers that look at the files
// from the host side.
class JournalTest : public ::testing::Test {
 protected:
  // Closes a journal that a failed assertion left open. The body runs before the members are
  // destroyed, so the descriptor is closed while the platform it came from is still installed.
  ~JournalTest() override { journal_end_run(); }

  std::string journal() const { return root_.host(kJournalPath); }
  std::string rotation() const { return root_.host(kJournalRotationPath); }
  // The file planted links lead to; a write that followed such a link would change or create it.
  std::string victim() const { return root_.host("/tmp/victim"); }

  // The journal's lines, each checked to end with its newline.
  std::vector<std::string> lines() const {
    // Splits the raw text instead of calling journal_read, which would hide a line it skips. A
    // tail without a newline is not returned but fails the check after the loop.
    std::string text = testsupport::read_file(journal());
    std::vector<std::string> out;
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
      out.push_back(text.substr(begin, end - begin));
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    return out;
  }

  // One whole run for image "fw-<n>".
  static void run(int n) {
    // Writes three lines: start, gate and result. A failed ASSERT here leaves this helper only,
    // and the calling test goes on.
    ASSERT_TRUE(journal_begin_run({{"image", "fw-" + std::to_string(n)}}));
    journal_step("gate", {{"code", 0}, {"message", "ok"}});
    journal_step("result", {{"code", 0}, {"message", "done"}});
    journal_end_run();
  }

  static std::vector<JournalRun> read_runs() {
    std::vector<JournalRun> runs;
    std::string error;
    EXPECT_EQ(journal_read(&runs, &error), 0) << error;
    return runs;
  }

  static std::vector<std::string> images(const std::vector<JournalRun>& runs) {
    std::vector<std::string> out;
    // A run is opened by its "start" line, so step 0 exists and is the one that carries the image.
    for (const JournalRun& r : runs) out.push_back(r.steps.at(0).value("image", "?"));
    return out;
  }

  // Tells a journal that was appended to, which keeps its inode, from one replaced by a rename.
  static ino_t inode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  // Uses lstat so that a dangling link counts as being there.
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // The names in the directory without "." and ".."; the list is also empty when the directory
  // cannot be opened.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
  }

  // Declared before installed_, which holds its address: members are destroyed in reverse order,
  // so the platform is uninstalled before it goes away.
  testsupport::HostRootPlatform root_;
  testsupport::ScopedPlatform installed_{&root_};
};

TEST_F(JournalTest, AbsentJournalStaysOffAndNothingIsCreated) {
  EXPECT_FALSE(journal_begin_run({{"image", "fw"}}));
  EXPECT_FALSE(journal_enabled());
  // With the journal off, a step and the end of a run do nothing, so callers need not ask first.
  journal_step("gate", {{"code", 0}});
  journal_end_run();
  // Shows that the run did not create the journal; that is left to journal_enable.
  EXPECT_TRUE(entries(root_.host("/mnt/nand")).empty());

  std::vector<JournalRun> runs;
  std::string error;
  errno = 0;
  EXPECT_EQ(journal_read(&runs, &error), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(error.find("not enabled"), std::string::npos) << error;
}

// A directory at the journal's path keeps the journal off, and neither the
// run, the reader nor enabling goes into it or replaces it.
TEST_F(JournalTest, ADirectoryAtThePathKeepsTheJournalOff) {
  ASSERT_EQ(::mkdir(journal().c_str(), 0755), 0);
  EXPECT_FALSE(journal_begin_run({{"image", "fw"}}));
  journal_step("result", {{"code", 0}});
  std::vector<JournalRun> runs;
  std::string error;
  // A directory can be opened for reading, so it is the reader's check for a regular file that
  // turns it down.
  EXPECT_EQ(journal_read(&runs, &error), -1);
  EXPECT_FALSE(error.empty());
  error.clear();
  // Fails with EISDIR: unlike a link or a FIFO, a directory is not unlinked to make room.
  EXPECT_EQ(journal_enable(&error), -1);
  EXPECT_NE(error.find(kJournalPath), std::string::npos) << error;
  struct stat st;
  ASSERT_EQ(::lstat(journal().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(entries(journal()).empty());
}

// A link or a second name of another file at the journal's path is never
// written through: the reader refuses a symbolic link, and a run (or
// enabling) puts a new journal of its own there, whatever the umask.
TEST_F(JournalTest, ALinkAtThePathIsReplacedByANewJournal) {
  enum class Planted { kSymlink, kDanglingSymlink, kHardLink };
  struct Case {
    const char* name;
    Planted planted;
    bool by_enable;  // replaced by journal_enable, else by the run
  };
  const Case cases[] = {
      {"link to a file", Planted::kSymlink, false},
      {"dangling link", Planted::kDanglingSymlink, false},
      {"hard link", Planted::kHardLink, false},
      {"link to a file, enabled", Planted::kSymlink, true},
      {"hard link, enabled", Planted::kHardLink, true},
  };
  // With a umask of 0, the 0644 expected below has to come from the mode the code sets. The old
  // mask is restored after the loop.
  const mode_t saved_mask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(victim().c_str());
    ::unlink(journal().c_str());
    // The dangling case leaves the victim absent, and it must still be absent after the run.
    const bool target_exists = c.planted != Planted::kDanglingSymlink;
    if (target_exists) testsupport::write_file(victim(), "victim\n");
    if (c.planted == Planted::kHardLink) {
      // The reader is not tried here: a hard link is a regular file, which it opens like any
      // other. The symbolic links below fail on O_NOFOLLOW.
      ASSERT_EQ(::link(victim().c_str(), journal().c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(victim().c_str(), journal().c_str()), 0);
      std::vector<JournalRun> runs;
      std::string error;
      EXPECT_EQ(journal_read(&runs, &error), -1);
    }
    if (c.by_enable) {
      std::string error;
      // Replaces the link with an empty file, so the run that follows finds a plain journal and
      // appends to it. Without this step the run itself does the replacing.
      ASSERT_EQ(journal_enable(&error), 0) << error;
      EXPECT_EQ(testsupport::read_file(journal()), "");
    }
    run(1);

    EXPECT_EQ(exists(victim()), target_exists);
    if (target_exists) {
      EXPECT_EQ(testsupport::read_file(victim()), "victim\n");
    }
    struct stat st;
    ASSERT_EQ(::lstat(journal().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The run's start line must land in the new journal, not get lost with the entry that was
    // replaced.
    EXPECT_EQ(images(read_runs()), std::vector<std::string>{"fw-1"});
  }
  ::umask(saved_mask);
}

TEST_F(JournalTest, EachStepIsOneParseableLineInOrder) {
  std::string error;
  ASSERT_EQ(journal_enable(&error), 0) << error;
  struct stat st;
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);

  // Version and date are strings here, so no text forms are added and the entry can be compared
  // whole further down. Packed numbers have a test of their own.
  json entry = {{"slot", 1},        {"name", "kernel"}, {"offset", 4096},    {"size", 1024},
                {"version", "1.2"}, {"date", "2024"},   {"crc", 0xDEADBEEFu}};
  ASSERT_TRUE(journal_begin_run(
      {{"image", "/tmp/fw.bin"}, {"image_size", 8192}, {"entries", json::array({entry})}}));
  EXPECT_TRUE(journal_enabled());
  journal_step("gate", {{"code", 0}, {"message", "accepted"}});
  journal_step("crc", {{"slot", 1}, {"name", "kernel"}, {"ok", true}});
  journal_step("job", {{"slot", 1}, {"device", "/dev/mtd3"}, {"bad_blocks", {131072, 393216}}});
  journal_step("env_store", {{"copy", 0}, {"flag_before", 1}, {"flag_after", 2}});
  journal_step("result", {{"code", 0}, {"message", "Upgrade complete"}});
  journal_end_run();

  std::vector<std::string> raw = lines();
  std::vector<std::string> steps;
  for (const std::string& line : raw) {
    // Without exceptions a bad line parses to a discarded value, which is not an object and fails
    // the next check.
    json value = json::parse(line, nullptr, false);
    ASSERT_TRUE(value.is_object()) << line;
    steps.push_back(value.value("step", "?"));
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"start", "gate", "crc", "job", "env_store", "result"}));

  std::vector<JournalRun> runs = read_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].finished);
  const json& start = runs[0].steps.at(0);
  EXPECT_EQ(start["schema"], kJournalSchema);
  EXPECT_EQ(start["image"], "/tmp/fw.bin");
  EXPECT_EQ(start["image_size"], 8192);
  EXPECT_EQ(start["entries"][0], entry);
  // Steps count from the start line at 0, so job is 3 and result is 5.
  EXPECT_EQ(runs[0].steps.at(3)["bad_blocks"], json({131072, 393216}));
  EXPECT_EQ(runs[0].steps.at(5)["message"], "Upgrade complete");

  // A run that did not reach its result is read as unfinished; enabling an
  // existing journal leaves it as it is.
  ASSERT_TRUE(journal_begin_run({{"image", "second"}}));
  // The run ends without a "result" step, as one cut short would, and must be read back with its
  // two lines and finished false.
  journal_step("gate", {{"code", 2}});
  journal_end_run();
  std::string before = testsupport::read_file(journal());
  // Enabling opens without O_TRUNC, so the two recorded runs must survive byte for byte.
  EXPECT_EQ(journal_enable(&error), 0) << error;
  EXPECT_EQ(testsupport::read_file(journal()), before);
  runs = read_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[1].finished);
  EXPECT_EQ(runs[1].steps.size(), 2u);
}

// Every line carries the time it was written and its run's id; packed
// versions and dates have their text beside them, and a message loses its
// trailing newline.
TEST_F(JournalTest, EveryLineHasItsTimeItsRunAndTextForms) {
  std::string error;
  ASSERT_EQ(journal_enable(&error), 0) << error;
  // The packed numbers sit inside "entries", so this covers the text forms of the array's
  // elements, not just of the line itself.
  json entry = {{"slot", 2},
                {"name", "ker"},
                {"version", make_version(45, 7, 0, 90)},
                {"date", make_date(2024, 1, 1)}};
  ASSERT_TRUE(journal_begin_run({{"image", "fw"}, {"entries", json::array({entry})}}));
  // Moves the clock the journal reads. Times are cut to whole seconds: 3.5 s after the start reads
  // 00:00:03, and after 60 s more, 63.5 s reads 00:01:03.
  root_.sleep_us(3500000);
  // Two newlines at the end, because the writer strips them in a loop, not just one.
  journal_step("gate", {{"code", -16}, {"message", "too old\n\n"}});
  root_.sleep_us(60000000);
  journal_step("result", {{"code", 0}, {"message", "update success!\n"}});
  journal_end_run();
  run(2);

  std::vector<JournalRun> runs = read_runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<json>& steps = runs[0].steps;
  ASSERT_EQ(steps.size(), 3u);
  const std::string id = steps[0].value("run", "");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  for (const json& step : steps) EXPECT_EQ(step.value("run", ""), id) << step;
  // Each begun run draws a new id, even within the same process.
  EXPECT_NE(runs[1].steps.at(0).value("run", ""), id);
  EXPECT_EQ(steps[0]["time"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(steps[1]["time"], "2024-01-01T00:00:03Z");
  EXPECT_EQ(steps[2]["time"], "2024-01-01T00:01:03Z");

  const json& listed = steps[0]["entries"].at(0);
  // The number stays as it was; the text is added beside it under another key.
  EXPECT_EQ(listed["version"], make_version(45, 7, 0, 90));
  EXPECT_EQ(listed["version_text"], "45.7.0.90");
  EXPECT_EQ(listed["date"], make_date(2024, 1, 1));
  EXPECT_EQ(listed["date_text"], "2024/1/1");
  EXPECT_EQ(steps[1]["message"], "too old");
  EXPECT_EQ(steps[2]["message"], "update success!");
}

// Lines of the first schema (no time, no run) are read as they are. A line
// nested deeper than the limit is skipped, by the reader and by a run's
// start, before it is parsed (the parser would recurse once per level);
// brackets inside strings do not count.
TEST_F(JournalTest, OldLinesAreReadAndDeeplyNestedLinesSkipped) {
  // The object is the first level and the arrays are the rest. nested(64) has 63 arrays and is
  // just within the limit of 64; nested(65) is the first to go over.
  auto nested = [](int levels) {
    return "{\"step\":\"gate\",\"x\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  const std::string old_run =
      "{\"step\":\"start\",\"schema\":1,\"image\":\"old\"}\n"
      "{\"step\":\"result\",\"code\":0,\"message\":\"update success!\\n\"}\n";
  // The line of 300000 levels takes about 600,000 bytes, so the file stays under the 1 MiB that is
  // read in and its first "start" line is not cut off.
  root_.put_file(kJournalPath, old_run + nested(kJournalMaxDepth) + "\n" +
                                   nested(kJournalMaxDepth + 1) + "\n" + nested(300000) + "\n" +
                                   "{\"step\":\"gate\",\"message\":\"" + std::string(100, '[') +
                                   "\"}\n");
  std::vector<JournalRun> runs = read_runs();
  ASSERT_EQ(runs.size(), 1u);
  // The four are start, result, the line of exactly 64 levels and the line whose brackets are
  // inside a string.
  ASSERT_EQ(runs[0].steps.size(), 4u);
  EXPECT_EQ(runs[0].steps[0]["image"], "old");
  EXPECT_FALSE(runs[0].steps[0].contains("run"));
  // The newline is stripped when a line is written, not when it is read, so the older line keeps
  // it.
  EXPECT_EQ(runs[0].steps[1]["message"], "update success!\n");
  EXPECT_EQ(runs[0].steps[2]["x"].size(), 1u);
  EXPECT_EQ(runs[0].steps[3]["message"], std::string(100, '['));

  // A run's start reads the journal too; for eight runs it rewrites it
  // without the skipped lines.
  for (int n = 1; n < kJournalKeptRuns; ++n) run(n);
  // The old run and the seven added make eight. The seventh found only seven runs at its start, so
  // nothing has been rewritten yet.
  EXPECT_EQ(read_runs().size(), 8u);
  // Finds eight runs, keeps the last seven and adds its own. The old run is the one dropped, and
  // its message of 100 brackets goes with it, so no row of 65 may remain.
  run(8);
  EXPECT_EQ(testsupport::read_file(journal()).find(std::string(kJournalMaxDepth + 1, '[')),
            std::string::npos);
  EXPECT_EQ(read_runs().size(), 8u);
}

TEST_F(JournalTest, TheNinthRunRotatesToTheLastEight) {
  std::string error;
  ASSERT_EQ(journal_enable(&error), 0) << error;
  // Kept to tell later whether the journal was extended in place or replaced.
  ino_t original = inode(journal());
  for (int n = 0; n < kJournalKeptRuns; ++n) run(n);
  EXPECT_EQ(read_runs().size(), 8u);
  EXPECT_EQ(inode(journal()), original) << "rewritten before it held eight runs";

  // Wraps the fixture's platform to record each open. It is installed for the ninth run alone, so
  // the list holds that run's opens and not those of the earlier eight.
  testsupport::FaultPlatform recorder(&root_);
  {
    testsupport::ScopedPlatform recording(&recorder);
    run(8);
  }
  // The ninth run finds fw-0 to fw-7, keeps the last seven and appends itself, which drops fw-0.
  EXPECT_EQ(images(read_runs()), (std::vector<std::string>{"fw-1", "fw-2", "fw-3", "fw-4", "fw-5",
                                                           "fw-6", "fw-7", "fw-8"}));
  // The new file is made while the old one still holds its inode, so the two numbers cannot
  // coincide.
  EXPECT_NE(inode(journal()), original);
  EXPECT_FALSE(exists(rotation()));
  struct stat st;
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The new file is created exclusively without following a link; the
  // journal itself is only ever opened, never created.
  int rotation_opens = 0;
  for (const auto& [path, flags] : recorder.opens) {
    if (path == kJournalRotationPath) {
      ++rotation_opens;
      // Comparing the masked flags with all three bits requires each of them; a plain truth test
      // would pass with one.
      EXPECT_EQ(flags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
    } else if (path == kJournalPath) {
      EXPECT_EQ(flags & (O_CREAT | O_NOFOLLOW), O_NOFOLLOW);
    }
  }
  // The leftover path is cleared before the create, so the first attempt succeeds and there is no
  // second open.
  EXPECT_EQ(rotation_opens, 1);
}

// What an earlier rotation left at the new file's path is removed, never
// written through.
TEST_F(JournalTest, RotationReplacesWhatIsLeftAtTheNewFilesPath) {
  std::string error;
  ASSERT_EQ(journal_enable(&error), 0) << error;
  for (int n = 0; n < kJournalKeptRuns; ++n) run(n);
  // Put back before each case, so that each one starts with fw-0 to fw-7 and has to rotate.
  std::string eight = testsupport::read_file(journal());

  struct Case {
    const char* name;
    bool link;
    bool target_exists;
  };
  int next = kJournalKeptRuns;
  for (const Case& c : {Case{"left-over file", false, false}, Case{"link to a file", true, true},
                        Case{"dangling link", true, false}}) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(journal(), eight);
    ::unlink(victim().c_str());
    if (c.target_exists) testsupport::write_file(victim(), "victim\n");
    if (c.link) {
      ASSERT_EQ(::symlink(victim().c_str(), rotation().c_str()), 0);
    } else {
      // A valid start line on purpose: if these bytes were kept, they would be read as a ninth run
      // and fail the count below.
      testsupport::write_file(rotation(), "{\"step\":\"start\"}\n");
    }

    run(next++);
    std::vector<JournalRun> runs = read_runs();
    ASSERT_EQ(runs.size(), 8u);
    EXPECT_EQ(images(runs).front(), "fw-1");
    // next has already moved on, so the run just written is next - 1: fw-8, fw-9 and fw-10 in
    // turn, while the oldest kept run is fw-1 each time.
    EXPECT_EQ(images(runs).back(), "fw-" + std::to_string(next - 1));
    EXPECT_FALSE(exists(rotation()));
    EXPECT_EQ(exists(victim()), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(testsupport::read_file(victim()), "victim\n");
    }
  }
}

// A power cut mid-line leaves a partial last line: readers skip it, and the
// next run starts on a line of its own. Lines before the first start and
// lines that do not parse are skipped too.
TEST_F(JournalTest, PartialAndStrayLinesAreSkipped) {
  // A step before any start belongs to no run, and the second line is not JSON; the file therefore
  // counts as holding no runs, and run(0) simply appends.
  root_.put_file(kJournalPath, "{\"step\":\"gate\",\"code\":0}\nnot json\n");
  run(0);
  ASSERT_TRUE(journal_begin_run({{"image", "fw-1"}}));
  journal_step("gate", {{"code", 0}, {"message", "accepted"}});
  journal_end_run();
  std::string text = testsupport::read_file(journal());
  // Takes off the newline and the last five characters of the gate line. The start line before it
  // stays whole, which leaves the second run with one step.
  ASSERT_EQ(::truncate(journal().c_str(), static_cast<off_t>(text.size() - 6)), 0);

  std::vector<JournalRun> runs = read_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].finished);
  EXPECT_EQ(runs[0].steps.size(), 3u);
  EXPECT_FALSE(runs[1].finished);
  EXPECT_EQ(runs[1].steps.size(), 1u);

  // The file now ends mid-line, so this run writes a newline before its start line. The fragment
  // becomes a line that does not parse and is skipped; without that newline the start line would
  // be joined to it and lost.
  run(2);
  runs = read_runs();
  EXPECT_EQ(images(runs), (std::vector<std::string>{"fw-0", "fw-1", "fw-2"}));
  EXPECT_TRUE(runs[2].finished);
  EXPECT_EQ(runs[2].steps.size(), 3u);
}

TEST_F(JournalTest, AWriteFailureTurnsTheJournalOffWithoutAWord) {
  std::string error;
  ASSERT_EQ(journal_enable(&error), 0) << error;
  testsupport::FaultPlatform faults(&root_);
  // Installed over the fixture's platform and removed when the test body ends.
  testsupport::ScopedPlatform installed(&faults);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  // Failing at the start line: off from the start.
  faults.fail_write.insert(kJournalPath);
  // A value the file calls here have no cause to set, so finding it afterwards shows that errno
  // was put back.
  errno = EDOM;
  EXPECT_FALSE(journal_begin_run({{"image", "fw-0"}}));
  EXPECT_EQ(errno, EDOM);

  // Failing on a step: off for the rest of the process.
  faults.fail_write.clear();
  // Beginning a run opens the journal afresh, so the failure above does not keep this one off.
  ASSERT_TRUE(journal_begin_run({{"image", "fw-1"}}));
  faults.fail_write.insert(kJournalPath);
  errno = EDOM;
  journal_step("gate", {{"code", 0}});
  EXPECT_EQ(errno, EDOM);
  EXPECT_FALSE(journal_enabled());
  faults.fail_write.clear();
  // Counted after the failure: the step and the end that follow must not reach the file at all,
  // even though writing would work again.
  int writes = faults.writes_to[kJournalPath];
  journal_step("result", {{"code", 0}});
  journal_end_run();
  EXPECT_EQ(faults.writes_to[kJournalPath], writes);

  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<JournalRun> runs = read_runs();
  // The run for fw-0 never got its start line in, so what remains is fw-1 with its start alone.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].steps.size(), 1u);
  EXPECT_EQ(root_.open_files(), 0);
}

TEST_F(JournalTest, InvalidTextIsWrittenWithReplacementCharacters) {
  std::string error;
  ASSERT_EQ(journal_enable(&error), 0) << error;
  // The byte 0xC3 opens a two-byte UTF-8 sequence that the string ends without completing.
  ASSERT_TRUE(journal_begin_run({{"image", "fw-\xC3"}}));
  EXPECT_NO_THROW(journal_step("result", {{"code", 3}, {"message", "bad \xFF\xFE text"}}));
  // journal_step catches what is thrown inside it and closes the journal, so a journal still on
  // shows that the text was written and not refused.
  EXPECT_TRUE(journal_enabled());
  journal_end_run();

  std::vector<JournalRun> runs = read_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].finished);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. The cut sequence becomes one of them,
  // and the two stray bytes in the message become one each.
  EXPECT_EQ(runs[0].steps.at(0)["image"], "fw-\xEF\xBF\xBD");
  EXPECT_EQ(runs[0].steps.at(1)["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
}

}  // namespace
