// The progress of update -u while the install journal is on, followed by
// the test itself and by upctl watch: percentages that only grow, below 100
// until the switch, ending with the run's code; watch's JSON lines, its
// exit statuses, and its bar on a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "report/journal.h"
#include "report/progress_file.h"
#include "tests/ctl_board.h"
#include "tests/ctl_progress.h"

namespace ctl_test {
namespace {

Release release(Board& board) {
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.kernel_size = 600000;
  spec.fs_size = 2000000;
  return pack(board, spec);
}

// Every distinct object the file held while `child` ran, as the test saw
// it polling.
std::vector<Json> follow(Board& board, Child* child, ProcessResult* result) {
  std::vector<Json> seen;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
    ended = reap(child, result);
    const std::string text = read_file(board.root(kProgressPath));
    if (!text.empty() && text != last) {
      last = text;
      Json doc = Json::parse(text, nullptr, false);
      EXPECT_TRUE(doc.is_object()) << text;
      seen.push_back(doc);
    }
  }
  EXPECT_TRUE(child->pid < 0) << "the run did not end";
  return seen;
}

std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    Json doc = Json::parse(line, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << line;
    lines.push_back(doc);
  }
  return lines;
}

// Waits until the progress file is there (true) or the child has ended.
bool wait_for_progress(const Board& board, const Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(board.root(kProgressPath))) return true;
    if (has_ended(child)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The output without the line that prints where the registers were mapped.
std::string without_addresses(const std::string& out) {
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("map_base=") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

struct Outcome {
  const char* name;
  std::string fault;  // armed for the update run; empty: none
  int watch_status;
};

void PrintTo(const Outcome& outcome, std::ostream* os) { *os << outcome.name; }

class CtlWatch : public testing::TestWithParam<Outcome> {};

// The run is followed by the test and by upctl watch --json beside it;
// afterwards watch gives the final object again from the file.
TEST_P(CtlWatch, ARunsProgressGrowsAndEndsWithItsCode) {
  Board board;
  ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);
  Release rel = release(board);
  if (!GetParam().fault.empty()) {
    ASSERT_EQ(board.boardsim({"fault", board.dir(), GetParam().fault}).status, 0);
  }
  Child run = spawn({tool("update"), "-u", rel.image}, board.dir(), board.tmp().path());
  ProcessResult watched;
  Child watch;
  ProcessResult result;
  std::vector<Json> seen;
  if (wait_for_progress(board, run)) {
    watch = spawn({tool("upctl"), "watch", "--json"}, board.dir(), board.tmp().path());
    seen = follow(board, &run, &result);
    watched = finish(&watch);
  } else {
    result = finish(&run);
    ADD_FAILURE() << "no progress file: " << result.err;
  }
  const Log log = read_log(board);
  ASSERT_TRUE(log.present);
  EXPECT_EQ(log.code == 0, GetParam().fault.empty()) << log.message;
  const std::string run_id = last_run_id(board);
  ASSERT_EQ(run_id.size(), 16u);
  expect_progress(seen, log.code, run_id);

  EXPECT_EQ(watched.status, GetParam().watch_status) << watched.err;
  const std::vector<Json> lines = json_lines(watched.out);
  expect_progress(lines, log.code, run_id);
  ASSERT_FALSE(lines.empty() || seen.empty()) << watched.err;
  EXPECT_EQ(lines.back(), seen.back());
  if (log.code != 0) {
    EXPECT_NE(watched.err.find("the run failed with code " + std::to_string(log.code) + ": "),
              std::string::npos)
        << watched.err;
  }

  ProcessResult after = upctl(board, {"watch", "--json"});
  EXPECT_EQ(after.status, GetParam().watch_status) << after.err;
  EXPECT_EQ(json_lines(after.out), std::vector<Json>{seen.back()});
  // Memory only, mode 0644, and no file left beside it.
  struct stat st;
  ASSERT_EQ(lstat(board.root(kProgressPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  size_t beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(board.root("/dev/shm"))) {
    if (entry.path().filename().string().rfind("upfw-progress", 0) == 0) ++beside;
  }
  EXPECT_EQ(beside, 1u);
}

INSTANTIATE_TEST_SUITE_P(Runs, CtlWatch,
                         testing::Values(Outcome{"Success", "", 0},
                                         Outcome{"ProgramFails", "fail-program=300", 1},
                                         Outcome{"ReadBackFlips", "flip-read=400", 1}),
                         [](const testing::TestParamInfo<Outcome>& info) {
                           return std::string(info.param.name);
                         });

// Writes all of `length` bytes to `fd`: false when the reader went away.
bool write_all(int fd, const char* data, size_t length) {
  for (size_t at = 0; at < length;) {
    const ssize_t n = write(fd, data + at, length - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A streamed install is followed as it arrives: upctl watch --json, started
// while the stream has sent only half of the image, shows the objects the
// run writes up to its end, without the journal.
TEST(CtlWatchStream, AStreamedInstallIsFollowedUntilItsEnd) {
  signal(SIGPIPE, SIG_IGN);
  Board board;
  Release rel = release(board);
  const std::string bytes = read_file(rel.host_image);
  const size_t half = bytes.size() / 2;
  Child run = spawn({tool("upctl"), "install", "-"}, board.dir(), board.tmp().path());
  ASSERT_TRUE(write_all(run.in, bytes.data(), half));
  ASSERT_TRUE(wait_for_progress(board, run));
  Child watch = spawn({tool("upctl"), "watch", "--json"}, board.dir(), board.tmp().path());
  std::thread feeder([&run, &bytes, half] {
    write_all(run.in, bytes.data() + half, bytes.size() - half);
    close(run.in);
    run.in = -1;
  });
  ProcessResult result;
  const std::vector<Json> seen = follow(board, &run, &result);
  feeder.join();
  ProcessResult watched = finish(&watch);
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_FALSE(seen.empty());
  expect_progress(seen, 0, "");
  EXPECT_EQ(watched.status, 0) << watched.err;
  const std::vector<Json> lines = json_lines(watched.out);
  ASSERT_FALSE(lines.empty()) << watched.err;
  expect_progress(lines, 0, seen.front().value("run", ""));
  EXPECT_EQ(lines.back(), seen.back());
}

TEST(CtlWatchFile, WithoutTheJournalNothingIsWrittenAndTheRunsOutputIsTheSame) {
  Board plain;
  Release rel = release(plain);
  const std::string twin_dir = plain.tmp() / "twin";
  upgrade_test::copy_board(plain.dir(), twin_dir);
  ProcessResult off = update(plain, {"-u", rel.image});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(std::filesystem::exists(plain.root(kProgressPath)));
  ProcessResult nothing = upctl(plain, {"watch"});
  EXPECT_EQ(nothing.status, 4);
  EXPECT_NE(nothing.err.find("nothing to follow: no progress file"), std::string::npos)
      << nothing.err;

  EXPECT_EQ(upctl(twin_dir, {"journal", "--enable"}).status, 0);
  ProcessResult on = run_on(twin_dir, {tool("update"), "-u", rel.image});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(std::filesystem::exists(twin_dir + "/root" + kProgressPath));
  EXPECT_EQ(without_addresses(on.out), without_addresses(off.out));
  EXPECT_EQ(on.err, off.err);
}

TEST(CtlWatchFile, APlantedLinkIsReplacedNotFollowed) {
  Board board;
  ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);
  Release rel = release(board);
  const std::string victim = board.root("/dev/shm/victim");
  testsupport::write_file(victim, "keep");
  std::filesystem::create_symlink("victim", board.root(kProgressPath));
  EXPECT_EQ(update(board, {"-u", rel.image}).status, 0);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(board.root(kProgressPath)));
  EXPECT_EQ(Json::parse(read_file(board.root(kProgressPath)))["code"], Json(0));
}

// Watch of files the test writes, with the lock free or held.
TEST(CtlWatchFile, NothingToFollowAndARunThatEndedWithoutAResult) {
  Board board;
  const std::string path = board.root(kProgressPath);
  Json open_run = {{"schema", 1},        {"run", "00000000000000aa"},
                   {"phase", "write"},   {"percent", 40},
                   {"bytes", 10},        {"total", 20},
                   {"partition", "fs2"}, {"code", nullptr}};
  testsupport::write_file(path, open_run.dump() + "\n");
  chmod(path.c_str(), 0644);
  // No run holds the lock: a file without a result is nothing to follow.
  ProcessResult stale = upctl(board, {"watch", "--json"});
  EXPECT_EQ(stale.status, 4);
  EXPECT_NE(stale.err.find("no run holds the environment lock"), std::string::npos) << stale.err;
  // A file others may write is not trusted.
  chmod(path.c_str(), 0666);
  ProcessResult untrusted = upctl(board, {"watch"});
  EXPECT_EQ(untrusted.status, 4);
  EXPECT_NE(untrusted.err.find("is not root's"), std::string::npos) << untrusted.err;
  chmod(path.c_str(), 0644);

  // With the lock held watch follows; the holder lets go without a result.
  Child holder = spawn({tool("env_store_tool"), "--pause", "set", "held", "1"}, board.dir(),
                       board.tmp().path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (read_file(holder.out_path).find("loaded\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Child watch = spawn({tool("upctl"), "watch", "--json"}, board.dir(), board.tmp().path());
  while (read_file(watch.out_path).empty() && !has_ended(watch) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Json later = open_run;
  later["percent"] = 55;
  testsupport::write_file(path + ".new", later.dump() + "\n");
  chmod((path + ".new").c_str(), 0644);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  while (json_lines(read_file(watch.out_path)).size() < 2 && !has_ended(watch) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(has_ended(watch)) << "watch ended while the lock was held";
  ASSERT_EQ(write(holder.in, "\n", 1), 1);
  EXPECT_EQ(finish(&holder).status, 0);
  ProcessResult watched = finish(&watch);
  EXPECT_EQ(watched.status, 1);
  EXPECT_NE(watched.err.find("the run ended without a result"), std::string::npos) << watched.err;
  EXPECT_EQ(json_lines(watched.out), (std::vector<Json>{open_run, later}));
}

// On a terminal: one line with the bar, redrawn in place, then the end.
TEST(CtlWatchFile, OnATerminalWatchDrawsTheBar) {
  Board board;
  ASSERT_EQ(upctl(board, {"journal", "--enable"}).status, 0);
  Release rel = release(board);
  ASSERT_EQ(update(board, {"-u", rel.image}).status, 0);
  // Through the emulator in a cross build, as the kit runs every program.
  std::vector<std::string> args = testsupport::command_line({tool("upctl"), "watch"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("UPDATE_BOARD", board.dir().c_str(), 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0) break;  // the child has closed the terminal
    screen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_NE(screen.find("\r[" + std::string(24, '#') + "] 100% switch"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\x1b[K"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('{'), std::string::npos) << "JSON on a terminal: " << screen;
}

}  // namespace
}  // namespace ctl_test
