// The exclusive lock on the environment devices: held from the load to the
// release, so that a second run waits and then loads what the first stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "env/env.h"
#include "env/env_store.h"
#include "env/env_test_board.h"
#include "sim/board.h"
#include "sim/root_files.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"

namespace {

using envtest::Board;

// Whether another open file description of the board's device node can take
// the lock right now.
bool lock_is_free(const Board& board, const char* device) {
  std::string path;
  EXPECT_EQ(sim::resolve_root_path(board.dir() + "/root", device, &path), 0);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(EnvLock, HeldFromTheLoadToTheRelease) {
  Board board;
  EXPECT_TRUE(lock_is_free(board, "/dev/mtd1"));
  EXPECT_TRUE(lock_is_free(board, "/dev/mtd2"));
  ASSERT_EQ(env_load(), 0);
  EXPECT_FALSE(lock_is_free(board, "/dev/mtd1"));
  EXPECT_FALSE(lock_is_free(board, "/dev/mtd2"));
  ASSERT_EQ(env_set("a", "1"), 0);
  EXPECT_FALSE(lock_is_free(board, "/dev/mtd1"));
  EXPECT_FALSE(lock_is_free(board, "/dev/mtd2"));
  EXPECT_EQ(env_release(), 0);
  EXPECT_TRUE(lock_is_free(board, "/dev/mtd1"));
  EXPECT_TRUE(lock_is_free(board, "/dev/mtd2"));
  // A failed load lets go of the devices too.
  board.faults().report_type["/dev/mtd2"] = platform::kMtdNorFlash;
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_load(), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lock_is_free(board, "/dev/mtd1"));
  EXPECT_TRUE(lock_is_free(board, "/dev/mtd2"));
  // A second load in the same process does not wait for itself.
  board.faults().report_type.clear();
  ASSERT_EQ(env_load(), 0);
  ASSERT_EQ(env_load(), 0);
  EXPECT_STREQ(env_get("a"), "1");
}

// Another run's lock on environment devices, held on host descriptors of
// their nodes, let go after a number of the tool's sleeps or, failing that,
// once the tool waits without polling (one holder at each such wait).
class HeldLock : public platform::PlatformWrapper {
 public:
  HeldLock(platform::Platform* target, const std::string& dir,
           const std::vector<std::string>& devices, int release_after)
      : PlatformWrapper(target), release_after_(release_after) {
    for (const std::string& device : devices) {
      int fd = ::open((dir + "/root" + device).c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << device;
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << device;
      holders_.push_back(fd);
    }
  }
  ~HeldLock() override {
    while (!holders_.empty()) let_go();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  void sleep_us(uint64_t microseconds) override {
    slept_us += microseconds;
    if (++sleeps_ == release_after_) {
      while (!holders_.empty()) let_go();
    }
    target()->sleep_us(microseconds);
  }
  int lock_exclusive(int fd) override {
    ++blocking_waits;
    if (!holders_.empty()) let_go();
    return target()->lock_exclusive(fd);
  }

  uint64_t slept_us = 0;
  int blocking_waits = 0;

 private:
  void let_go() {
    ::close(holders_.front());
    holders_.erase(holders_.begin());
  }
  std::vector<int> holders_;
  int release_after_;
  int sleeps_ = 0;
};

// A load that finds the lock held polls it for a second of the platform's
// clock, then says so once and waits for the holder.
TEST(EnvLock, AWaitOfMoreThanASecondIsReportedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> held;
    int release_after;  // sleeps before the holders let go (-1: not while polling)
    const char* message;
    uint64_t slept_us;
    int blocking_waits;
  };
  const char* const mtd1 = "Waiting for /dev/mtd1: another run holds the environment lock\n";
  const char* const mtd2 = "Waiting for /dev/mtd2: another run holds the environment lock\n";
  const std::vector<Case> cases = {
      {"free", {}, -1, "", 0, 0},
      {"let go after half a second", {"/dev/mtd1"}, 50, "", 500000, 0},
      {"let go at the second", {"/dev/mtd2"}, 100, "", 1000000, 0},
      // Once it has been said, the load waits for each device without polling.
      {"held past the second", {"/dev/mtd1"}, -1, mtd1, 1000000, 2},
      {"the second device held", {"/dev/mtd2"}, -1, mtd2, 1000000, 1},
      // Said once for the load, although both devices had to be waited for.
      {"both held", {"/dev/mtd1", "/dev/mtd2"}, -1, mtd1, 1000000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    HeldLock lock(&platform::current(), board.dir(), c.held, c.release_after);
    testsupport::ScopedPlatform installed(&lock);
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_load(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(lock.slept_us, c.slept_us);
    EXPECT_EQ(lock.blocking_waits, c.blocking_waits);
    EXPECT_NE(env_get("bootargs"), nullptr);
    EXPECT_FALSE(lock_is_free(board, "/dev/mtd1"));
    EXPECT_FALSE(lock_is_free(board, "/dev/mtd2"));
    EXPECT_EQ(env_release(), 0);
  }
}

// A child process with pipes on its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input
  int out = -1;  // read end of its standard output
};

Child spawn(const std::vector<std::string>& program, const std::string& board) {
  // Through the emulator in a cross build.
  const std::vector<std::string> args = testsupport::command_line(program);
  int in_pipe[2];
  int out_pipe[2];
  EXPECT_EQ(pipe(in_pipe), 0);
  EXPECT_EQ(pipe(out_pipe), 0);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    close(out_pipe[0]);
    setenv("UPDATE_BOARD", board.c_str(), 1);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  return child;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string read_all(int fd) {
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

int wait_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the kernel lists process `pid` as waiting for a file lock.
bool waits_for_lock(pid_t pid) {
  std::string locks = testsupport::read_file("/proc/locks");
  const std::string waiter = "-> FLOCK";
  std::string owner(1, ' ');
  owner.append(std::to_string(pid));
  owner.push_back(' ');
  size_t at = 0;
  while ((at = locks.find(waiter, at)) != std::string::npos) {
    size_t end = locks.find('\n', at);
    if (locks.substr(at, end - at).find(owner) != std::string::npos) return true;
    at = end;
  }
  return false;
}

// Waits until the second run either blocks on the lock (true) or reports that
// it has loaded (false).
bool second_run_blocks(const Child& second) {
  for (int round = 0; round < 6000; ++round) {
    if (waits_for_lock(second.pid)) return true;
    struct pollfd ready = {second.out, POLLIN, 0};
    if (poll(&ready, 1, 5) > 0) return false;
  }
  return false;
}

TEST(EnvLock, SecondRunWaitsAndKeepsTheFirstRunsChange) {
  testsupport::TempDir tmp;
  const std::string board = tmp / "board";
  ASSERT_EQ(sim::create_board(board, sim::BoardOptions()), 0);
  const std::string tool = testsupport::tool("env_store_tool");

  // The first run has loaded and holds the devices while it waits.
  Child first = spawn({tool, "--pause", "set", "first", "1"}, board);
  ASSERT_EQ(read_line(first.out), "loaded\n");
  // The second run starts while the first is between its load and its set;
  // it must not get through its own load until the first has finished.
  Child second = spawn({tool, "--pause", "get", "first", "set", "second", "2"}, board);
  EXPECT_TRUE(second_run_blocks(second))
      << "the second run loaded while the first held the devices";
  ASSERT_EQ(write(first.in, "\n", 1), 1);
  close(first.in);
  EXPECT_EQ(wait_status(first.pid), 0);
  EXPECT_EQ(read_line(second.out), "loaded\n");
  ASSERT_EQ(write(second.in, "\n", 1), 1);
  close(second.in);
  std::string second_out = read_all(second.out);
  EXPECT_EQ(wait_status(second.pid), 0);
  close(first.out);
  close(second.out);

  // The second run loaded what the first stored, and both changes survive.
  EXPECT_EQ(second_out, "first=1\n");
  sim::BootEnvironment env;
  std::string error;
  ASSERT_EQ(sim::read_boot_environment(board, &env, &error), 0) << error;
  ASSERT_NE(env.get("first"), nullptr);
  EXPECT_EQ(*env.get("first"), "1");
  ASSERT_NE(env.get("second"), nullptr);
  EXPECT_EQ(*env.get("second"), "2");
}

}  // namespace
