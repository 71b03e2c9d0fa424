// upctl install on simulated boards: an image given as a file installs as
// update -u installs it, and one read from a pipe installs with the same
// environment and journal steps; a stream that does not verify (a flipped
// byte, a bad signature, cut short, stalled) leaves the idle bank marked and
// unrecorded, the old bank booting, the boot-loader partition as it was and
// the AI partition as it was or erased; a held payload over the limit and
// payloads out of order are refused before anything is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/signature.h"
#include "tests/ctl_board.h"
#include "tests/ctl_progress.h"

namespace ctl_test {
namespace {

using testsupport::read_file;
using testsupport::write_file;

// Feeds `bytes` to `upctl install - ARGS` through a pipe. With `stall`, the
// pipe stays open after the bytes, as a source that stops sending.
ProcessResult install_from_pipe(const Board& board, const std::string& bytes,
                                const std::vector<std::string>& args = {}, bool stall = false) {
  signal(SIGPIPE, SIG_IGN);  // a refusal may end the reader before the bytes
  std::vector<std::string> argv = {tool("upctl"), "install"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-");
  Child child = spawn(argv, board.dir(), board.dir() + "/..");
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(child.in, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  if (stall) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_ended(child) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return finish(&child);
}

// The steps of the board's last journal run, by name, sorted.
std::vector<std::string> journal_steps(const Board& board) {
  ProcessResult r = upctl(board, {"journal", "--json", "--runs", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc = parse_document(r, "journal");
  std::vector<std::string> names;
  if (doc["runs"].empty()) return names;
  for (const Json& step : doc["runs"].back()["steps"]) names.push_back(step.value("step", ""));
  std::sort(names.begin(), names.end());
  return names;
}

// The job steps of the last journal run, in order: their slots.
std::vector<int> journal_job_slots(const Board& board) {
  ProcessResult r = upctl(board, {"journal", "--json", "--runs", "1"});
  Json doc = parse_document(r, "journal");
  std::vector<int> slots;
  if (doc["runs"].empty()) return slots;
  for (const Json& job : steps_named(doc["runs"].back(), "job")) slots.push_back(job["slot"]);
  return slots;
}

// A partition's bytes as the chip reads them: pages the map holds erased
// read as 0xFF, whatever nand.bin keeps there.
std::string partition_bytes(const Board& board, const std::string& name) {
  constexpr uint64_t kPage = 2048;
  const Partition p = partition(board, name);
  std::string data = read_range(board.dir() + "/nand.bin", p.offset, p.size);
  const std::string map = read_range(board.dir() + "/nand.map", p.offset / kPage, p.size / kPage);
  for (size_t page = 0; page < map.size(); ++page) {
    if (map[page] == 0) std::fill_n(data.begin() + page * kPage, kPage, '\xFF');
  }
  return data;
}

bool all_erased(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\xFF'; });
}

class CtlInstall : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(upgrade_test::run({tool("mkupfw"), "--keygen", keys_ / "a"}).status, 0);
    ASSERT_EQ(upgrade_test::run({tool("mkupfw"), "--keygen", keys_ / "b"}).status, 0);
  }
  std::vector<std::string> board_options(bool keyed) const {
    if (!keyed) return {};
    return {"--key", keys_ / "a.pub"};
  }
  ImageSpec spec(const Board& board, bool keyed) const {
    ImageSpec s;
    s.version = version_text(board.family(), 9, 1, 3);
    s.bld_version = "45.7.0.90";  // qualifies over the board's 45.7.0.80: held until verified
    s.ai_version = s.version;
    if (keyed) s.sign_key = keys_ / "a.key";
    return s;
  }
  testsupport::TempDir keys_;
};

// The same image installed three ways on three equal boards: the same
// environment, the same journal steps (the held boot loader's job last when
// streamed), and the new bank boots.
TEST_F(CtlInstall, AFileAndAPipeInstallAsUpdateDoes) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "signed, keys installed" : "unsigned, no keys");
    Board by_update(board_options(keyed));
    Board by_file(board_options(keyed));
    Board by_pipe(board_options(keyed));
    const Release rel = upgrade_test::pack(by_update, spec(by_update, keyed));
    const std::string bytes = read_file(rel.host_image);
    for (const Board* b : {&by_file, &by_pipe}) {
      testsupport::make_dirs(b->root("/dev/shm"));
      write_file(b->root(rel.image), bytes);
    }
    for (const Board* b : {&by_update, &by_file, &by_pipe})
      ASSERT_EQ(upctl(*b, {"journal", "--enable"}).status, 0);

    ProcessResult u = by_update.update({"-u", rel.image});
    ASSERT_EQ(u.status, 0) << u.err;
    ProgressRecorder file_progress(by_file);
    ProcessResult f = upctl(by_file, {"install", "--json", rel.image});
    ASSERT_EQ(f.status, 0) << f.err;
    expect_progress(file_progress.stop(), 0, last_run_id(by_file));
    Json fdoc = parse_document(f, "install");
    EXPECT_EQ(fdoc["code"], Json(0));
    EXPECT_EQ(fdoc["streamed"], Json(false));
    ProgressRecorder pipe_progress(by_pipe);
    ProcessResult p = install_from_pipe(by_pipe, bytes, {"--json", "--progress"});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    const std::vector<Json>& seen = pipe_progress.stop();
    expect_progress(seen, 0, last_run_id(by_pipe));
    // --progress draws every object the run reports on standard error: the
    // stream's own phases in their order (its payloads written and read
    // back, then the records and the switch), ending full.
    std::vector<std::string> phases;
    std::istringstream drawn(p.err);
    for (std::string line; std::getline(drawn, line, '\r');) {
      const size_t at = line.find("% ");
      if (line.rfind("[", 0) != 0 || at == std::string::npos) continue;
      const std::string phase = line.substr(at + 2, line.find_first_of(" \x1b\n", at + 2) - at - 2);
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    // The header, the kernel, root file system and AI written as they
    // pass, the held boot loader verified with the rest and written last.
    const std::vector<std::string> passed = {"erase", "write", "read-back"};
    std::vector<std::string> expected = {"verify"};
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), passed.begin(), passed.end());
    expected.push_back("verify");
    expected.insert(expected.end(), passed.begin(), passed.end());
    expected.insert(expected.end(), {"records", "switch"});
    EXPECT_EQ(phases, expected) << p.err;
    EXPECT_NE(p.err.find("\r[" + std::string(24, '#') + "] 100% switch"), std::string::npos)
        << p.err;
    Json pdoc = parse_document(p, "install");
    EXPECT_EQ(pdoc["code"], Json(0));
    EXPECT_EQ(pdoc["bytes"], Json(bytes.size()));

    const auto env = by_update.env();
    EXPECT_EQ(by_file.env(), env);
    EXPECT_EQ(by_pipe.env(), env);
    EXPECT_EQ(env.count("upfw_writing"), 0u);
    EXPECT_EQ(read_log(by_pipe).code, 0);
    EXPECT_EQ(read_log(by_pipe).message, read_log(by_update).message);
    const std::vector<std::string> steps = journal_steps(by_update);
    EXPECT_EQ(journal_steps(by_file), steps);
    EXPECT_EQ(journal_steps(by_pipe), steps);
    const std::vector<int> slots = journal_job_slots(by_pipe);
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(slots.back(), kEntryBld);
    EXPECT_EQ(partition_bytes(by_pipe, "uboot"), partition_bytes(by_update, "uboot"));
    EXPECT_EQ(partition_bytes(by_pipe, "ai"), partition_bytes(by_update, "ai"));
    for (Board* b : {&by_update, &by_file, &by_pipe}) {
      upgrade_test::Boot boot = b->boot();
      ASSERT_TRUE(boot.ok) << boot.text;
      EXPECT_EQ(boot.kernel_bank, 2);
      EXPECT_EQ(boot.rootfs, rel.rootfs_name);
    }
  }
}

// A stream that does not verify leaves nothing that could boot bank 2.
struct Spoiled {
  const char* what;
  bool keyed;
  std::function<std::string(const std::string& bytes, const ImageHeader& header)> spoil;
  bool stall;
  int code;
};

TEST_F(CtlInstall, AStreamThatDoesNotVerifyIsRefusedWithTheIdleBankMarked) {
  const std::vector<Spoiled> rows = {
      {"a flipped byte in the root file system", false,
       [](const std::string& b, const ImageHeader& h) {
         std::string s = b;
         s[h.entries[kEntryFs].offset + 1000] ^= 0x10;
         return s;
       },
       false, -2},
      {"a bad signature", true,
       [](const std::string& b, const ImageHeader&) {
         std::string s = b;
         s[s.size() - 10] ^= 0x01;
         return s;
       },
       false, kBadSignature},
      {"cut short in the root file system", true,
       [](const std::string& b, const ImageHeader& h) {
         return b.substr(0, h.entries[kEntryFs].offset + h.entries[kEntryFs].size / 2);
       },
       false, -2},
      {"a source that stalls after the root file system", false,
       [](const std::string& b, const ImageHeader& h) {
         return b.substr(0, h.entries[kEntryFs].offset + h.entries[kEntryFs].size);
       },
       true, -2},
  };
  for (const Spoiled& row : rows) {
    SCOPED_TRACE(row.what);
    Board board(board_options(row.keyed));
    const Release rel = upgrade_test::pack(board, spec(board, row.keyed));
    const std::string uboot = partition_bytes(board, "uboot");
    const std::string ai = partition_bytes(board, "ai");
    const std::string bytes = row.spoil(read_file(rel.host_image), rel.header);
    std::vector<std::string> args = {"--json"};
    if (row.stall) args = {"--json", "--timeout", "1"};
    // The journal is off: the install reports its progress all the same.
    ProgressRecorder progress(board);
    ProcessResult r = install_from_pipe(board, bytes, args, row.stall);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    expect_progress(progress.stop(), row.code, "");
    Json doc = parse_document(r, "install");
    EXPECT_EQ(doc["code"], Json(row.code)) << doc;
    EXPECT_EQ(read_log(board).code, row.code);

    const auto env = board.env();
    EXPECT_EQ(env.count("upfw_writing"), 1u) << "the idle bank is not marked";
    EXPECT_FALSE(board.record("ker2").present);
    EXPECT_FALSE(board.record("fs2").present);
    EXPECT_EQ(partition_bytes(board, "uboot"), uboot);
    const std::string ai_after = partition_bytes(board, "ai");
    EXPECT_TRUE(ai_after == ai || all_erased(ai_after)) << "the AI partition keeps streamed bytes";
    upgrade_test::Boot boot = board.boot_preview();
    ASSERT_TRUE(boot.ok) << boot.text;
    EXPECT_EQ(boot.kernel_bank, 1);
    EXPECT_NE(board.update({"-S", "2"}).status, 0);
  }
}

// Refusals after the header leave the board as it was, but for the log.
TEST_F(CtlInstall, RefusalsAfterTheHeaderWriteNothing) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::function<std::string(std::string)> spoil;
    int code;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"a held boot loader over the limit",
       {"--hold-limit", "64K"},
       [](std::string b) { return b; },
       kHeldPayloadTooLarge,
       "over the hold limit of 65536 bytes"},
      {"a kernel entry inside the header",
       {},
       [](std::string b) {
         // The kernel's offset (bytes 0..3 of entry 2) moved to byte 1024.
         const size_t at = 2 * kImageEntrySize;
         b[at] = 0x00;
         b[at + 1] = 0x04;
         b[at + 2] = 0x00;
         b[at + 3] = 0x00;
         return b;
       },
       -1,
       "cannot be read as a stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Board board;
    const Release rel = upgrade_test::pack(board, spec(board, false));
    const Snapshot before = snapshot(board);
    std::vector<std::string> args = row.args;
    args.push_back("--json");
    ProgressRecorder progress(board);
    ProcessResult r = install_from_pipe(board, row.spoil(read_file(rel.host_image)), args);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_progress(progress.stop(), row.code, "");
    Json doc = parse_document(r, "install");
    EXPECT_EQ(doc["code"], Json(row.code));
    EXPECT_NE(doc.value("message", "").find(row.line), std::string::npos) << doc;
    EXPECT_NE(r.err.find(row.line), std::string::npos) << r.err;
    EXPECT_EQ(read_log(board).code, row.code);
    Snapshot after = snapshot(board);
    after.files.erase("root" + std::string(kUpgradeLogPath));
    // The progress file is in memory, not on the flash.
    after.files.erase("root" + std::string(kProgressPath));
    EXPECT_EQ(differences(before, after), "");
  }
}

TEST(CtlInstallUsage, MissingOrBadOptionsAreUsageErrors) {
  Board board;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"install"},
                                             {"install", "--hold-limit", "2X", "-"},
                                             {"install", "--timeout", "0", "-"},
                                             {"install", "-", "other"}}) {
    ProcessResult r = upctl(board, args);
    EXPECT_EQ(r.status, 2) << args.size() << r.err;
  }
}

// The security floor holds for an install as for update -u: after a commit
// raised the floor to 5, a newer release of epoch 4 is refused (-55) given
// as a file and as a stream (the stream's epoch is known only at its end,
// after the idle bank was written: that bank stays marked and is not
// switched to); a release of epoch 5 streams in and its bank's epoch is
// recorded.
TEST_F(CtlInstall, AReleaseBelowTheSecurityFloorIsRefusedAsAFileAndAsAStream) {
  Board board(board_options(true));
  ImageSpec e5 = spec(board, true);
  e5.tag = "E5";
  e5.bld_version.clear();
  e5.ai_version.clear();
  e5.date = "2024/5/10";
  e5.epoch = "5";
  const Release first = pack(board, e5);
  ASSERT_EQ(board.update({"-u", first.image}).status, 0);
  ASSERT_EQ(board.boot().kernel_bank, 2);
  ASSERT_EQ(upctl(board, {"commit"}).status, 0);
  ASSERT_EQ(board.env()["upfw_floor"], "5");

  ImageSpec e4 = e5;
  e4.tag = "E4";
  e4.date = "2024/6/1";
  e4.epoch = "4";
  const Release old = pack(board, e4);
  const std::string line = "Security epoch 4 of the image is below the floor 5\n";
  ProcessResult f = upctl(board, {"install", old.image});
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_NE(f.err.find(line), std::string::npos) << f.err;
  EXPECT_EQ(read_log(board).code, kBelowFloor);
  ProgressRecorder refused(board);
  ProcessResult p = install_from_pipe(board, read_file(old.host_image));
  EXPECT_EQ(p.status, 1) << p.err;
  expect_progress(refused.stop(), kBelowFloor, "");
  EXPECT_NE(p.err.find(line), std::string::npos) << p.err;
  EXPECT_EQ(read_log(board).code, kBelowFloor);
  auto env = board.env();
  EXPECT_EQ(env["upfw_floor"], "5");
  EXPECT_EQ(env.count("upfw_epoch1"), 0u);
  EXPECT_EQ(board.boot().kernel_bank, 2);
  EXPECT_EQ(board.update({"-S", "1"}).status, 255);

  ImageSpec again = e5;
  again.tag = "E5B";
  again.date = "2024/7/1";
  const Release next = pack(board, again);
  ProcessResult ok = install_from_pipe(board, read_file(next.host_image));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(board.env()["upfw_epoch1"], "5");
  EXPECT_EQ(board.boot().rootfs, next.rootfs_name);
}

}  // namespace
}  // namespace ctl_test
